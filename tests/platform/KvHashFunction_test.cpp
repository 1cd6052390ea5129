// Hash and MAC objects: the plain digests, and the keyed objects reused per
// message the way the packet code uses them.
#include <gtest/gtest.h>

#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvSymmetric.h"
#include "tests/TestBytes.h"

namespace {

using H = TKvHashAlgorithm;

struct TDigestVector {
  H Alg;
  const char* Abc;  // digest of "abc"
  const char* Source;
};

// Digest of "abc" for each plain hash, fed in two pieces and one-shot.
TEST(HashFunction, PlainDigestsOfAbc) {
  const TDigestVector vectors[] = {
      {H::MD5, "900150983cd24fb0d6963f7d28e17f72", "RFC 1321"},
      {H::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "FIPS 180-2"},
      {H::SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", "FIPS 180-2"},
      {H::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "FIPS 180-2"},
      {H::SHA384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "FIPS 180-2"},
      {H::SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f",
       "FIPS 180-2"},
      {H::RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "RIPEMD-160 reference"},
  };
  for (const auto& v : vectors) {
    auto f = KvCreateHashFunction(nullptr, v.Alg);
    ASSERT_TRUE(f) << v.Source;
    EXPECT_FALSE(f->IsKeyed());
    EXPECT_EQ(f->HashSize(), KvHashSize(v.Alg));
    f->Update(BytesOf("a"));
    f->Update(BytesOf("bc"));
    EXPECT_EQ(ToHex(f->Finish()), v.Abc) << v.Source;
    // Finished objects start over.
    f->Update(BytesOf("abc"));
    EXPECT_EQ(ToHex(f->Finish()), v.Abc) << v.Source;
    EXPECT_EQ(ToHex(KvHash(v.Alg, BytesOf("abc"))), v.Abc) << v.Source;
  }
}

TEST(HashFunction, ResetDropsAMessageBegun) {
  auto f = KvCreateHashFunction(nullptr, H::SHA256);
  f->Update(BytesOf("garbage"));
  f->Reset();
  f->Update(BytesOf("abc"));
  EXPECT_EQ(ToHex(f->Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(KvHash(H::HMAC_SHA1, BytesOf("abc")), EKvCryptoError);
  EXPECT_THROW(f->SetKeyMaterial(TKvHMACKeyMaterial(BytesOf("k"))), EKvCryptoError);
}

// Per packet: sequence number then the packet, keyed once for the life of
// the keys. Every message must equal a fresh one-shot MAC.
TEST(HashFunction, KeyedMacsAreReusedWithoutRekeying) {
  for (H alg : {H::HMAC_MD5, H::HMAC_SHA1, H::HMAC_SHA256, H::HMAC_SHA512, H::HMAC_RIPEMD160}) {
    ByteArray key(alg == H::HMAC_SHA512 ? 64 : 20, 0x5a);
    auto mac = KvCreateHashFunction(nullptr, alg, TKvHMACKeyMaterial(key));
    ASSERT_TRUE(mac);
    for (uint32_t seq = 0; seq < 3; ++seq) {
      ByteArray packet = BytesOf("packet " + std::to_string(seq));
      ByteArray seqBytes = {0, 0, 0, static_cast<uint8_t>(seq)};
      if (seq == 1) {
        mac->Update(BytesOf("abandoned"));
        mac->Reset();
      }
      mac->Update(seqBytes);
      mac->Update(packet);
      ByteArray got = mac->Finish();
      ByteArray all = seqBytes;
      all.insert(all.end(), packet.begin(), packet.end());
      EXPECT_EQ(got, KvMAC(alg, key, all.data(), all.size())) << static_cast<int>(alg) << " seq " << seq;
    }
  }
}

TEST(HashFunction, UmacTakesTheNonceOfEachPacket) {
  // SSH feeds no sequence number to UMAC: it is the 8-byte nonce.
  ByteArray key(16, 0x33);
  auto mac = KvCreateHashFunction(nullptr, H::UMAC64, TKvHMACKeyMaterial(key));
  ASSERT_TRUE(mac);
  ByteArray packet = BytesOf("the same packet");
  ByteArray n1 = {0, 0, 0, 0, 0x80, 0, 0, 0}, n2 = {0, 0, 0, 0, 0x80, 0, 0, 1};
  mac->SetNonce(n1);
  mac->Update(packet);
  ByteArray t1 = mac->Finish();
  mac->SetNonce(n2);
  mac->Update(BytesOf("abandoned"));
  mac->Reset();  // back to the start of the message under n2
  mac->Update(packet);
  ByteArray t2 = mac->Finish();
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1, KvMAC(H::UMAC64, key, packet.data(), packet.size(), n1));
  EXPECT_EQ(t2, KvMAC(H::UMAC64, key, packet.data(), packet.size(), n2));
}

TEST(HashFunction, KeyChecksAndUnkeyedUse) {
  EXPECT_THROW(KvCreateHashFunction(nullptr, H::UMAC32, TKvHMACKeyMaterial(ByteArray(15, 1))), EKvCryptoError);
  EXPECT_THROW(KvCreateHashFunction(nullptr, H::Poly1305, TKvHMACKeyMaterial(ByteArray(16, 1))), EKvCryptoError);
  auto mac = KvCreateHashFunction(nullptr, H::HMAC_SHA1);
  ASSERT_TRUE(mac);
  EXPECT_THROW(mac->Update(BytesOf("x")), EKvCryptoError);
  auto umac = KvCreateHashFunction(nullptr, H::UMAC32, TKvHMACKeyMaterial(ByteArray(16, 1)));
  ByteArray longNonce(17, 0);
  EXPECT_THROW(umac->SetNonce(longNonce), EKvCryptoError);
  EXPECT_EQ(KvCreateHashFunction(nullptr, H::Unknown), nullptr);
}

}  // namespace
