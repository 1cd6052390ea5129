// Session keys: the derived strings against an independent computation, and
// the protection objects built from them.
#include "ssh_client/KvSSHKeyDerivation.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/KvHashFunction.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestBytes.h"

namespace {

// Each vector drives one call to DeriveSessionKeys with the same algorithms in both directions,
// and Keys holds the expected hex of the six derived strings in letter order. The first vector's
// strings are 16, 16, 16, 16, 20 and 20 bytes: two AES-CTR IVs, two AES-128 keys and two SHA-1 MAC
// keys.
struct TDerivationVector {
  TKvHashAlgorithm Hash;
  const char* Cipher;
  const char* Mac;
  // Hex(K) goes to DeriveKey unchanged, so the four length bytes and any zero pad byte are part of
  // what gets hashed.
  const char* K;  // mpint, length included
  const char* H;
  const char* SessionID;
  const char* Keys[6];  // A to F
};

// Computed at test-writing time with Python's hashlib:
//   K1 = HASH(K || H || letter || session_id), Kn = HASH(K || H || K1..Kn-1)
// aes128-ctr + hmac-sha1 under SHA-1 needs no extension round; aes256-ctr +
// hmac-sha2-512 under SHA-1 needs two rounds for C and D, four for E and F;
// the K values need a leading zero (the first two), none, and are short.
const TDerivationVector kVectors[] = {
    {TKvHashAlgorithm::SHA1, "aes128-ctr", "hmac-sha1", "00000021008000000000000000000000000000000000000000000000000000000001234567", "01080f161d242b323940474e555c636a71787f86", "c8cdd2d7dce1e6ebf0f5faff04090e13181d2227",
     {"b7ae8351c3e06982ff07d75ca1d7153d", "a2f699289ddf603d1c28d210f8a9b65f", "fee7b5f5bedfa84eb6dc5826cdc8d1b5", "85f45d522338166fe8a4a64fdd436397", "f686825c3b1c591b349c0809ee944e3d7eac8d31", "6912cad49425e25b89494f5821fcc01469922818"}},
    {TKvHashAlgorithm::SHA1, "aes256-ctr", "hmac-sha2-512", "0000008100f100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000abcdef", "01080f161d242b323940474e555c636a71787f86", "c8cdd2d7dce1e6ebf0f5faff04090e13181d2227",
     {"355a6b4dd888e837a2bbe66b9e398b18", "9caced1d87a344e14eefcb229c89fd0e", "0c45cc584c241e09f3c5981864596a3cb4c883bcd9a3210da3d9a1f1ecfc4885", "67e4d248f8b3daa97671cd4e7d5fd8ea31bf15a77bf973a876cbdff4b6a7c7ab", "14ac4ab66515db4805aba97f3a1063fefd416458023527960b32f7469943d06c8a5c73fb49a6fa250717c4f3a887fcbb09544ba8ad79608fbde8f1789b13219a", "f798a1a64b10fe8a9f22149fe264c7805b6d377ab7159daeaaee9e700f11553c24cfade7420dc95337fa72d53db8da6e9637f30794f5a3818e46fb43253c68a5"}},
    {TKvHashAlgorithm::SHA256, "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com", "000001007f000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000063", "01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da", "c8cdd2d7dce1e6ebf0f5faff04090e13181d22272c31363b40454a4f54595e63",
     {"690c9ff06f26b8f0", "e2c58e413148ddb7", "43c4a5462c3453d70ccbf7078cc479f203814349c76cc0e34384eae85fe242fe4afc492f8eec61e0ffc12e5e0d66d1ff20fc87706991f91f981675105ed1dae5", "71590217513f8e69f607a8ae182455ce45bb81813f097ad8adcfd5effb50c72135802dda8481f14cfa5588f2feb0d295cf3a96dc8b6abd1f65a5a613c2ee6d17", "dd91e07fc7c2741f2fbf697dab9f77fa9da8c820ea63a44138a1cb96168944c3", "1b2d4727555b00473983aac02a9ce0fd96435a7f308e3b1fd5479e7a76aaa7bc"}},
    {TKvHashAlgorithm::SHA512, "aes256-gcm@openssh.com", "aes256-gcm", "0000000f0102030405060708090a0b0c0d0e0f", "01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3ba", "c8cdd2d7dce1e6ebf0f5faff04090e13181d22272c31363b40454a4f54595e63686d72777c81868b90959a9fa4a9aeb3b8bdc2c7ccd1d6dbe0e5eaeff4f9fe03",
     {"d73857a02cc0e9a2cfb568347e5dfa0d", "6f0197bb119ab64d2d1abc92d4501c71", "078844d84e4a3675ec770ade24b22a5272c18366c527a7ebe2798c3bb70af972", "89a6787f229b059bb0397d7174c184cb7e5aa7e1704084fff5f0c1ad0a43de9d", "41c33e93cbae72bbbf7b0ece7a7ad4be", "0520f648ae0c39753d283f384ae7556b"}},
};

TEST(KeyDerivation, DerivedStringsMatchAnIndependentComputation) {
  for (const TDerivationVector& v : kVectors) {
    // A negative index means the name is not in the table, and the asserts below stop the test
    // before deriving with it.
    const TSSHDirectionAlgorithms dir{FindCipherIndex(v.Cipher), FindMacIndex(v.Mac), SSH_CA_NONE};
    ASSERT_GE(dir.Cipher, 0);
    ASSERT_GE(dir.Mac, 0);
    // The same algorithms in both directions mean that each pair of strings has the same length
    // and differs only by the letter hashed in.
    const TSSHSessionKeys keys = DeriveSessionKeys(v.Hash, Hex(v.K), Hex(v.H), Hex(v.SessionID), dir, dir);
    // The order of this array maps index i to letter 'A' + i: A and B are the IVs, C and D the
    // cipher keys, E and F the MAC keys, each client-to-server first.
    const TKvSecretBytes* got[6] = {&keys.IVClientToServer,  &keys.IVServerToClient,  &keys.KeyClientToServer,
                               &keys.KeyServerToClient, &keys.MacClientToServer, &keys.MacServerToClient};
    // The failure message names the cipher and the letter, so a mismatch points at one string of
    // one vector.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ToHex(*got[i]), v.Keys[i]) << v.Cipher << " letter " << char('A' + i);
  }
}

TEST(KeyDerivation, LengthsFollowEachDirectionsAlgorithms) {
  // Vector 1 needs 32-byte keys and 64-byte MAC keys under SHA-1's 20-byte output, so C and E both
  // go through extension rounds.
  const TDerivationVector& v = kVectors[1];
  const TSSHDirectionAlgorithms c2s{SSH_EA_AES256_CTR, SSH_MA_HMAC_SHA2_512, SSH_CA_NONE};
  const TSSHDirectionAlgorithms s2c{SSH_EA_NONE, SSH_MA_NONE, SSH_CA_NONE};
  const TSSHSessionKeys keys = DeriveSessionKeys(v.Hash, Hex(v.K), Hex(v.H), Hex(v.SessionID), c2s, s2c);
  EXPECT_EQ(ToHex(keys.KeyClientToServer), v.Keys[2]);
  EXPECT_EQ(ToHex(keys.MacClientToServer), v.Keys[4]);
  // A none cipher and a none MAC in the server-to-client direction need no bytes, so those strings
  // come back empty rather than being derived and truncated.
  EXPECT_TRUE(keys.IVServerToClient.empty());
  EXPECT_TRUE(keys.KeyServerToClient.empty());
  EXPECT_TRUE(keys.MacServerToClient.empty());
  // A shorter need is a prefix of a longer one.
  const TKvSecretBytes k100 = DeriveKey(v.Hash, Hex(v.K), Hex(v.H), 'E', Hex(v.SessionID), 100);
  // For 100 bytes at 20 per SHA-1 hash, the first hash and four extension rounds give exactly 100
  // bytes.
  ASSERT_EQ(k100.size(), 100u);
  // Extension only appends, so the first 64 of the 100 bytes must equal letter E derived at 64
  // bytes in the first test.
  EXPECT_EQ(ToHex(std::span(k100).first(64)), v.Keys[4]);
  // A zero length yields an empty result rather than one hash's worth of bytes.
  EXPECT_TRUE(DeriveKey(v.Hash, Hex(v.K), Hex(v.H), 'E', Hex(v.SessionID), 0).empty());
}

TEST(KeyDerivation, SharedSecretIsHashedAsAnMpint) {
  // The first vector's K is 0x80...: its mpint carries a zero byte.
  const ByteArray mpint = Hex(kVectors[0].K);
  // Skipping the 4 length bytes (0x00000021, that is 33) and the zero pad byte leaves the 32-byte
  // magnitude that starts with 0x80.
  const ByteArray magnitude(mpint.begin() + 5, mpint.end());
  // The pad byte must be zero; without it the top bit of 0x80 would make the mpint read as
  // negative.
  ASSERT_EQ(mpint[4], 0);
  // WriteMPInt must put the zero byte back for a magnitude whose top bit is set, giving 33 as the
  // length.
  EXPECT_EQ(WriteMPInt(magnitude), mpint);
  // Deriving letter A from the rebuilt mpint reproduces the stored 16 bytes, which ties the
  // vector's K to mpint encoding.
  EXPECT_EQ(ToHex(DeriveKey(kVectors[0].Hash, WriteMPInt(magnitude), Hex(kVectors[0].H), 'A',
                            Hex(kVectors[0].SessionID), 16)),
            kVectors[0].Keys[0]);
}

TEST(KeyDerivation, MissingHashIsAnError) {
  // A manager in its default state is used for the HMAC_SHA1 call below.
  TKvCryptoProviderManager none;
  // This manager reports every algorithm as supported except SHA-1, so DeriveKey must check
  // support before hashing and throw EKvSSHProtectionError.
  struct TNoSha1 : TKvCryptoProviderManager {
    bool IsHashSupported(TKvHashAlgorithm Alg) const override { return Alg != TKvHashAlgorithm::SHA1; }
  } noSha1;
  EXPECT_THROW(DeriveKey(TKvHashAlgorithm::SHA1, Hex(kVectors[0].K), Hex(kVectors[0].H), 'A',
                         Hex(kVectors[0].SessionID), 16, &noSha1),
               EKvSSHProtectionError);
  // The inputs are empty here; the error must come from the algorithm check, whatever the data.
  EXPECT_THROW(DeriveKey(TKvHashAlgorithm::HMAC_SHA1, {}, {}, 'A', {}, 16, &none), EKvSSHProtectionError);
}

// Framing-style helpers over contiguous packets (non-AEAD or AEAD).
ByteArray Seal(TKvSSHPacketProtection& P, ByteArray Packet, uint32_t Seq) {
  // The packet is protected in place, and n marks where the tag goes.
  const size_t n = Packet.size();
  // The 64 spare bytes give EncryptPacket room to write its tag after the packet.
  Packet.resize(n + 64);
  // EncryptPacket returns the number of tag bytes it wrote, and resizing to n plus that count
  // drops the unused spare. With none it returns 0, and the packet comes back as it went in.
  Packet.resize(n + P.EncryptPacket(Packet.data(), n, Seq, Packet.data() + n));
  return Packet;
}

// Open reverses Seal in place. It returns false at the first step that fails and fills Clear only
// on success.
bool Open(TKvSSHPacketProtection& P, ByteArray Wire, uint32_t Seq, ByteArray& Clear) {
  const size_t first = size_t(P.FirstBlockSize()), mac = P.MACLength();
  // The first block is decrypted first, as it would be on the wire before the rest of the packet
  // is known.
  if (!P.DecryptFirstBlock(Wire.data(), first, Seq)) return false;
  if (P.IsAEAD()) {
    // For AEAD the four length bytes are handled in the first-block step, and the rest of the
    // wire, tag included, goes to DecryptPacket so that it can check the tag.
    if (!P.DecryptPacket(Wire.data() + 4, Wire.data() + 4, Wire.size() - 4, Seq)) return false;
  } else {
    // Without AEAD, everything after the first block up to the MAC is decrypted, and the MAC
    // itself is left alone.
    if (!P.DecryptPacket(Wire.data() + first, Wire.data() + first, Wire.size() - first - mac, Seq)) return false;
    // The MAC is checked over the clear text: the 4 length bytes and the padding-length byte as
    // one piece, then the remainder up to the MAC.
    if (!P.VerifyMAC(Wire.data(), 5, Wire.data() + 5, Wire.size() - 5 - mac, Wire.data() + Wire.size() - mac, mac, Seq))
      return false;
  }
  // The trailing mac bytes (tag or MAC) are dropped; with none, mac is 0 and the whole wire is
  // kept.
  Clear.assign(Wire.begin(), Wire.end() - long(mac));
  return true;
}

ByteArray Packet16(uint8_t Fill) {
  // The packet length is 28 (32 minus its 4-byte field) and the padding length is 6, so 1 + 21 + 6
  // = 28.
  ByteArray p{0, 0, 0, 28, 6};
  for (int i = 0; i < 21; ++i) p.push_back(uint8_t(Fill + i));
  for (int i = 0; i < 6; ++i) p.push_back(0);
  return p;  // 32 bytes: a multiple of 8 and 16, and 4 + a multiple of 16
}

TEST(KeyDerivation, NewKeysAreKeyedWithTheirDirectionsStrings) {
  const TDerivationVector& v = kVectors[0];
  const TSSHDirectionAlgorithms c2s{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_CA_NONE};
  const TSSHDirectionAlgorithms s2c{SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM, SSH_CA_NONE};
  const ByteArray K = Hex(v.K), H = Hex(v.H), sid = Hex(v.SessionID);
  TSSHNewKeys nk = CreateSessionProtection(v.Hash, K, H, sid, c2s, s2c, 6, false);
  ASSERT_TRUE(nk.ClientToServer && nk.ServerToClient);
  EXPECT_EQ(nk.ClientToServer->Direction(), TSSHDirection::ClientToServer);
  EXPECT_EQ(nk.ServerToClient->Direction(), TSSHDirection::ServerToClient);
  // hmac-sha1 gives a 20-byte MAC, while GCM gives a 16-byte tag.
  EXPECT_EQ(nk.ClientToServer->MACLength(), 20u);
  EXPECT_EQ(nk.ServerToClient->MACLength(), 16u);
  // The GCM side reads the 4 clear length bytes first, and the AES-CTR side decrypts one 16-byte
  // AES block.
  EXPECT_EQ(nk.ServerToClient->FirstBlockSize(), 4);
  EXPECT_EQ(nk.ClientToServer->FirstBlockSize(), 16);

  // What the server does with C, A, E (our sending side) and D, B, F (ours
  // receiving), from the strings alone.
  const TSSHSessionKeys keys = DeriveSessionKeys(v.Hash, K, H, sid, c2s, s2c);
  // The server's objects are built from the raw strings through Create, with the opposite
  // direction each, so they check CreateSessionProtection against the derivation alone.
  auto serverIn = TKvSSHPacketProtection::Create(TSSHDirection::ServerToClient, c2s.Cipher, c2s.Mac, 0,
                                                 keys.KeyClientToServer, keys.IVClientToServer, keys.MacClientToServer);
  auto serverOut = TKvSSHPacketProtection::Create(TSSHDirection::ClientToServer, s2c.Cipher, s2c.Mac, 0,
                                                  keys.KeyServerToClient, keys.IVServerToClient, keys.MacServerToClient);
  // Sequence numbers 3 to 5 with fills seq and seq * 2 give distinct packets in each round. Both
  // sides use the same number, so a number folded into the IV or the MAC has to agree.
  for (uint32_t seq = 3; seq < 6; ++seq) {
    ByteArray clear;
    // The client's object seals and the server's opens. The next pair runs the other way.
    ASSERT_TRUE(Open(*serverIn, Seal(*nk.ClientToServer, Packet16(uint8_t(seq)), seq), seq, clear));
    EXPECT_EQ(clear, Packet16(uint8_t(seq)));
    ASSERT_TRUE(Open(*nk.ServerToClient, Seal(*serverOut, Packet16(uint8_t(seq * 2)), seq), seq, clear));
    EXPECT_EQ(clear, Packet16(uint8_t(seq * 2)));
  }
}

TEST(KeyDerivation, NoneLeavesPacketsInTheClear) {
  const TDerivationVector& v = kVectors[0];
  const TSSHDirectionAlgorithms none{SSH_EA_NONE, SSH_MA_NONE, SSH_CA_NONE};
  TSSHNewKeys nk = CreateSessionProtection(v.Hash, Hex(v.K), Hex(v.H), Hex(v.SessionID), none, none, 6, true);
  // With none, Seal appends nothing and encrypts nothing, so the output equals the input.
  EXPECT_EQ(Seal(*nk.ClientToServer, Packet16(1), 0), Packet16(1));
  EXPECT_EQ(nk.ServerToClient->MACLength(), 0u);
  // Even with none, the first block is still 8 bytes.
  EXPECT_EQ(nk.ServerToClient->FirstBlockSize(), 8);
}

TEST(KeyDerivation, CompressionStartsPerDirectionWhenDue) {
  const TDerivationVector& v = kVectors[0];
  const ByteArray K = Hex(v.K), H = Hex(v.H), sid = Hex(v.SessionID);
  const TSSHDirectionAlgorithms zlib{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_CA_ZLIB};
  const TSSHDirectionAlgorithms delayed{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_CA_ZLIB_OPENSSH};
  const TSSHDirectionAlgorithms plain{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_CA_NONE};

  // Plain zlib starts at once even when the last argument is false, and only in the direction that
  // chose it.
  TSSHNewKeys a = CreateSessionProtection(v.Hash, K, H, sid, zlib, plain, 6, false);
  EXPECT_TRUE(a.ClientToServer->CompressionActive());
  EXPECT_FALSE(a.ServerToClient->CompressionActive());

  // Before authentication the delayed method waits; at a later re-key the
  // new objects start with it at once, in each direction that uses it.
  TSSHNewKeys b = CreateSessionProtection(v.Hash, K, H, sid, plain, delayed, 6, false);
  // With the last argument false, as before authentication, the delayed method stays off.
  EXPECT_FALSE(b.ServerToClient->CompressionActive());
  // With the last argument true, the delayed method is active from the start in both directions
  // that use it.
  TSSHNewKeys c = CreateSessionProtection(v.Hash, K, H, sid, delayed, delayed, 6, true);
  EXPECT_TRUE(c.ClientToServer->CompressionActive());
  EXPECT_TRUE(c.ServerToClient->CompressionActive());
}

TEST(KeyDerivation, UnmakeableMacFailsActivation) {
  const TDerivationVector& v = kVectors[0];
  struct TNoRipemd : TKvCryptoProviderManager {
    bool IsHashSupported(TKvHashAlgorithm Alg) const override {
      // Every other algorithm defers to the base manager, so only the server-to-client
      // HMAC-RIPEMD160 fails and activation throws.
      return Alg != TKvHashAlgorithm::HMAC_RIPEMD160 && TKvCryptoProviderManager::IsHashSupported(Alg);
    }
  } manager;
  const TSSHDirectionAlgorithms ok{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_CA_NONE};
  const TSSHDirectionAlgorithms ripemd{SSH_EA_AES128_CTR, SSH_MA_HMAC_RIPEMD160, SSH_CA_NONE};
  EXPECT_THROW(CreateSessionProtection(v.Hash, Hex(v.K), Hex(v.H), Hex(v.SessionID), ok, ripemd, 6, false, &manager),
               EKvSSHProtectionError);
}

}  // namespace
