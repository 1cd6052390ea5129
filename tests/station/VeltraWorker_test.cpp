// The station's background work on real threads, with a dispatcher whose
// "user-interface thread" is the test's: jobs of a lane in order and one at
// a time, what they hand back in order, a busy lane refusing or keeping the
// newest work, lanes that never hold each other up, a job that raises, and
// a stop that cancels, waits a bounded time and lets nothing land after it.
#include "station/core/VeltraWorker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/KvEvent.h"
#include "platform/ui/KvUIDispatcher.h"

namespace {

using TClock = std::chrono::steady_clock;

class Worker : public ::testing::Test {
 protected:
  TKvManualDispatcher Ui;
  std::vector<std::string> Landed;  // the user-interface thread's record
  std::vector<std::string> Raised;  // what it caught, as the crash reporter would

  // Runs what the lanes hand over until Done holds.
  bool RunUntil(const std::function<bool()>& Done, int LimitMs = 10000) {
    const auto End = TClock::now() + std::chrono::milliseconds(LimitMs);
    while (!Done()) {
      if (TClock::now() > End) return false;
      Ui.WaitForWork(std::chrono::milliseconds(50));
      try {
        Ui.RunPending();
      } catch (const std::runtime_error& E) {
        Raised.push_back(E.what());
      }
    }
    return true;
  }
  // A job that posts "<Name> step" then lands "<Name> done".
  TVeltra_Worker::TWork Step(const std::string& Name, TKvEvent* Hold = nullptr) {
    return [this, Name, Hold](TVeltra_Job& J) -> TVeltra_Worker::TLanding {
      if (Hold) Hold->WaitFor(10000);
      J.Post([this, Name] { Landed.push_back(Name + " step"); });
      return [this, Name] { Landed.push_back(Name + " done"); };
    };
  }
};

TEST_F(Worker, ALanesJobsRunInOrderAndWhatTheyHandBackLandsInOrder) {
  TVeltra_Worker W(Ui);
  std::mutex M;
  int Running = 0, MostAtOnce = 0;
  auto Counted = [&](const std::string& Name) -> TVeltra_Worker::TWork {
    return [&, Name, Inner = Step(Name)](TVeltra_Job& J) {
      {
        std::lock_guard<std::mutex> L(M);
        MostAtOnce = std::max(MostAtOnce, ++Running);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        std::lock_guard<std::mutex> L(M);
        --Running;
      }
      return Inner(J);
    };
  };
  for (const char* N : {"a", "b", "c"}) ASSERT_TRUE(W.Queue("lane", Counted(N)));
  EXPECT_TRUE(W.Busy("lane"));
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
  EXPECT_EQ(Landed, (std::vector<std::string>{"a step", "a done", "b step", "b done", "c step", "c done"}));
  EXPECT_EQ(MostAtOnce, 1);
  EXPECT_FALSE(W.Busy("lane"));
}

TEST_F(Worker, ABusyLaneRefusesASecondStartOrKeepsOnlyTheNewestWork) {
  TVeltra_Worker W(Ui);
  TKvEvent Hold;
  ASSERT_TRUE(W.Start("update", Step("first", &Hold)));
  EXPECT_FALSE(W.Start("update", Step("second")));  // under way: refused
  ASSERT_TRUE(W.StartOrReplace("poll", Step("poll 1", &Hold)));
  ASSERT_TRUE(W.StartOrReplace("poll", Step("poll 2")));
  ASSERT_TRUE(W.StartOrReplace("poll", Step("poll 3")));
  Hold.Set();
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
  auto Of = [&](const std::string& Prefix) {
    std::vector<std::string> Out;
    for (const auto& L : Landed)
      if (L.rfind(Prefix, 0) == 0) Out.push_back(L);
    return Out;
  };
  EXPECT_EQ(Of("first"), (std::vector<std::string>{"first step", "first done"}));
  EXPECT_TRUE(Of("second").empty());
  EXPECT_EQ(Of("poll"), (std::vector<std::string>{"poll 1 step", "poll 1 done", "poll 3 step", "poll 3 done"}));
  // Free again once the landing ran.
  EXPECT_TRUE(W.Start("update", Step("third")));
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
  EXPECT_EQ(Landed.back(), "third done");
}

TEST_F(Worker, ALaneThatWaitsHoldsNoOtherLaneUp) {
  TVeltra_Worker W(Ui);
  TKvEvent Hold;
  ASSERT_TRUE(W.Queue("slow host", Step("slow", &Hold)));
  ASSERT_TRUE(W.Queue("service", Step("quick")));
  ASSERT_TRUE(RunUntil([&] { return !W.Busy("service"); }));
  EXPECT_EQ(Landed, (std::vector<std::string>{"quick step", "quick done"}));
  EXPECT_TRUE(W.Busy("slow host"));
  Hold.Set();
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
}

TEST_F(Worker, AJobThatRaisesRaisesOnTheUserInterfaceThreadAndFreesItsLane) {
  TVeltra_Worker W(Ui);
  ASSERT_TRUE(W.Start("lane", [](TVeltra_Job&) -> TVeltra_Worker::TLanding { throw std::runtime_error("disque plein"); }));
  ASSERT_TRUE(RunUntil([&] { return !Raised.empty(); }));
  EXPECT_EQ(Raised, std::vector<std::string>{"disque plein"});
  EXPECT_FALSE(W.Busy("lane"));
  // A landing that raises frees the lane too, and kept work still starts.
  ASSERT_TRUE(W.StartOrReplace("lane", [](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    return [] { throw std::runtime_error("landing"); };
  }));
  ASSERT_TRUE(W.StartOrReplace("lane", Step("after")));
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
  EXPECT_EQ(Raised, (std::vector<std::string>{"disque plein", "landing"}));
  EXPECT_EQ(Landed.back(), "after done");
}

TEST_F(Worker, StopCancelsTheWaitsAndNothingLandsAfterIt) {
  auto W = std::make_unique<TVeltra_Worker>(Ui);
  bool SawCancel = false;
  ASSERT_TRUE(W->Queue("transfer", [&](TVeltra_Job& J) -> TVeltra_Worker::TLanding {
    // Waits as a transfer or an elevated command does: on its descriptors and the cancel.
    pollfd P{J.CancelHandle(), POLLIN, 0};
    ::poll(&P, 1, 30000);
    SawCancel = J.Cancelled();
    J.Post([this] { Landed.push_back("late post"); });
    return [this] { Landed.push_back("late landing"); };
  }));
  ASSERT_TRUE(W->Queue("transfer", Step("never started")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto T0 = TClock::now();
  EXPECT_TRUE(W->Stop());
  EXPECT_LT(TClock::now() - T0, std::chrono::seconds(2));
  EXPECT_TRUE(SawCancel);
  Ui.RunPending();
  EXPECT_TRUE(Landed.empty());
  EXPECT_FALSE(W->Queue("transfer", Step("after stop")));
  W->OnUIThread([this] { Landed.push_back("after stop"); });
  W->UILog([this](const std::string& T, bool) { Landed.push_back(T); })("log after stop", false);
  Ui.RunPending();
  EXPECT_TRUE(Landed.empty());
}

TEST_F(Worker, AJobThatIgnoresTheStopIsLeftToFinishAlone) {
  TKvEvent Release;
  auto Finished = std::make_shared<std::atomic<bool>>(false);
  {
    TVeltra_Worker W(Ui);
    ASSERT_TRUE(W.Queue("stuck", [&Release, Finished](TVeltra_Job& J) -> TVeltra_Worker::TLanding {
      Release.WaitFor(10000);
      J.Post([] { ADD_FAILURE() << "a post after the stop landed"; });
      *Finished = true;
      return [] { ADD_FAILURE() << "a landing after the stop ran"; };
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto T0 = TClock::now();
    EXPECT_FALSE(W.Stop(200));
    EXPECT_LT(TClock::now() - T0, std::chrono::seconds(2));
  }
  // The worker is gone; the job ends later without touching it.
  Release.Set();
  const auto End = TClock::now() + std::chrono::seconds(5);
  while (!*Finished && TClock::now() < End) Ui.WaitForWork(std::chrono::milliseconds(20));
  EXPECT_TRUE(*Finished);
  Ui.RunPending();
}

TEST_F(Worker, ALogFunctionRunsAtOnceOnTheUserInterfaceThreadAndIsPostedFromALane) {
  TVeltra_Worker W(Ui);
  const auto Log = W.UILog([this](const std::string& T, bool E) { Landed.push_back(T + (E ? " !" : "")); });
  Log("ici", false);
  EXPECT_EQ(Landed, std::vector<std::string>{"ici"});
  ASSERT_TRUE(W.Queue("lane", [&](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    Log("de la file", true);
    W.OnUIThread([this] { Landed.push_back("ensuite"); });
    return [this] { Landed.push_back("fin"); };
  }));
  EXPECT_EQ(Landed.size(), 1u);  // nothing runs on the lane's thread
  ASSERT_TRUE(RunUntil([&] { return W.Idle(); }));
  EXPECT_EQ(Landed, (std::vector<std::string>{"ici", "de la file !", "ensuite", "fin"}));
}

}  // namespace
