#pragma once
// Reader/writer lock. The exclusive side is re-entrant for its holder (it
// counts), and the holder may also take the shared side. With ThreadSafe
// False every take and release does nothing.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class TKvSharedResource {
 public:
  void Lock();          // exclusive
  void Unlock();
  void LockShared();
  void UnlockShared();
  bool ThreadSafe() const { return FThreadSafe.load(); }
  void SetThreadSafe(bool Value) { FThreadSafe.store(Value); }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::thread::id FOwner;
  int FOwnerCount = 0;  // exclusive re-entries of FOwner
  int FOwnerShared = 0; // shared takes by FOwner while it holds exclusive
  int FReaders = 0;
  std::vector<std::pair<std::thread::id, int>> FReaderThreads;  // shared holders, re-entrant
  int FWaitingWriters = 0;
  std::atomic<bool> FThreadSafe{true};
};

// Scoped holders.
class TKvExclusiveLock {
 public:
  explicit TKvExclusiveLock(TKvSharedResource& R) : FR(R) { FR.Lock(); }
  ~TKvExclusiveLock() { FR.Unlock(); }
  TKvExclusiveLock(const TKvExclusiveLock&) = delete;
  TKvExclusiveLock& operator=(const TKvExclusiveLock&) = delete;

 private:
  TKvSharedResource& FR;
};

class TKvSharedLock {
 public:
  explicit TKvSharedLock(TKvSharedResource& R) : FR(R) { FR.LockShared(); }
  ~TKvSharedLock() { FR.UnlockShared(); }
  TKvSharedLock(const TKvSharedLock&) = delete;
  TKvSharedLock& operator=(const TKvSharedLock&) = delete;

 private:
  TKvSharedResource& FR;
};
