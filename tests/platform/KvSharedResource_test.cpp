#include "platform/sync/KvSharedResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

TEST(SharedResource, ExclusiveIsReentrantAndExcludesOthers) {
  TKvSharedResource r;
  r.Lock();
  r.Lock();
  r.LockShared();  // the holder may read too
  r.UnlockShared();
  std::atomic<bool> got{false};
  std::thread t([&] {
    r.Lock();
    got = true;
    r.Unlock();
  });
  r.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // still held once
  r.Unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

// Runs Fn on a thread of its own; true when it ended within Limit. A thread
// that did not end is left behind (with what it uses, which the caller
// leaks), so that a lock that hangs fails the test instead of hanging it.
template <class F>
bool EndsWithin(F Fn, std::chrono::milliseconds Limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread t([Fn, done] {
    Fn();
    done->set_value();
  });
  if (f.wait_for(Limit) == std::future_status::ready) {
    t.join();
    return true;
  }
  t.detach();
  return false;
}

TEST(SharedResource, SharedReentryDoesNotDeadlockBehindAWaitingWriter) {
  // Leaked when the test fails: its threads may still wait on it.
  struct TState {
    TKvSharedResource R;
    std::atomic<bool> WriterHad{false}, ReaderAlone{false};
    std::thread Writer;
  };
  auto* st = new TState;
  // The reader takes the shared side, lets a writer queue up behind it,
  // then takes the shared side again: that must not wait for the writer.
  const bool reentered = EndsWithin(
      [st] {
        st->R.LockShared();
        st->Writer = std::thread([st] {
          st->R.Lock();
          st->WriterHad = true;
          st->R.Unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits by now
        st->R.LockShared();
        st->ReaderAlone = !st->WriterHad.load();
        st->R.UnlockShared();
        st->R.UnlockShared();
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(reentered) << "the second shared take waited for the writer";
  EXPECT_TRUE(st->ReaderAlone.load()) << "the writer got in while the reader held the lock";
  st->Writer.join();
  EXPECT_TRUE(st->WriterHad.load());
  delete st;
}

TEST(SharedResource, NotThreadSafeDoesNothing) {
  auto* r = new TKvSharedResource;  // leaked when the test fails
  r->SetThreadSafe(false);
  r->Lock();
  ASSERT_TRUE(EndsWithin(
      [r] {
        r->Lock();  // would wait for the first holder if it were real
        r->Unlock();
      },
      std::chrono::seconds(5)))
      << "the lock still excluded another thread";
  r->Unlock();
  // Switched back on it excludes again.
  r->SetThreadSafe(true);
  r->Lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    r->Lock();
    got = true;
    r->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  r->Unlock();
  t.join();
  EXPECT_TRUE(got.load());
  delete r;
}
