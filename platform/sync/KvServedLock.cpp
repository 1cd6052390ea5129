// A re-entrant lock that the user-interface thread waits for while it serves
// the hand-off queue.
#include "platform/sync/KvServedLock.h"

// Takes the lock without waiting. When it is free, it becomes the caller's with one take; when the
// caller already holds it, the count grows; when another thread holds it, the result is false.
bool TKvServedLock::TryLock() {
  std::lock_guard<std::mutex> L(FMutex);
  const std::thread::id me = std::this_thread::get_id();
  if (FCount == 0) {
    FOwner = me;
    FCount = 1;
    return true;
  }
  if (FOwner == me) {
    ++FCount;
    return true;
  }
  return false;
}

void TKvServedLock::Lock() {
  if (TryLock()) return;
  // On the user-interface thread the wait goes through WaitServing, which keeps running
  // handed-over calls, so a holder blocked handing a call to this thread can finish and release.
  // FServedWaiters tells Unlock and UnlockAll to Wake the queue.
  if (FHandOff && FHandOff->IsUIThread()) {
    // The holder may be waiting for this thread to run its event.
    ++FServedWaiters;
    try {
      FHandOff->WaitServing([this] { return TryLock(); });
    } catch (...) {
      --FServedWaiters;
      throw;
    }
    --FServedWaiters;
    return;
  }
  // Other threads sleep on FCond until the count is zero, then take the lock with one take.
  std::unique_lock<std::mutex> L(FMutex);
  FCond.wait(L, [&] { return FCount == 0; });
  FOwner = std::this_thread::get_id();
  FCount = 1;
}

bool TKvServedLock::HeldByCurrentThread() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FCount > 0 && FOwner == std::this_thread::get_id();
}

int TKvServedLock::UnlockAll() {
  int count;
  {
    std::lock_guard<std::mutex> L(FMutex);
    if (FCount == 0 || FOwner != std::this_thread::get_id()) return 0;
    count = FCount;
    FCount = 0;
    FOwner = std::thread::id();
    FCond.notify_one();
  }
  if (FServedWaiters.load() > 0 && FHandOff) FHandOff->Wake();
  return count;
}

// Lock gives one take, so Count-1 more are added; for example, Count 3 gives 1 + 2 = 3.
void TKvServedLock::Relock(int Count) {
  if (Count <= 0) return;
  Lock();
  std::lock_guard<std::mutex> L(FMutex);
  FCount += Count - 1;
}

void TKvServedLock::Unlock() {
  {
    std::lock_guard<std::mutex> L(FMutex);
    if (--FCount > 0) return;
    FOwner = std::thread::id();
    FCond.notify_one();
  }
  if (FServedWaiters.load() > 0 && FHandOff) FHandOff->Wake();
}
