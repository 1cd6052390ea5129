// The RSA key exchange's pieces: the transient key the client accepts, the
// secret's size and encryption, the exchange hash and the bounds of the
// messages and signatures.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvRSAOAEP.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHRSAKexMessages.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestBytes.h"

namespace {

// One key per size for the whole file: generation is the slow part.
const TKvRSAKeyMaterial& Key(int Bits) {
  // Keys are cached per bit size in a function-local static map, so each size is generated only on
  // its first request. References stay valid because a growing map never moves the objects its
  // unique_ptrs own.
  static std::map<int, std::unique_ptr<TKvRSAKeyMaterial>> keys;
  auto& k = keys[Bits];
  if (!k) {
    k = std::make_unique<TKvRSAKeyMaterial>();
    k->Generate(Bits);
  }
  return *k;
}

// An SSH public-key blob is made of the name as a string, then e and n as mpints. Name lets a test
// put a wrong type name on a real RSA key.
ByteArray Blob(const TKvRSAKeyMaterial& K, const std::string& Name = "ssh-rsa") {
  ByteArray n, e;
  K.GetPublic(n, e);
  return Cat({WriteString(BytesOf(Name)), WriteMPInt(e), WriteMPInt(n)});
}

// The message number comes first, then the fields joined in order. For example, Msg(31,
// {WriteString(x)}) is byte 31 followed by the length-prefixed x.
ByteArray Msg(uint8_t Number, std::initializer_list<ByteArray> Fields) {
  ByteArray m{Number};
  for (const auto& f : Fields) m.insert(m.end(), f.begin(), f.end());
  return m;
}

}  // namespace

TEST(RSAKex, ParametersAndSecretSizeFollowTheExchange) {
  TKvKexRSAParams p;
  ASSERT_TRUE(SSHKexRSAParams(SSH_KEX_RSA1024_SHA1, p));
  EXPECT_EQ(p.MinModulusBits, 1024);
  EXPECT_EQ(p.Hash, TKvHashAlgorithm::SHA1);
  EXPECT_EQ(p.HashBits, 160);
  ASSERT_TRUE(SSHKexRSAParams(SSH_KEX_RSA2048_SHA256, p));
  EXPECT_EQ(p.MinModulusBits, 2048);
  EXPECT_EQ(p.Hash, TKvHashAlgorithm::SHA256);
  EXPECT_FALSE(SSHKexRSAParams(SSH_KEX_DH_GROUP14_SHA1, p));

  // The values fit modulus bytes minus twice the hash bytes minus 8. For 1024 bits with SHA-1 that
  // is 128 − 40 − 8 = 80. When the result is not positive, as for 512 bits with a 256-bit hash (64
  // − 64 − 8), the size is 0.
  EXPECT_EQ(SSHKexRSASecretBytes(1024, 160), 80u);
  EXPECT_EQ(SSHKexRSASecretBytes(2048, 256), 184u);
  EXPECT_EQ(SSHKexRSASecretBytes(3072, 160), 336u);
  EXPECT_EQ(SSHKexRSASecretBytes(512, 256), 0u);
  EXPECT_EQ(SSHKexRSASecretBytes(0, 160), 0u);
}

TEST(RSAKex, TransientKeyMustBeAnRSABlobOfTheMinimumSize) {
  TKvRSAKeyMaterial k;
  EXPECT_TRUE(SSHLoadTransientRSAKey(Blob(Key(1024)), 1024, k));
  EXPECT_EQ(k.Bits(), 1024);
  // A key smaller than the minimum is refused and leaves k invalid. A key larger than the minimum,
  // as with 2048 bits against 1024, is accepted.
  EXPECT_FALSE(SSHLoadTransientRSAKey(Blob(Key(1023)), 1024, k));
  EXPECT_FALSE(k.Valid());
  EXPECT_FALSE(SSHLoadTransientRSAKey(Blob(Key(1024)), 2048, k));
  EXPECT_TRUE(SSHLoadTransientRSAKey(Blob(Key(2048)), 1024, k));
  EXPECT_FALSE(SSHLoadTransientRSAKey(Blob(Key(1024), "ssh-dss"), 1024, k));

  ByteArray n, e;
  Key(1024).GetPublic(n, e);
  // WriteString leaves out the zero byte that the mpint form adds before a set top bit, so n reads
  // as a negative number and must be refused.
  ByteArray negative = Cat({WriteString(BytesOf("ssh-rsa")), WriteMPInt(e), WriteString(n)});  // no zero byte
  EXPECT_FALSE(SSHLoadTransientRSAKey(negative, 1024, k));
  ByteArray whole = Blob(Key(1024));
  // A blob that is one byte short and an empty blob are both refused.
  EXPECT_FALSE(SSHLoadTransientRSAKey(ByteArray(whole.begin(), whole.end() - 1), 1024, k));
  EXPECT_FALSE(SSHLoadTransientRSAKey({}, 1024, k));
}

