// Exchange hashes against values computed apart (Python's hashlib over
// paramiko's Message encoding), with inputs chosen at the mpint edges: a
// secret with its top bit set, one with leading zero bytes, a server f with a
// superfluous zero byte; and the session identifier and request-size rules.
#include "ssh_client/KvSSHKexHash.h"

#include <gtest/gtest.h>

#include <string>

#include "ssh_client/KvSSHConstants.h"
#include "tests/TestBytes.h"

namespace {

// Concatenates Count copies of a two-digit hex byte and decodes them, so Rep("11", 3) gives the
// three bytes 11 11 11.
ByteArray Rep(const char* Byte, int Count) {
  std::string s;
  for (int i = 0; i < Count; ++i) s += Byte;
  return Hex(s);
}
// Builds fixed hash inputs shared by every vector: each KEXINIT payload starts with message number
// 0x14, then 16 bytes (0..15 for the client, 16..31 for the server) and its own label, so the two
// payloads differ.
TKvSSHKexHashInput Input() {
  TKvSSHKexHashInput in;
  in.ClientVersion = BytesOf("SSH-2.0-KvTest_1.0");
  in.ServerVersion = BytesOf("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3");
  in.ClientKexInit = {0x14};
  in.ServerKexInit = {0x14};
  for (int i = 0; i < 16; ++i) in.ClientKexInit.push_back(uint8_t(i));
  for (int i = 16; i < 32; ++i) in.ServerKexInit.push_back(uint8_t(i));
  ByteArray c = BytesOf("client-kexinit"), s = BytesOf("server-kexinit");
  in.ClientKexInit.insert(in.ClientKexInit.end(), c.begin(), c.end());
  in.ServerKexInit.insert(in.ServerKexInit.end(), s.begin(), s.end());
  // The host-key blob is the length-prefixed name "ssh-rsa" followed by two short length-prefixed
  // values.
  in.HostKeyBlob = Cat({Hex("00000007"), BytesOf("ssh-rsa"), Hex("000000012300000002"), Hex("00c5")});
  return in;
}

}  // namespace

TEST(KvSSHKexHash, MatchesAnIndependentComputationAtTheMPIntEdges) {
  TKvSSHKexHashInput in = Input();
  // e has 128 bytes whose top byte 0x7f has its top bit clear, so its mpint form needs no zero
  // byte added.
  ByteArray e = Cat({Hex("7f"), Rep("11", 127)});
  ByteArray f = Cat({Hex("00"), Rep("12", 128)});  // sent with a superfluous zero byte
  // K with its top bit set (gains a zero byte), then with two leading zero
  // bytes in its fixed-length form (loses them).
  EXPECT_EQ(ToHex(SSHExchangeHashDH(TKvHashAlgorithm::SHA1, in, e, f, Cat({Hex("80"), Rep("22", 127)}))),
            "4dbac6ec303eb830026bd0df68bd29a6324a05dc");
  EXPECT_EQ(ToHex(SSHExchangeHashDH(TKvHashAlgorithm::SHA1, in, e, f, Cat({Hex("0000"), Rep("5a", 126)}))),
            "120a96552bf9f683cbabf54f10bb9ed3bf1ba2f3");

  TKvSSHDHGexRequest req{1024, 2048, 8192};
  // Group exchange under SHA-256: p starts with 0xff, so as an mpint it gains a zero byte; e comes
  // with the zero byte its 0xc3 top byte requires; K is 256 bytes led by a zero and then 0x81.
  EXPECT_EQ(ToHex(SSHExchangeHashDHGex(TKvHashAlgorithm::SHA256, in, req, Cat({Rep("ff", 255), Hex("c7")}), {2},
                                       Cat({Hex("00c3"), Rep("33", 200)}), Rep("44", 256),
                                       Cat({Hex("0081"), Rep("55", 254)}))),
            "52d66ddaabe99c4a9199ae56005f448f0158f92e09f1f30a9c302be433a4ed88");

  // nistp384 sizes: uncompressed points of 04 plus two 48-byte coordinates, and a 48-byte K led by
  // one zero byte before a top-bit-set byte.
  EXPECT_EQ(ToHex(SSHExchangeHashECDH(TKvHashAlgorithm::SHA384, in, Cat({Hex("04"), Rep("66", 48), Rep("77", 48)}),
                                      Cat({Hex("04"), Rep("88", 48), Rep("99", 48)}),
                                      Cat({Hex("009f"), Rep("aa", 46)}))),
            "40beef3a5a8ef19682ce3d5e6a7270c02769e6905ea7b2c806339594727a353999ccf95ccdceb0d07529bcd2453b18f2");
  // nistp521 sizes: 66-byte coordinates and a 66-byte K with two leading zero bytes.
  EXPECT_EQ(ToHex(SSHExchangeHashECDH(TKvHashAlgorithm::SHA512, in, Cat({Hex("04"), Rep("01", 66), Rep("02", 66)}),
                                      Cat({Hex("04"), Rep("03", 66), Rep("04", 66)}),
                                      Cat({Hex("0000"), Rep("7b", 64)}))),
            "628b3eb4ac890a3368b1f63d50c86cf81a5fdb97fc5e0a1136109357550c26b0"
            "06561cc54ad0c04b86b1276d71cf4b966ac50fa57ce34adfe2d2e3aa8b4dbfea");

  // Curve25519 takes no hash argument; its 32-byte keys and a K whose first byte 0xff has the top
  // bit set.
  EXPECT_EQ(ToHex(SSHExchangeHashCurve25519(in, Rep("ab", 32), Rep("cd", 32), Cat({Hex("ff"), Rep("ee", 31)}))),
            "0d7ea41d6b5389ba5241cd6a57406850efc8b30c8d1b4a10e677c63ba9754eab");
}

