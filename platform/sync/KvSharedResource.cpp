#include "platform/sync/KvSharedResource.h"

// The thread-safe flag is read once per take; a release matches its take by
// the same flag value only as long as nobody flips it while the lock is held,
// which owners do not do (they set it before use).

void TKvSharedResource::Lock() {
  if (!FThreadSafe) return;
  std::unique_lock<std::mutex> g(FMutex);
  auto me = std::this_thread::get_id();
  if (FOwnerCount > 0 && FOwner == me) {
    ++FOwnerCount;
    return;
  }
  ++FWaitingWriters;
  FCond.wait(g, [&] { return FOwnerCount == 0 && FReaders == 0; });
  --FWaitingWriters;
  FOwner = me;
  FOwnerCount = 1;
}

void TKvSharedResource::Unlock() {
  if (!FThreadSafe) return;
  std::lock_guard<std::mutex> g(FMutex);
  if (FOwnerCount == 0 || FOwner != std::this_thread::get_id()) return;
  if (--FOwnerCount == 0) {
    FOwner = std::thread::id();
    FCond.notify_all();
  }
}

void TKvSharedResource::LockShared() {
  if (!FThreadSafe) return;
  std::unique_lock<std::mutex> g(FMutex);
  auto me = std::this_thread::get_id();
  if (FOwnerCount > 0 && FOwner == me) {
    ++FOwnerShared;
    return;
  }
  for (auto& r : FReaderThreads)
    if (r.first == me) {  // re-entry never waits, or it would deadlock behind a waiting writer
      ++r.second;
      return;
    }
  // Writers that wait go first, so a stream of readers cannot starve them.
  FCond.wait(g, [&] { return FOwnerCount == 0 && FWaitingWriters == 0; });
  ++FReaders;
  FReaderThreads.emplace_back(me, 1);
}

void TKvSharedResource::UnlockShared() {
  if (!FThreadSafe) return;
  std::lock_guard<std::mutex> g(FMutex);
  if (FOwnerCount > 0 && FOwner == std::this_thread::get_id() && FOwnerShared > 0) {
    --FOwnerShared;
    return;
  }
  auto me = std::this_thread::get_id();
  for (auto it = FReaderThreads.begin(); it != FReaderThreads.end(); ++it)
    if (it->first == me) {
      if (--it->second == 0) {
        FReaderThreads.erase(it);
        if (--FReaders == 0) FCond.notify_all();
      }
      return;
    }
}
