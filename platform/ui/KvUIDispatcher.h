#pragma once
// Runs work on the user-interface thread. The SSH side hands its events over
// through this interface (no Qt here); the station plugs in the Qt one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TKvUIDispatcher {
 public:
  virtual ~TKvUIDispatcher() = default;
  // Queues Fn for the user-interface thread and returns at once.
  virtual void Post(std::function<void()> Fn) = 0;
  // Runs Fn on the user-interface thread and returns when it has run
  // (at once when called on that thread).
  virtual void Send(std::function<void()> Fn) = 0;
  virtual bool IsUIThread() const = 0;
};

// For tests: the thread that created it is the "user-interface" thread and
// runs what was handed over when it calls RunPending. A Send from another
// thread waits until then.
class TKvManualDispatcher : public TKvUIDispatcher {
 public:
  TKvManualDispatcher() : FOwner(std::this_thread::get_id()) {}
  void Post(std::function<void()> Fn) override {
    std::lock_guard<std::mutex> L(FMutex);
    FQueue.push_back({std::move(Fn), nullptr});
    FCond.notify_all();
  }
  void Send(std::function<void()> Fn) override {
    if (IsUIThread()) {
      Fn();
      return;
    }
    bool Done = false;
    std::unique_lock<std::mutex> L(FMutex);
    FQueue.push_back({std::move(Fn), &Done});
    FCond.notify_all();
    FCond.wait(L, [&] { return Done; });
  }
  bool IsUIThread() const override { return std::this_thread::get_id() == FOwner; }
  // Runs everything queued; returns how many were run.
  int RunPending() {
    int N = 0;
    for (;;) {
      TItem It;
      {
        std::lock_guard<std::mutex> L(FMutex);
        if (FQueue.empty()) return N;
        It = std::move(FQueue.front());
        FQueue.pop_front();
      }
      It.Fn();
      ++N;
      if (It.Done) {
        std::lock_guard<std::mutex> L(FMutex);
        *It.Done = true;
        FCond.notify_all();
      }
    }
  }
  // Waits until something is queued (for tests that drive another thread).
  template <class Rep, class Period>
  bool WaitForWork(std::chrono::duration<Rep, Period> Timeout) {
    std::unique_lock<std::mutex> L(FMutex);
    return FCond.wait_for(L, Timeout, [&] { return !FQueue.empty(); });
  }

 private:
  struct TItem {
    std::function<void()> Fn;
    bool* Done = nullptr;
  };
  std::thread::id FOwner;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<TItem> FQueue;
};
