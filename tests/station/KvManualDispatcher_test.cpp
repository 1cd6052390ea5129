// The test dispatcher that other tests drive the SSH side's hand-overs with.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ui/KvUIDispatcher.h"

TEST(ManualDispatcher, SendWaitsUntilTheOwnerRunsThePendingWork) {
  TKvManualDispatcher D;
  EXPECT_TRUE(D.IsUIThread());
  std::thread::id RanOn;
  std::atomic<bool> Returned{false};
  std::thread Worker([&] {
    D.Post([] {});
    D.Send([&] { RanOn = std::this_thread::get_id(); });
    Returned = true;
  });
  int Ran = 0;
  while (!Returned) {
    if (D.WaitForWork(std::chrono::milliseconds(100))) Ran += D.RunPending();
  }
  Worker.join();
  EXPECT_EQ(Ran, 2);
  EXPECT_EQ(RanOn, std::this_thread::get_id());
  int Direct = 0;
  D.Send([&] { ++Direct; });  // on the owner's thread it runs at once
  EXPECT_EQ(Direct, 1);
}
