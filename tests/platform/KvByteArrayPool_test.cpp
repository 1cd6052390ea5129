// The byte-array pool: an array given back is handed out again without a
// new allocation, the smallest that fits first, and the pool stays small.
// The SSH client takes both its buffers from it.
#include "platform/KvByteArrayPool.h"

#include <gtest/gtest.h>

#include <memory>

#include "ssh_client/KvSSHClient.h"

namespace {

void Drain() {
  while (KvByteArrayPool::Held() > 0) KvByteArrayPool::Acquire(1);
}

TEST(ByteArrayPool, ReusesTheSmallestArrayThatFits) {
  Drain();
  ByteArray big = KvByteArrayPool::Acquire(300000), small = KvByteArrayPool::Acquire(100000);
  ASSERT_EQ(big.size(), 300000u);
  const uint8_t* bigData = big.data();
  const uint8_t* smallData = small.data();
  small[5] = 42;
  KvByteArrayPool::Release(std::move(big));
  KvByteArrayPool::Release(std::move(small));
  EXPECT_EQ(KvByteArrayPool::Held(), 2u);
  ByteArray a = KvByteArrayPool::Acquire(90000);
  EXPECT_EQ(a.data(), smallData);
  EXPECT_EQ(a.size(), 90000u);
  EXPECT_EQ(a[5], 42) << "not cleared: its holder writes before it reads";
  ByteArray b = KvByteArrayPool::Acquire(263168);
  EXPECT_EQ(b.data(), bigData);
  ByteArray c = KvByteArrayPool::Acquire(400000);
  EXPECT_EQ(c, ByteArray(400000, 0)) << "nothing fits: a new zero-filled array";
  EXPECT_EQ(KvByteArrayPool::Held(), 0u);
}

TEST(ByteArrayPool, KeepsAFewArraysAtMost) {
  Drain();
  for (int i = 0; i < 100; ++i) KvByteArrayPool::Release(ByteArray(1000));
  EXPECT_LE(KvByteArrayPool::Held(), 8u);
  KvByteArrayPool::Release(ByteArray());
  EXPECT_LE(KvByteArrayPool::Held(), 8u);
  Drain();
}

TEST(ByteArrayPool, AClientMadeAfterAnotherTakesItsBuffers) {
  Drain();
  auto first = std::make_unique<TKvSSHClient>();
  first.reset();
  EXPECT_EQ(KvByteArrayPool::Held(), 2u);
  TKvSSHClient second;
  EXPECT_EQ(KvByteArrayPool::Held(), 0u);
}

}  // namespace
