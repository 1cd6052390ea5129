#pragma once
// A hand-off queue: threads of a component run calls on the user-interface
// thread, either waiting until each has run (Call, for a handler that
// answers) or not (Post, for one that only reports). The user-interface
// thread serves the queue, in the order the calls came, from its own loop (a
// drain posted through the TKvUIDispatcher) and from every wait of the
// component that it makes through WaitServing.
//
// One queue per component, held through a shared pointer by the component
// and by its threads, so that a late thread never reaches a destroyed
// component: Detach drops what waits and refuses what comes.
//
// Lock: the queue's own mutex is a leaf. Done conditions given to
// WaitServing are evaluated under it, so they may take only leaf locks that
// come after it (the try of a TKvServedLock).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ui/KvUIDispatcher.h"

class TKvHandOffQueue : public std::enable_shared_from_this<TKvHandOffQueue> {
 public:
  TKvHandOffQueue() = default;
  ~TKvHandOffQueue();
  TKvHandOffQueue(const TKvHandOffQueue&) = delete;
  TKvHandOffQueue& operator=(const TKvHandOffQueue&) = delete;

  // The dispatcher must outlive the queue. Without one, the thread given to
  // SetUIThread is the user-interface thread.
  void SetDispatcher(TKvUIDispatcher* Dispatcher);
  TKvUIDispatcher* Dispatcher() const;
  void SetUIThread(std::thread::id Id);
  bool IsUIThread() const;

  // Raising side: runs Fn on the user-interface thread and returns once it
  // has run (at once when called there). False when the call was dropped
  // because the queue was detached; Fn has then not run.
  bool Call(const std::function<void()>& Fn);
  // Queues Fn for the user-interface thread and returns without waiting for
  // it. At most MaxPosted calls wait at a time: a Bounded post beyond that
  // waits for room (never on the user-interface thread itself), so a
  // raiser that outruns a busy user-interface thread cannot fill memory.
  // False when the queue is detached (Fn is dropped unrun). What Fn holds
  // is released after it ran or was dropped, outside the queue's lock.
  bool Post(std::function<void()> Fn, bool Bounded = true);
  static constexpr size_t MaxPosted = 4096;
  // Runs Fn here and now, marked as a handler of this queue.
  void CallDirect(const std::function<void()>& Fn);

  // User-interface side: runs every queued call; returns how many ran. Does
  // nothing on another thread.
  int Drain();
  // Waits until Done() holds, running queued calls meanwhile when called on
  // the user-interface thread (inside a handler of this queue, only waiting
  // calls at the front of the queue). TimeoutMs < 0: no bound. Returns
  // Done().
  bool WaitServing(const std::function<bool()>& Done, int TimeoutMs = -1);
  // Makes a waiter test its condition again.
  void Wake();
  // Queued calls are dropped (their raisers released) and later calls are
  // refused.
  void Detach();
  bool Detached() const;
  // True while the calling thread is inside a handler run by this queue.
  bool InHandler() const;

  // Threads of the component whose body has not ended yet.
  uint64_t WorkerStarted();
  void WorkerEnded(uint64_t Id);
  std::vector<uint64_t> LiveWorkers() const;
  // Waits, serving as WaitServing does, until none of Ids is live.
  void WaitForWorkers(const std::vector<uint64_t>& Ids);

 private:
  struct TItem {
    const std::function<void()>* Fn = nullptr;  // a waiting raiser's (on its stack)
    std::function<void()> Posted;     // a posted call's, owned by the queue
    bool IsPosted = false;
    bool Done = false;
    bool Dropped = false;
  };
  void RunItem(TItem* It, std::unique_lock<std::mutex>& L);
  // Asks the dispatcher for a drain unless one is on its way (L is let go
  // for the post).
  void PostDrain(std::unique_lock<std::mutex>& L);
  bool IsUIThreadLocked() const;

  mutable std::mutex FMutex;
  std::condition_variable FWorkCond;  // the user-interface thread waits here
  std::condition_variable FDoneCond;  // raisers wait here, for their call or for room
  size_t FPostedCount = 0;            // posted calls in the queue
  std::deque<TItem*> FQueue;
  TKvUIDispatcher* FDispatcher = nullptr;
  std::thread::id FUIThread;
  bool FDetached = false;
  bool FDrainPosted = false;
  uint64_t FNextWorker = 1;
  std::set<uint64_t> FLive;
};