// The server's side of the secret: decrypt, read the mpint, compare.
TEST(RSAKex, SecretIsTheMPIntOfKUnderOAEPWithTheExchangeHash) {
  for (int kex : {SSH_KEX_RSA1024_SHA1, SSH_KEX_RSA2048_SHA256}) {
    TKvKexRSAParams p;
    ASSERT_TRUE(SSHKexRSAParams(kex, p));
    const TKvRSAKeyMaterial& priv = Key(p.MinModulusBits);
    TKvRSAKeyMaterial pub;
    ASSERT_TRUE(SSHLoadTransientRSAKey(Blob(priv), p.MinModulusBits, pub));
    TKvKexRSASecret s;
    ASSERT_TRUE(SSHMakeKexRSASecret(pub, p, s));
    EXPECT_LE(s.K.size(), SSHKexRSASecretBytes(p.MinModulusBits, p.HashBits));
    EXPECT_GE(s.K.size(), SSHKexRSASecretBytes(p.MinModulusBits, p.HashBits) - 4);  // a zero byte or a few in front
    // MPIntK is K in SSH mpint form, and these are exactly the bytes that get encrypted.
    EXPECT_EQ(s.MPIntK, WriteMPInt(s.K.data(), s.K.size()));

    ByteArray plain;
    // The private key of the same size, with the exchange's hash, must give back MPIntK, and
    // reading that as an mpint must give K.
    ASSERT_TRUE(KvRSADecryptOAEP(priv, p.Hash, s.Encrypted, plain)) << kex;
    EXPECT_EQ(plain, s.MPIntK);
    TKvSSHReader r(plain);
    EXPECT_EQ(r.MPInt(), s.K);
    TKvHashAlgorithm other = p.Hash == TKvHashAlgorithm::SHA1 ? TKvHashAlgorithm::SHA256 : TKvHashAlgorithm::SHA1;
    // Decrypting with the other hash must fail, which shows the secret is bound to the exchange's
    // hash.
    EXPECT_FALSE(KvRSADecryptOAEP(priv, other, s.Encrypted, plain));

    // The secret message is number 31, with the ciphertext as its only string.
    EXPECT_EQ(SSHWriteKexRSASecret(s.Encrypted), Msg(31, {WriteString(s.Encrypted)}));
  }
}

TEST(RSAKex, NoSecretFitsAKeyTooSmallForTheHash) {
  TKvKexRSAParams p;
  SSHKexRSAParams(SSH_KEX_RSA2048_SHA256, p);
  TKvKexRSASecret s;
  // A 512-bit key cannot hold a secret for 2048-bit SHA-256, and empty key material fails too.
  // After these failures Encrypted is left empty.
  EXPECT_FALSE(SSHMakeKexRSASecret(Key(512), p, s));
  EXPECT_FALSE(SSHMakeKexRSASecret(TKvRSAKeyMaterial(), p, s));
  EXPECT_TRUE(s.Encrypted.empty());

  ByteArray out;
  // For 1024 bits with SHA-1 the OAEP limit is 128 − 2·20 − 2 = 86 bytes, so 87 bytes fail and 86
  // succeed.
  EXPECT_EQ(KvRSAOAEPMaxMessage(1024, TKvHashAlgorithm::SHA1), 86u);
  EXPECT_FALSE(KvRSAEncryptOAEP(Key(1024), TKvHashAlgorithm::SHA1, ByteArray(87, 1), out));
  EXPECT_TRUE(KvRSAEncryptOAEP(Key(1024), TKvHashAlgorithm::SHA1, ByteArray(86, 1), out));
  TKvRSAKeyMaterial pub;
  ASSERT_TRUE(SSHLoadTransientRSAKey(Blob(Key(1024)), 1024, pub));
  ByteArray plain;
  // pub was loaded from a public blob only, so it cannot decrypt.
  EXPECT_FALSE(KvRSADecryptOAEP(pub, TKvHashAlgorithm::SHA1, out, plain));  // no secret part
}

