#include "platform/sync/KvSharedResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(SharedResource, ExclusiveIsReentrantAndExcludesOthers) {
  TKvSharedResource r;
  r.Lock();
  r.Lock();
  r.LockShared();  // the holder may read too
  r.UnlockShared();
  std::atomic<bool> got{false};
  std::thread t([&] {
    r.Lock();
    got = true;
    r.Unlock();
  });
  r.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // still held once
  r.Unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(SharedResource, SharedReentryDoesNotDeadlockBehindAWaitingWriter) {
  TKvSharedResource r;
  r.LockShared();
  std::thread w([&] {
    r.Lock();
    r.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.LockShared();  // must not wait for the writer
  r.UnlockShared();
  r.UnlockShared();
  w.join();
}

TEST(SharedResource, NotThreadSafeDoesNothing) {
  TKvSharedResource r;
  r.SetThreadSafe(false);
  r.Lock();
  std::thread t([&] {
    r.Lock();  // would block if it were real
    r.Unlock();
  });
  t.join();
  r.Unlock();
}
