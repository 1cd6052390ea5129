/*
 * Checks the event object and the wait helpers. A manual-reset event stays set until Reset, while
 * an auto-reset one is taken by a single successful wait but not by IsSet. Set wakes a blocked
 * waiter promptly, and a timed wait returns near its timeout. KvWaitForAny reports the position of
 * the event that fired and skips null entries. Deadlines and the tick counter are covered too.
 * Each threaded test sleeps briefly so that waiters are blocked before Set, then joins its threads
 * before checking.
 */
#include "platform/sync/KvEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Event, ManualResetStaysSignalledUntilReset) {
  // The first argument selects manual reset and the second the initial state, as the (true, true)
  // event below, set from the start, shows.
  TKvEvent e(true, false);
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.WaitFor(0), TKvWaitResult::wrTimeout);
  e.Set();
  e.Set();  // a second Set is no different
  EXPECT_EQ(e.WaitFor(0), TKvWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TKvWaitResult::wrSignaled);
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.WaitFor(10), TKvWaitResult::wrTimeout);
  TKvEvent initially(true, true);
  EXPECT_TRUE(initially.IsSet());
}

TEST(Event, AutoResetIsTakenByOneWaiter) {
  TKvEvent e(false, false);
  e.Set();
  e.Set();
  EXPECT_TRUE(e.IsSet());  // looking does not take it
  EXPECT_EQ(e.WaitFor(0), TKvWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TKvWaitResult::wrTimeout);

  // Two threads wait, one Set: exactly one of them wakes.
  std::atomic<int> woke{0};
  auto waiter = [&] {
    // Both waiters give up after 300, so whichever misses the single Set times out and the count
    // stays at exactly one.
    if (e.WaitFor(300) == TKvWaitResult::wrSignaled) ++woke;
  };
  std::thread a(waiter), b(waiter);
  KvSleep(50);
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(Event, SetWakesABlockedWaiterAtOnce) {
  TKvEvent e;
  uint64_t woken = 0;
  std::thread t([&] {
    EXPECT_EQ(e.WaitFor(KvInfinite), TKvWaitResult::wrSignaled);
    woken = KvMonotonicMs();
  });
  KvSleep(50);
  uint64_t set = KvMonotonicMs();
  e.Set();
  t.join();
  EXPECT_LT(woken - set, 50u);
}

TEST(Event, TimeoutIsHonoured) {
  TKvEvent e;
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(e.WaitFor(120), TKvWaitResult::wrTimeout);
  uint64_t took = KvMonotonicMs() - start;
  EXPECT_GE(took, 120u);
  EXPECT_LT(took, 600u);
}

TEST(Event, WaitForAnyReportsTheSignalledOne) {
  TKvEvent a, b(false);
  // The null entry still occupies a position, so b is reported as 2.
  EXPECT_EQ(KvWaitForAny({&a, nullptr, &b}, 0), -1);
  b.Set();
  EXPECT_EQ(KvWaitForAny({&a, nullptr, &b}, 100), 2);
  EXPECT_FALSE(b.IsSet());  // taken
  std::thread t([&] {
    KvSleep(30);
    a.Set();
  });
  // b's signal was consumed above, so only a, set later by the thread, can end this wait, and it
  // is reported as 0.
  EXPECT_EQ(KvWaitForAny({&a, &b}, 2000), 0);
  t.join();
}

TEST(Wait, DeadlineAndTickCount) {
  TKvDeadline never = TKvDeadline::Infinite();
  EXPECT_EQ(never.RemainingMs(), KvInfinite);
  EXPECT_FALSE(never.Expired());
  TKvDeadline now(0);
  EXPECT_TRUE(now.Expired());
  EXPECT_EQ(now.RemainingMs(), 0);
  uint32_t t0 = KvGetTickCount();
  KvSleep(20);
  // The difference is taken as uint32_t, so the elapsed time stays correct even if the counter
  // wraps between the reads.
  EXPECT_GE(uint32_t(KvGetTickCount() - t0), 20u);
}
