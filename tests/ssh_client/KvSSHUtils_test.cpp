/*
 * Checks the SSH wire helpers against known byte encodings: the string, mpint, bit-count and
 * boolean writers, the free readers that take a pointer and a length, and the TKvSSHReader cursor.
 * Every reader throws EKvSSHError on a length that overruns its input or exceeds its limit. The
 * cursor keeps its position across calls and leaves that position unchanged when a check fails.
 */
#include "ssh_client/KvSSHUtils.h"
#include "ssh_client/KvSSHConstants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include "tests/TestBytes.h"

namespace {

// With true, WriteString puts a zero in front when the top bit is set (8001 becomes 008001) and
// leaves 7f alone. WriteMPInt strips leading zeros but keeps one before a set top bit, and writes
// an empty or all-zero value as length 0. WriteBitCount skips the zero byte of 0001ff and counts 9
// bits.
TEST(WireWriters, KnownEncodings) {
  EXPECT_EQ(WriteString(BytesOf("abc")), Hex("00000003 616263"));
  EXPECT_EQ(WriteString(Hex("8001"), true), Hex("00000003 008001"));
  EXPECT_EQ(WriteString(Hex("7f"), true), Hex("00000001 7f"));
  EXPECT_EQ(WriteString(Hex("8001"), false), Hex("00000002 8001"));
  EXPECT_EQ(WriteString(ByteArray{}, true), Hex("00000000"));
  EXPECT_EQ(WriteMPInt(Hex("000080")), Hex("00000002 0080"));
  EXPECT_EQ(WriteMPInt(Hex("0000")), Hex("00000000"));
  EXPECT_EQ(WriteMPInt(ByteArray{}), Hex("00000000"));
  EXPECT_EQ(WriteMPInt(Hex("0001ff")), Hex("00000002 01ff"));
  auto bc = Hex("0001ff");
  EXPECT_EQ(WriteBitCount(bc.data(), bc.size()), Hex("0009"));
  auto zero = Hex("0000");
  EXPECT_EQ(WriteBitCount(zero.data(), zero.size()), Hex("0000"));
  EXPECT_EQ(EncodeMPIntString(Hex("0080")), Hex("00000002 0080"));
  EXPECT_EQ(EncodeMPIntString(Hex("80")), Hex("00000002 0080"));
  EXPECT_EQ(WriteBoolean(true), Hex("01"));
}

// The length bytes 00008000 give 32768, which is accepted; 32769 is over the limit, and a 3-byte
// length, a length past the data, and ffffffff all throw.
TEST(WireReaders, StringLimitsAndShortFields) {
  ByteArray ok(4 + 32768, 0x41);
  ok[0] = 0; ok[1] = 0; ok[2] = 0x80; ok[3] = 0x00;
  EXPECT_EQ(ReadString(ok.data(), ok.size()).size(), 32768u);
  ByteArray big(4 + 32769, 0x41);
  big[0] = 0; big[1] = 0; big[2] = 0x80; big[3] = 0x01;
  EXPECT_THROW(ReadString(big.data(), big.size()), EKvSSHError);
  auto shortLen = Hex("000000");
  EXPECT_THROW(ReadString(shortLen.data(), shortLen.size()), EKvSSHError);
  auto past = Hex("00000005 6162");
  EXPECT_THROW(ReadText(past.data(), past.size()), EKvSSHError);
  auto huge = Hex("ffffffff 6162");
  EXPECT_THROW(ReadString(huge.data(), huge.size()), EKvSSHError);
  // The message every handler turns into "Invalid packet"; a reader that
  // throws nothing fails here too.
  EXPECT_THAT([&] { ReadString(past.data(), past.size()); },
              ::testing::ThrowsMessage<EKvSSHError>(::testing::StrEq("Invalid size")));
}

// ReadUINT32 returns an int, so ffffffff reads as -1; ReadBoolean with no bytes gives false rather
// than throwing.
TEST(WireReaders, IntegersAndBooleans) {
  auto ff = Hex("ffffffff");
  EXPECT_EQ(ReadUINT32(ff.data(), 4), -1);
  EXPECT_THROW(ReadUINT32(ff.data(), 3), EKvSSHError);
  EXPECT_FALSE(ReadBoolean(ff.data(), 0));
  EXPECT_TRUE(ReadBoolean(ff.data(), 1));

  // hl counts the 4-byte length plus any stripped leading zero: 5 for 00000002 0080, and 4 for
  // 00000001 80. A zero-length mpint throws here, unlike in the cursor.
  int hl = 0;
  auto m1 = Hex("00000002 0080");
  EXPECT_EQ(ReadMPInt(m1.data(), m1.size(), hl), Hex("80"));
  EXPECT_EQ(hl, 5);
  auto m2 = Hex("00000001 80");
  EXPECT_EQ(ReadMPInt(m2.data(), m2.size(), hl), Hex("80"));
  EXPECT_EQ(hl, 4);
  auto z = Hex("00000000");
  EXPECT_THROW(ReadMPInt(z.data(), z.size(), hl), EKvSSHError);

  // The 16-bit bit count 9 needs 2 bytes; 0x11 is 17 bits, which needs 3, and only 2 are present.
  auto s1 = Hex("0009 01ff");
  EXPECT_EQ(ReadSSH1MPInt(s1.data(), s1.size()), Hex("01ff"));
  auto s1short = Hex("0011 01ff");
  EXPECT_THROW(ReadSSH1MPInt(s1short.data(), s1short.size()), EKvSSHError);
}

TEST(WireReaders, BoundedCursor) {
  auto msg = Hex("01 00000003 616263 ffffffff 00000000");
  TKvSSHReader r(msg);
  EXPECT_EQ(r.Byte(), 1);
  EXPECT_EQ(r.Text(), "abc");
  EXPECT_EQ(r.UInt32(), 0xffffffffu);
  // A zero mpint at the very end of a message is valid for the cursor.
  EXPECT_TRUE(r.MPInt().empty());
  EXPECT_TRUE(r.AtEnd());
  EXPECT_THROW(r.Byte(), EKvSSHError);
  EXPECT_THROW(r.Skip(1), EKvSSHError);
}

TEST(WireReaders, CursorChecksEveryLengthAgainstWhatIsLeft) {
  // A string that claims more than the message holds, or more than the limit,
  // fails without moving the cursor past the message.
  auto past = Hex("00000004 6162");
  TKvSSHReader r1(past);
  EXPECT_THROW(r1.String(), EKvSSHError);
  // SIZE_MAX must fail the check rather than wrap the position arithmetic.
  EXPECT_THROW(r1.Bytes(SIZE_MAX), EKvSSHError);
  EXPECT_THROW(r1.Skip(7), EKvSSHError);
  // After all three failures the cursor is still at the start, with all 6 bytes left.
  EXPECT_EQ(r1.Remaining(), 6u);

  ByteArray big(4 + 40000, 0x41);
  big[0] = 0x00; big[1] = 0x00; big[2] = 0x9C; big[3] = 0x40;  // 40000
  TKvSSHReader r2(big);
  EXPECT_THROW(r2.String(), EKvSSHError);
  // String rejects 40000 bytes because of its limit, while LongString takes the limit from the
  // caller: 40000 passes and 39999 throws.
  EXPECT_EQ(r2.LongString(40000).size(), 40000u);
  EXPECT_TRUE(r2.AtEnd());
  TKvSSHReader r3(big);
  EXPECT_THROW(r3.LongString(39999), EKvSSHError);

  // 64-bit values and SSH-1 integers through writer and cursor.
  TKvSSHWriter w(SSH_MSG_IGNORE);
  // Raw appends without a length prefix, so SSH1MPInt reads the bit count 9 and then 2 bytes.
  w.UInt64(0x0102030405060708ull).String("x").Raw(Hex("0009 01ff"));
  TKvSSHReader r4(w.Data());
  EXPECT_EQ(r4.Byte(), SSH_MSG_IGNORE);
  EXPECT_EQ(r4.UInt64(), 0x0102030405060708ull);
  EXPECT_EQ(r4.Text(), "x");
  EXPECT_EQ(r4.SSH1MPInt(), Hex("01ff"));
  EXPECT_TRUE(r4.AtEnd());
  auto ssh1short = Hex("0011 01ff");
  TKvSSHReader r5(ssh1short);
  EXPECT_THROW(r5.SSH1MPInt(), EKvSSHError);
}

}  // namespace