TEST(KvSSHKexHash, SharedSecretEncodingAndUnavailableHash) {
  // Leading zeros are dropped and one zero is put back when the top bit is set: 00000080ff becomes
  // 80ff, then 0080ff with length 3.
  EXPECT_EQ(SSHEncodeSharedSecret(Hex("00000080ff")), Hex("000000030080ff"));
  EXPECT_EQ(SSHEncodeSharedSecret(Hex("007f")), Hex("000000017f"));
  // An empty secret encodes as a zero length with no bytes.
  EXPECT_EQ(SSHEncodeSharedSecret({}), Hex("00000000"));

  TKvSSHKexHashInput in = Input();
  const ByteArray k{4};
  // A hash the exchange cannot use yields an empty result instead of a digest.
  EXPECT_TRUE(SSHExchangeHashDH(TKvHashAlgorithm::Unknown, in, {2}, {3}, k).empty());
  EXPECT_TRUE(SSHExchangeHashDH(TKvHashAlgorithm::HMAC_SHA1, in, {2}, {3}, k).empty());
  // A provider that refuses SHA-256 only; the Curve25519 hash, which needs SHA-256, comes back
  // empty while the SHA-1 DH hash through the same provider still gives 20 bytes.
  struct TNoSHA256 : TKvCryptoProviderManager {
    bool IsHashSupported(TKvHashAlgorithm A) const override { return A != TKvHashAlgorithm::SHA256; }
  } noSha256;
  EXPECT_TRUE(SSHExchangeHashCurve25519(in, {1}, {2}, ByteArray{3}, &noSha256).empty());
  EXPECT_EQ(SSHExchangeHashDH(TKvHashAlgorithm::SHA1, in, {2}, {3}, k, &noSha256).size(), 20u);
}

TEST(KvSSHKexHash, SessionIdentifierIsTheFirstHashOnly) {
  ByteArray id;
  ByteArray h1(20, 1), h2(32, 2);
  // An empty hash is refused and leaves the identifier unset, so the next call still counts as the
  // first.
  EXPECT_FALSE(SSHSetSessionIdentifier(id, {}));
  EXPECT_TRUE(SSHSetSessionIdentifier(id, h1));
  // A re-key, even with a hash of another length, leaves it.
  EXPECT_FALSE(SSHSetSessionIdentifier(id, h2));
  EXPECT_EQ(id, h1);
}

// Each row lists both ciphers, both MACs and the expected preferred size; the third row shows that
// one direction with HMAC-SHA2-512 raises the size to 2048 even though the other uses HMAC-SHA1.
TEST(KvSSHKexHash, GroupExchangeRequestSize) {
  struct {
    int C1, C2, M1, M2;
    uint32_t N;
  } const cases[] = {
      {SSH_EA_AES128_CTR, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, SSH_MA_HMAC_SHA1, 1024},
      {SSH_EA_AES256_CTR, SSH_EA_AES256_CTR, SSH_MA_HMAC_SHA2_256, SSH_MA_HMAC_SHA2_256, 1024},
      {SSH_EA_AES128_CTR, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_512, SSH_MA_HMAC_SHA1, 2048},
      {SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_EA_AES128_CTR, SSH_MA_CHACHA20_POLY1305, SSH_MA_HMAC_SHA1, 2048},
  };
  for (const auto& c : cases) EXPECT_EQ(SSHDHGexPreferredBits(c.C1, c.C2, c.M1, c.M2), c.N);
}
