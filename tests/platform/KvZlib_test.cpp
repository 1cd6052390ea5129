// zlib contexts of the packet path: one stream per direction, every payload
// flushed, and the inflate limit.
#include <gtest/gtest.h>

#include <random>

#include "platform/crypto/KvZlib.h"

namespace {

ByteArray Text(size_t n, int salt) {
  ByteArray r;
  std::string line = "SSH_MSG_CHANNEL_DATA " + std::to_string(salt) + " the quick brown fox\n";
  while (r.size() < n) r.insert(r.end(), line.begin(), line.end());
  r.resize(n);
  return r;
}

ByteArray Noise(size_t n) {
  std::mt19937 g(42);
  ByteArray r(n);
  for (auto& b : r) b = static_cast<uint8_t>(g());
  return r;
}

TEST(Zlib, EachPayloadInflatesAtOnceOnTheRunningStreams) {
  TKvDeflateContext out;
  TKvInflateContext in;
  out.Init(6);
  in.Init();
  // Small, repeated (back-references into earlier packets), and larger than
  // one 64 KiB chunk of output (incompressible).
  std::vector<ByteArray> payloads = {Text(10, 1), Text(300, 2), Text(300, 2), ByteArray{}, Noise(200000), Text(70000, 3)};
  for (const auto& p : payloads) {
    ByteArray z;
    out.Deflate(p.data(), p.size(), z);
    if (!p.empty()) {
      EXPECT_FALSE(z.empty());
    }
    ByteArray back = {0xEE};  // inflate appends
    in.Inflate(z.data(), z.size(), back, 1 << 20);
    ASSERT_EQ(back.size(), p.size() + 1);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), back.begin() + 1));
  }
  // A repeat of earlier text costs a few bytes: the streams ran on.
  ByteArray again = out.Deflate(Text(300, 2));
  EXPECT_LT(again.size(), 40u);
}

TEST(Zlib, InflateStopsAtTheCallersLimit) {
  TKvDeflateContext out;
  TKvInflateContext in;
  out.Init(9);
  in.Init();
  ByteArray bomb(4 << 20, 0);  // 4 MiB of zeros deflates to a few KiB
  ByteArray z = out.Deflate(bomb);
  ASSERT_LT(z.size(), 10000u);
  ByteArray got;
  try {
    in.Inflate(z.data(), z.size(), got, 256 * 1024);
    FAIL() << "no limit";
  } catch (const EKvCompressionError& e) {
    EXPECT_EQ(e.ZlibCode(), 0);
    EXPECT_NE(std::string(e.what()).find("Decompression failed"), std::string::npos);
  }
  EXPECT_LE(got.size(), 256u * 1024 + 65536);
  // Exactly at the limit is fine.
  TKvInflateContext exact;
  exact.Init();
  TKvDeflateContext out2;
  out2.Init(6);
  ByteArray p = Text(5000, 4), z2 = out2.Deflate(p), back;
  exact.Inflate(z2.data(), z2.size(), back, p.size());
  EXPECT_EQ(back, p);
}

TEST(Zlib, FailuresCarryZlibsCode) {
  TKvInflateContext in;
  in.Init();
  ByteArray junk = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, out;
  try {
    in.Inflate(junk.data(), junk.size(), out, 1 << 16);
    FAIL() << "junk inflated";
  } catch (const EKvCompressionError& e) {
    EXPECT_STREQ(e.what(), "Decompression failed, inflate returned [-3]");
    EXPECT_EQ(e.ZlibCode(), Z_DATA_ERROR);
  }
  TKvDeflateContext bad;
  try {
    bad.Init(42);
    FAIL() << "level 42 accepted";
  } catch (const EKvCompressionError& e) {
    EXPECT_STREQ(e.what(), "Compression failed, deflate returned [-2]");
  }
  EXPECT_FALSE(bad.Active());
  ByteArray z;
  EXPECT_THROW(bad.Deflate(junk.data(), junk.size(), z), EKvCompressionError);
}

TEST(Zlib, FinishAndInitStartNewStreams) {
  // After a restart both sides begin a fresh stream (zlib header again), as
  // the delayed compression restart after a re-key needs.
  TKvDeflateContext out;
  TKvInflateContext in;
  out.Init(6);
  in.Init();
  ByteArray p = Text(1000, 5), z = out.Deflate(p), back;
  in.Inflate(z.data(), z.size(), back, 1 << 16);
  out.Finish();
  in.Finish();
  EXPECT_FALSE(out.Active());
  out.Init(6);
  in.Init();
  ByteArray z2 = out.Deflate(p), back2;
  EXPECT_EQ(z2[0], 0x78);  // zlib header
  in.Inflate(z2.data(), z2.size(), back2, 1 << 16);
  EXPECT_EQ(back2, p);
}

}  // namespace
