#pragma once
// A re-entrant lock that the user-interface thread waits for while it runs
// the hand-off queue, so that a thread holding it and handing a call over
// is served instead of deadlocked. Used through std::lock_guard and
// std::unique_lock.
//
// Its own mutex is a leaf; a waiter on the user-interface thread waits
// inside the hand-off queue (whose mutex then comes before it).
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync/KvHandOff.h"

class TKvServedLock {
 public:
  explicit TKvServedLock(std::shared_ptr<TKvHandOffQueue> HandOff) : FHandOff(std::move(HandOff)) {}
  TKvServedLock(const TKvServedLock&) = delete;
  TKvServedLock& operator=(const TKvServedLock&) = delete;
  void Lock();
  bool TryLock();
  void Unlock();
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool HeldByCurrentThread() const;
  // Lets go of every take of the calling thread (which holds the lock) and
  // returns how many there were; Relock takes it that many times again.
  int UnlockAll();
  void Relock(int Count);

 private:
  std::shared_ptr<TKvHandOffQueue> FHandOff;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::thread::id FOwner;
  int FCount = 0;
  std::atomic<int> FServedWaiters{0};
};
