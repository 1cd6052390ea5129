// The hand-off queue's calls that do not wait: they run on the
// user-interface thread in the order of every hand-off, their raiser goes
// on at once, a raiser that outruns a busy user-interface thread is held at
// the bound, a handler's own waits do not run them nested, and a detached
// queue drops them and lets go of what they hold.
#include "platform/sync/KvHandOff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/KvUIDispatcher.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<TKvHandOffQueue> QueueOn(TKvManualDispatcher& D) {
  auto q = std::make_shared<TKvHandOffQueue>();
  q->SetDispatcher(&D);
  return q;
}

// Runs the dispatcher until Done holds or the time is up.
template <class TPred>
bool Serve(TKvManualDispatcher& D, TPred Done, std::chrono::milliseconds Limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    D.WaitForWork(5ms);
    D.RunPending();
  }
  return true;
}

TEST(KvHandOffPost, PostedCallsRunInTheOrderOfEveryHandOffWithoutHoldingTheirRaiser) {
  TKvManualDispatcher ui;
  auto q = QueueOn(ui);
  const auto me = std::this_thread::get_id();
  std::vector<std::string> ran;
  std::atomic<bool> posted{false}, called{false};
  std::thread raiser([&] {
    q->Post([&] {
      EXPECT_EQ(std::this_thread::get_id(), me);
      ran.push_back("posted 1");
    });
    q->Post([&] { ran.push_back("posted 2"); });
    // Both are queued, none has run: the raiser did not wait.
    posted = true;
    q->Call([&] { ran.push_back("called"); });
    // A call that waits returns after everything queued before it.
    EXPECT_EQ(ran.size(), 3u);
    called = true;
    q->Post([&] { ran.push_back("posted 3"); });
  });
  while (!posted) std::this_thread::yield();
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(Serve(ui, [&] { return called.load() && ran.size() == 4; }));
  raiser.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted 1", "posted 2", "called", "posted 3"}));
}

TEST(KvHandOffPost, ARaiserThatOutrunsTheUserInterfaceThreadIsHeldAtTheBound) {
  TKvManualDispatcher ui;
  auto q = QueueOn(ui);
  std::atomic<size_t> posts{0};
  std::atomic<int> ran{0};
  const size_t total = TKvHandOffQueue::MaxPosted + 100;
  std::thread raiser([&] {
    for (size_t i = 0; i < total; ++i) {
      q->Post([&] { ++ran; });
      ++posts;
    }
  });
  // Nobody serves: the raiser stops at the bound.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (posts.load() < TKvHandOffQueue::MaxPosted && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(posts.load(), TKvHandOffQueue::MaxPosted);
  // An unbounded post (one that a caller bounds by itself) still goes in.
  bool extra = false;
  EXPECT_TRUE(q->Post([&] { extra = true; }, false));
  ASSERT_TRUE(Serve(ui, [&] { return size_t(ran.load()) == total && extra; }));
  raiser.join();
  EXPECT_EQ(posts.load(), total);
}

// A handler that waits serving (as one waiting for a served lock does) runs
// no posted call nested in it: thousands of them queued would otherwise nest
// one inside the other as deep as the queue is long.
TEST(KvHandOffPost, AHandlerThatWaitsServingRunsNoPostedCallNestedInIt) {
  TKvManualDispatcher ui;
  auto q = QueueOn(ui);
  int depth = 0, deepest = 0, ran = 0;
  for (int i = 0; i < 200; ++i)
    q->Post([&] {
      deepest = std::max(deepest, ++depth);
      q->WaitServing([] { return true; });
      --depth;
      ++ran;
    });
  EXPECT_EQ(q->Drain(), 200);
  EXPECT_EQ(ran, 200);
  EXPECT_EQ(deepest, 1);
}

TEST(KvHandOffPost, DetachDropsPostedCallsAndLetsGoOfWhatTheyHold) {
  TKvManualDispatcher ui;
  auto q = QueueOn(ui);
  auto held = std::make_shared<int>(7);
  std::atomic<int> ran{0};
  for (size_t i = 0; i < TKvHandOffQueue::MaxPosted; ++i) q->Post([held, &ran] { ++ran; });
  EXPECT_EQ(held.use_count(), long(TKvHandOffQueue::MaxPosted) + 1);
  // A raiser waiting for room is let go too.
  std::atomic<int> result{-1};
  std::thread late([&] { result = q->Post([held, &ran] { ++ran; }) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result.load(), -1);
  q->Detach();
  late.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(q->Post([held] {}));
  EXPECT_EQ(held.use_count(), 1);
  ui.RunPending();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