TEST(RSAKex, ExchangeHashCoversTheTransientKeyTheSecretAndK) {
  TKvSSHKexHashInput in{BytesOf("SSH-2.0-c"), BytesOf("SSH-2.0-s"), Hex("14 01"), Hex("14 02"), BytesOf("K_S")};
  ByteArray kt = BytesOf("K_T"), enc = BytesOf("encrypted"), k = Hex("00 80 01");
  // The hash input is the five fields, then K_T and the encrypted secret as strings, then K as an
  // mpint. K = 00 80 01 becomes 00 00 00 03 00 80 01: its length is 3, and the zero byte stays
  // because 0x80 has its top bit set.
  ByteArray expected = KvHash(TKvHashAlgorithm::SHA256,
                              Cat({WriteString(in.ClientVersion), WriteString(in.ServerVersion),
                                   WriteString(in.ClientKexInit), WriteString(in.ServerKexInit),
                                   WriteString(in.HostKeyBlob), WriteString(kt), WriteString(enc),
                                   Hex("00 00 00 03 00 80 01")}));
  EXPECT_EQ(SSHExchangeHashRSA(TKvHashAlgorithm::SHA256, in, kt, enc, k), expected);
  // With SHA-1 the result is 20 bytes.
  EXPECT_EQ(SSHExchangeHashRSA(TKvHashAlgorithm::SHA1, in, kt, enc, k).size(), 20u);
}

TEST(RSAKex, MessagesAndSignaturesAreReadWithinTheirBounds) {
  ByteArray pk = Msg(30, {WriteString(BytesOf("K_S")), WriteString(BytesOf("K_T"))});
  // Message 30 carries the host key and then the transient key, each as a string.
  TKvKexRSAPubKey m = SSHReadKexRSAPubKey(pk.data(), pk.size());
  EXPECT_EQ(m.HostKey, BytesOf("K_S"));
  EXPECT_EQ(m.TransientKey, BytesOf("K_T"));
  ByteArray sig = Cat({WriteString(BytesOf("ssh-dss")), WriteString(ByteArray(40, 7))});
  ByteArray done = Msg(32, {WriteString(sig)});
  EXPECT_EQ(SSHReadKexRSADone(done.data(), done.size()), sig);
  ByteArray name, bytes, r, s;
  SSHReadSignatureBlob(sig, name, bytes);
  EXPECT_EQ(name, BytesOf("ssh-dss"));
  // A 40-byte DSS signature splits into r and s of 20 bytes each.
  SSHSplitDSSSignature(bytes, r, s);
  EXPECT_EQ(r, ByteArray(20, 7));
  EXPECT_EQ(s, ByteArray(20, 7));

  // Any other length throws, whether shorter (0, 20, 39) or longer (41, 55).
  for (size_t n : {0, 20, 39, 41, 55})
    EXPECT_THROW(SSHSplitDSSSignature(ByteArray(n, 7), r, s), EKvSSHError) << n;
  // A blob that holds the name but no signature string throws.
  EXPECT_THROW(SSHReadSignatureBlob(WriteString(BytesOf("ssh-dss")), name, bytes), EKvSSHError);
  // The second string claims 4 bytes, but only 1 byte follows.
  ByteArray shortPk = Msg(30, {WriteString(BytesOf("K_S")), Hex("00 00 00 04 01")});
  EXPECT_THROW(SSHReadKexRSAPubKey(shortPk.data(), shortPk.size()), EKvSSHError);
  EXPECT_THROW(SSHReadKexRSADone(pk.data(), pk.size()), EKvSSHError);  // another message
  // A length of zero throws even though valid bytes lie behind the pointer.
  EXPECT_THROW(SSHReadKexRSADone(done.data(), 0), EKvSSHError);
}
