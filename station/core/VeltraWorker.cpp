#include "station/core/VeltraWorker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/sync/KvEvent.h"

// Lock: M guards the lanes' queues, their Running flags and threads, and
// Detached. It is never held while a job runs or while waiting for the
// user-interface thread (the dispatcher's Post does not wait).
struct TVeltra_Worker::TShared : std::enable_shared_from_this<TVeltra_Worker::TShared> {
  struct TLane {
    std::deque<TWork> Jobs;  // under M
    bool Running = false;    // under M: a thread works the queue
    std::thread Thread;      // under M
    // The user-interface thread's alone.
    int Pending = 0;  // jobs queued or running whose landing has not run yet
    TWork Kept;       // StartOrReplace's, for once the lane is free
  };

  explicit TShared(TKvUIDispatcher& D) : Dispatcher(&D) {}

  TKvUIDispatcher* Dispatcher;
  std::mutex M;
  std::condition_variable Cv;
  std::atomic<bool> Cancel{false};
  TKvEvent CancelEvent{true, false};
  bool Detached = false;  // under M: the dispatcher is no longer used
  bool Stopped = false;   // the user-interface thread's: nothing lands any more
  std::map<std::string, std::shared_ptr<TLane>> Lanes;  // the user-interface thread's

  // Fn for the user-interface thread, unless the worker has stopped by the
  // time it would run there.
  void Post(std::function<void()> Fn) {
    std::lock_guard<std::mutex> L(M);
    if (Detached) return;
    Dispatcher->Post([S = shared_from_this(), Fn = std::move(Fn)] {
      if (!S->Stopped) Fn();
    });
  }

  std::shared_ptr<TLane> Lane(const std::string& Name) {
    auto& L = Lanes[Name];
    if (!L) L = std::make_shared<TLane>();
    return L;
  }

  bool Queue(const std::shared_ptr<TLane>& Lane, TWork Work);
  static void Run(std::shared_ptr<TShared> S, std::shared_ptr<TLane> Lane);
  void Landed(const std::shared_ptr<TLane>& Lane, const TLanding& Landing);
};

namespace {

class TJobContext : public TVeltra_Job {
 public:
  explicit TJobContext(TVeltra_Worker::TShared& S) : FShared(S) {}
  void Post(std::function<void()> Fn) override { FShared.Post(std::move(Fn)); }
  const std::atomic<bool>& CancelFlag() const override { return FShared.Cancel; }
  int CancelHandle() const override { return FShared.CancelEvent.Handle(); }

 private:
  TVeltra_Worker::TShared& FShared;
};

}  // namespace

bool TVeltra_Worker::TShared::Queue(const std::shared_ptr<TLane>& Lane, TWork Work) {
  if (Stopped) return false;
  ++Lane->Pending;
  std::lock_guard<std::mutex> L(M);
  Lane->Jobs.push_back(std::move(Work));
  if (!Lane->Running) {
    // A thread that found its queue empty has ended, or is about to return.
    if (Lane->Thread.joinable()) Lane->Thread.join();
    Lane->Running = true;
    Lane->Thread = std::thread(&TShared::Run, shared_from_this(), Lane);
  }
  return true;
}

void TVeltra_Worker::TShared::Run(std::shared_ptr<TShared> S, std::shared_ptr<TLane> Lane) {
  for (;;) {
    TWork Work;
    {
      std::lock_guard<std::mutex> L(S->M);
      if (Lane->Jobs.empty()) {
        Lane->Running = false;
        S->Cv.notify_all();
        return;
      }
      Work = std::move(Lane->Jobs.front());
      Lane->Jobs.pop_front();
    }
    TJobContext Job(*S);
    TLanding Landing;
    try {
      Landing = Work(Job);
    } catch (...) {
      Landing = [E = std::current_exception()] { std::rethrow_exception(E); };
    }
    // The work's copies go here, on its own thread.
    Work = nullptr;
    S->Post([S, Lane, Landing = std::move(Landing)] { S->Landed(Lane, Landing); });
  }
}

void TVeltra_Worker::TShared::Landed(const std::shared_ptr<TLane>& Lane, const TLanding& Landing) {
  --Lane->Pending;
  // Kept work starts once the lane is free, whatever the landing does.
  struct TNext {
    TShared& S;
    const std::shared_ptr<TLane>& Lane;
    ~TNext() {
      if (Lane->Pending == 0 && Lane->Kept) {
        TWork W = std::move(Lane->Kept);
        Lane->Kept = nullptr;
        S.Queue(Lane, std::move(W));
      }
    }
  } Next{*this, Lane};
  if (Landing) Landing();
}

TVeltra_Worker::TVeltra_Worker(TKvUIDispatcher& Dispatcher) : FShared(std::make_shared<TShared>(Dispatcher)) {}

TVeltra_Worker::~TVeltra_Worker() { Stop(); }

bool TVeltra_Worker::Queue(const std::string& Lane, TWork Work) {
  return FShared->Queue(FShared->Lane(Lane), std::move(Work));
}

bool TVeltra_Worker::Start(const std::string& Lane, TWork Work) {
  if (Busy(Lane)) return false;
  return Queue(Lane, std::move(Work));
}

bool TVeltra_Worker::StartOrReplace(const std::string& Lane, TWork Work) {
  if (FShared->Stopped) return false;
  const auto L = FShared->Lane(Lane);
  if (L->Pending == 0) return FShared->Queue(L, std::move(Work));
  L->Kept = std::move(Work);
  return true;
}

bool TVeltra_Worker::Busy(const std::string& Lane) const {
  const auto It = FShared->Lanes.find(Lane);
  return It != FShared->Lanes.end() && (It->second->Pending > 0 || It->second->Kept);
}

bool TVeltra_Worker::Idle() const {
  // Stopped, nothing more will land.
  if (FShared->Stopped) return true;
  for (const auto& [Name, L] : FShared->Lanes)
    if (L->Pending > 0 || L->Kept) return false;
  return true;
}

void TVeltra_Worker::OnUIThread(std::function<void()> Fn) {
  if (FShared->Dispatcher->IsUIThread()) {
    if (!FShared->Stopped) Fn();
    return;
  }
  FShared->Post(std::move(Fn));
}

std::function<void(const std::string&, bool)> TVeltra_Worker::UILog(
    std::function<void(const std::string&, bool)> Log) {
  std::weak_ptr<TShared> W = FShared;
  return [W, Log = std::move(Log)](const std::string& Text, bool IsError) {
    const auto S = W.lock();
    if (!S) return;
    if (S->Dispatcher->IsUIThread()) {
      if (!S->Stopped && Log) Log(Text, IsError);
      return;
    }
    S->Post([Log, Text, IsError] {
      if (Log) Log(Text, IsError);
    });
  };
}

bool TVeltra_Worker::Stop(int WaitMs) {
  TShared& S = *FShared;
  if (S.Stopped) return true;
  S.Cancel = true;
  S.CancelEvent.Set();
  std::unique_lock<std::mutex> L(S.M);
  for (auto& [Name, Lane] : S.Lanes) Lane->Jobs.clear();
  const bool Ended = S.Cv.wait_for(L, std::chrono::milliseconds(WaitMs < 0 ? 0 : WaitMs), [&S] {
    for (const auto& [Name, Lane] : S.Lanes)
      if (Lane->Running) return false;
    return true;
  });
  for (auto& [Name, Lane] : S.Lanes) {
    if (!Lane->Thread.joinable()) continue;
    // A thread still at work keeps the shared state alive and finishes alone.
    if (Lane->Running) Lane->Thread.detach();
    else Lane->Thread.join();
  }
  S.Detached = true;
  L.unlock();
  S.Stopped = true;
  return Ended;
}

bool TVeltra_Worker::Stopped() const { return FShared->Stopped; }
