// Key agreement: published vectors (RFC 7748 X25519, RFC 5903 ECDH), both
// fixed DH primes against OpenSSL's own copies of the published groups, two
// parties agreeing on every available curve (the cofactor rule checked by an
// independent scalar multiplication), and the refusals of bad peer values
// and bad groups.
#include "platform/crypto/KvKeyAgreement.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvSymmetric.h"
#include "tests/Weierstrass25519Vectors.h"

namespace {

ByteArray BNBytes(const BIGNUM* b) {
  ByteArray r(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, r.data());
  return r;
}

// A manager that says no to one public-key algorithm.
class TWithout : public TKvCryptoProviderManager {
 public:
  explicit TWithout(TKvPublicKeyAlgorithm A) : FOff(A) {}
  bool IsPublicKeySupported(TKvPublicKeyAlgorithm Alg) const override {
    return Alg != FOff && TKvCryptoProviderManager::IsPublicKeySupported(Alg);
  }

 private:
  TKvPublicKeyAlgorithm FOff;
};

}  // namespace

// --- X25519 ----------------------------------------------------------------------

TEST(KvX25519, Rfc7748Vectors) {
  struct {
    const char *Scalar, *U, *Out;
  } const vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // u with its top bit set: the bit is ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& v : vectors) {
    TKvX25519KeyAgreement a;
    ASSERT_TRUE(a.SetPrivateKey(Hex(v.Scalar)));
    TKvSecretBytes k;
    ASSERT_TRUE(a.ComputeSharedSecret(Hex(v.U), k));
    EXPECT_EQ(ToHex(k), v.Out);
  }

  // The iterated function: k, u := X25519(k, u), k.
  ByteArray k = Hex("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
  for (int i = 1; i <= 1000; ++i) {
    TKvX25519KeyAgreement a;
    ASSERT_TRUE(a.SetPrivateKey(k));
    TKvSecretBytes r;
    ASSERT_TRUE(a.ComputeSharedSecret(u, r));
    u = k;
    k.assign(r.begin(), r.end());
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(KvX25519, Rfc7748DiffieHellman) {
  TKvX25519KeyAgreement alice, bob;
  ASSERT_TRUE(alice.SetPrivateKey(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  ASSERT_TRUE(bob.SetPrivateKey(Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  EXPECT_EQ(ToHex(alice.PublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob.PublicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  TKvSecretBytes ka, kb;
  ASSERT_TRUE(alice.ComputeSharedSecret(bob.PublicKey(), ka));
  ASSERT_TRUE(bob.ComputeSharedSecret(alice.PublicKey(), kb));
  EXPECT_EQ(ToHex(ka), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ka, kb);
}

TEST(KvX25519, GeneratedPartiesAgreeAndBadPeerValuesAreRefused) {
  TKvX25519KeyAgreement a, b;
  a.GenerateKey();
  b.GenerateKey();
  ASSERT_EQ(a.PublicKey().size(), 32u);
  TKvSecretBytes ka, kb;
  ASSERT_TRUE(a.ComputeSharedSecret(b.PublicKey(), ka));
  ASSERT_TRUE(b.ComputeSharedSecret(a.PublicKey(), kb));
  EXPECT_EQ(ka, kb);

  // Low-order points give the all-zero secret; wrong sizes are no key.
  ByteArray zero(32, 0), one(32, 0);
  one[0] = 1;
  ByteArray order8 = Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  for (const ByteArray& bad : {zero, one, order8, ByteArray(31, 9), ByteArray(33, 9), ByteArray{}}) {
    TKvSecretBytes k{1, 2, 3};
    EXPECT_FALSE(a.ComputeSharedSecret(bad, k)) << ToHex(bad);
    EXPECT_TRUE(k.empty());
  }
  TKvX25519KeyAgreement none;
  TKvSecretBytes k;
  EXPECT_FALSE(none.ComputeSharedSecret(b.PublicKey(), k));
  EXPECT_FALSE(none.SetPrivateKey(ByteArray(31, 1)));

  TWithout noX25519(TKvPublicKeyAlgorithm::X25519);
  TKvX25519KeyAgreement off(&noX25519);
  EXPECT_THROW(off.GenerateKey(), EKvCryptoError);
}

// --- ECDH ------------------------------------------------------------------------

TEST(KvECDH, Rfc5903Vectors) {
  struct {
    TKvCurve Curve;
    const char *I, *R, *GRX, *GRY, *Z;
  } const vectors[] = {
      {TKvCurve::NistP256, "C88F01F5 10D9AC3F 70A292DA A2316DE5 44E9AAB8 AFE84049 C62A9C57 862D1433",
       "C6EF9C5D 78AE012A 011164AC B397CE20 88685D8F 06BF9BE0 B283AB46 476BEE53",
       "D12DFB52 89C8D4F8 1208B702 70398C34 2296970A 0BCCB74C 736FC755 4494BF63",
       "56FBF3CA 366CC23E 8157854C 13C58D6A AC23F046 ADA30F83 53E74F33 039872AB",
       "D6840F6B 42F6EDAF D13116E0 E1256520 2FEF8E9E CE7DCE03 812464D0 4B9442DE"},
      {TKvCurve::NistP384,
       "099F3C70 34D4A2C6 99884D73 A375A67F 7624EF7C 6B3C0F16 0647B674 14DCE655 E35B5380 41E649EE 3FAEF896 783AB194",
       "41CB0779 B4BDB85D 47846725 FBEC3C94 30FAB46C C8DC5060 855CC9BD A0AA2942 E0308312 916B8ED2 960E4BD5 5A7448FC",
       "E558DBEF 53EECDE3 D3FCCFC1 AEA08A89 A987475D 12FD950D 83CFA417 32BC509D 0D1AC43A 0336DEF9 6FDA41D0 774A3571",
       "DCFBEC7A ACF31964 72169E83 8430367F 66EEBE3C 6E70C416 DD5F0C68 759DD1FF F83FA401 42209DFF 5EAAD96D B9E6386C",
       "11187331 C279962D 93D60424 3FD592CB 9D0A926F 422E4718 7521287E 7156C5C4 D6031355 69B9E9D0 9CF5D4A2 70F59746"},
      {TKvCurve::NistP521,
       "0037ADE9 319A89F4 DABDB3EF 411AACCC A5123C61 ACAB57B5 393DCE47 608172A0 95AA85A3 0FE1C295 2C6771D9 37BA9777 "
       "F5957B26 39BAB072 462F68C2 7A57382D 4A52",
       "0145BA99 A847AF43 793FDD0E 872E7CDF A16BE30F DC780F97 BCCC3F07 8380201E 9C677D60 0B343757 A3BDBF2A 3163E4C2 "
       "F869CCA7 458AA4A4 EFFC311F 5CB15168 5EB9",
       "00D0B397 5AC4B799 F5BEA16D 5E13E9AF 971D5E9B 984C9F39 728B5E57 39735A21 9B97C356 436ADC6E 95BB0352 F6BE64A6 "
       "C2912D4E F2D0433C ED2B6171 640012D9 460F",
       "015C6822 6383956E 3BD066E7 97B623C2 7CE0EAC2 F551A10C 2C724D98 52077B87 220B6536 C5C408A1 D2AEBB8E 86D678AE "
       "49CB5709 1F473229 6579AB44 FCD17F0F C56A",
       "01144C7D 79AE6956 BC8EDB8E 7C787C45 21CB086F A64407F9 7894E5E6 B2D79B04 D1427E73 CA4BAA24 0A347868 59810C06 "
       "B3C715A3 A8CC3151 F2BEE417 996D19F3 DDEA"},
  };
  for (const auto& v : vectors) {
    TKvECDHKeyAgreement i, r;
    ASSERT_TRUE(i.SetCurve(v.Curve));
    ASSERT_TRUE(r.SetCurve(v.Curve));
    ASSERT_TRUE(i.SetPrivateKey(Hex(v.I)));
    ASSERT_TRUE(r.SetPrivateKey(Hex(v.R)));
    ByteArray q{4};
    for (const char* c : {v.GRX, v.GRY}) {
      ByteArray b = Hex(c);
      q.insert(q.end(), b.begin(), b.end());
    }
    EXPECT_EQ(r.PublicPoint(), q);
    TKvSecretBytes ki, kr;
    ASSERT_TRUE(i.ComputeSharedSecret(r.PublicPoint(), ki));
    ASSERT_TRUE(r.ComputeSharedSecret(i.PublicPoint(), kr));
    EXPECT_EQ(ki, Hex(v.Z));
    EXPECT_EQ(kr, ki);
  }
}

// Every curve of the table that OpenSSL has, the binary ones included: two
// parties agree, K has the field size, and K is the X of (h * dA * dB) * G,
// computed apart from the ECDH code.
TEST(KvECDH, EveryAvailableCurveAgreesWithTheCofactorRule) {
  struct {
    TKvCurve Curve;
    int Nid;
  } const curves[] = {
      {TKvCurve::NistP256, NID_X9_62_prime256v1}, {TKvCurve::NistP384, NID_secp384r1},
      {TKvCurve::NistP521, NID_secp521r1},        {TKvCurve::NistK163, NID_sect163k1},
      {TKvCurve::NistP192, NID_X9_62_prime192v1}, {TKvCurve::NistP224, NID_secp224r1},
      {TKvCurve::NistK233, NID_sect233k1},        {TKvCurve::NistB233, NID_sect233r1},
      {TKvCurve::NistK283, NID_sect283k1},        {TKvCurve::NistK409, NID_sect409k1},
      {TKvCurve::NistB409, NID_sect409r1},        {TKvCurve::NistK571, NID_sect571k1},
  };
  int tested = 0;
  for (const auto& c : curves) {
    SCOPED_TRACE(int(c.Curve));
    if (!TKvCryptoProviderManager::Default().IsCurveSupported(c.Curve)) continue;
    EC_GROUP* g = EC_GROUP_new_by_curve_name(c.Nid);
    ASSERT_NE(g, nullptr);
    TKvBigInt n = TKvBigInt::FromBytes(BNBytes(EC_GROUP_get0_order(g)));
    TKvBigInt h = TKvBigInt::FromBytes(BNBytes(EC_GROUP_get0_cofactor(g)));
    int fieldBytes = (EC_GROUP_get_degree(g) + 7) / 8;
    EC_GROUP_free(g);

    TKvECDHKeyAgreement a, b;
    ASSERT_TRUE(a.SetCurve(c.Curve));
    ASSERT_TRUE(b.SetCurve(c.Curve));
    EXPECT_EQ(a.FieldBytes(), fieldBytes);
    a.GenerateKey();
    b.GenerateKey();
    ASSERT_EQ(a.PublicPoint().size(), size_t(1 + 2 * fieldBytes));
    EXPECT_EQ(a.PublicPoint()[0], 4);
    TKvSecretBytes ka, kb;
    ASSERT_TRUE(a.ComputeSharedSecret(b.PublicPoint(), ka));
    ASSERT_TRUE(b.ComputeSharedSecret(a.PublicPoint(), kb));
    EXPECT_EQ(ka, kb);
    ASSERT_EQ(ka.size(), size_t(fieldBytes));

    // Parties with known scalars: their secret is the X of the product point.
    TKvSecretBytes sa, sb;
    TKvECDHKeyAgreement a2, b2;
    ASSERT_TRUE(a2.SetCurve(c.Curve));
    ASSERT_TRUE(b2.SetCurve(c.Curve));
    TKvECKeyMaterial gen;
    ASSERT_TRUE(gen.SetCurve(c.Curve));
    gen.Generate();
    ASSERT_TRUE(gen.GetPrivate(sa));
    gen.Generate();
    ASSERT_TRUE(gen.GetPrivate(sb));
    const ByteArray da(sa.begin(), sa.end()), db(sb.begin(), sb.end());
    ASSERT_TRUE(a2.SetPrivateKey(da));
    ASSERT_TRUE(b2.SetPrivateKey(db));
    TKvSecretBytes k2;
    ASSERT_TRUE(a2.ComputeSharedSecret(b2.PublicPoint(), k2));
    TKvBigInt prod = h.ModMul(TKvBigInt::FromBytes(da), n).ModMul(TKvBigInt::FromBytes(db), n);
    TKvECKeyMaterial shared;
    ASSERT_TRUE(shared.SetCurve(c.Curve));
    ASSERT_TRUE(shared.SetPrivate(prod.ToBytes()));
    ByteArray x, y;
    ASSERT_TRUE(shared.GetPublicPoint(x, y));
    EXPECT_EQ(k2, x);
    ++tested;
  }
  // The three prime curves every peer has must be among them.
  EXPECT_GE(tested, 3);
}

TEST(KvECDH, PeerPointsThatAreNoPointOfTheCurveAreRefused) {
  TKvECDHKeyAgreement a, b, other;
  ASSERT_TRUE(a.SetCurve(TKvCurve::NistP256));
  ASSERT_TRUE(b.SetCurve(TKvCurve::NistP256));
  ASSERT_TRUE(other.SetCurve(TKvCurve::NistP384));
  a.GenerateKey();
  b.GenerateKey();
  other.GenerateKey();
  const ByteArray& q = b.PublicPoint();

  ByteArray offCurve = q;
  offCurve.back() ^= 1;
  ByteArray compressed(q.begin(), q.begin() + 33);
  compressed[0] = 2 + (q.back() & 1);
  ByteArray wrongPrefix = q;
  wrongPrefix[0] = 6;
  ByteArray extraByte = q;
  extraByte.push_back(0);
  ByteArray shortY(q.begin(), q.end() - 1);
  ByteArray zeros(q.size(), 0);
  zeros[0] = 4;
  struct {
    const char* Name;
    ByteArray Point;
  } const bad[] = {
      {"off the curve", offCurve},   {"compressed", compressed}, {"prefix 6", wrongPrefix},
      {"trailing byte", extraByte},  {"short", shortY},          {"(0, 0)", zeros},
      {"infinity", ByteArray{0}},    {"empty", ByteArray{}},     {"other curve", other.PublicPoint()},
  };
  for (const auto& c : bad) {
    TKvSecretBytes k{1};
    EXPECT_FALSE(a.ComputeSharedSecret(c.Point, k)) << c.Name;
    EXPECT_TRUE(k.empty()) << c.Name;
  }
  TKvSecretBytes k;
  EXPECT_TRUE(a.ComputeSharedSecret(q, k));

  // No key yet, a curve outside the table, ECDH switched off.
  TKvECDHKeyAgreement fresh;
  EXPECT_FALSE(fresh.ComputeSharedSecret(q, k));
  EXPECT_THROW(fresh.GenerateKey(), EKvCryptoError);
  EXPECT_FALSE(fresh.SetCurve(TKvCurve(int(TKvCurve::Curve25519) + 1)));
  TWithout noECDH(TKvPublicKeyAlgorithm::ECDH);
  TKvECDHKeyAgreement off(&noECDH);
  EXPECT_FALSE(off.SetCurve(TKvCurve::NistP256));
}

// --- finite-field DH -------------------------------------------------------------

TEST(KvDH, FixedPrimesAreThePublishedGroups) {
  BIGNUM* p1 = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* p14 = BN_get_rfc3526_prime_2048(nullptr);
  EXPECT_EQ(KvDHGroup1Prime(), BNBytes(p1));
  EXPECT_EQ(KvDHGroup14Prime(), BNBytes(p14));
  BN_free(p1);
  BN_free(p14);
  EXPECT_EQ(KvDHGroup1Prime().size(), 128u);
  EXPECT_EQ(KvDHGroup14Prime().size(), 256u);
  // Both are safe primes.
  for (const ByteArray* p : {&KvDHGroup1Prime(), &KvDHGroup14Prime()}) {
    BIGNUM* b = BN_bin2bn(p->data(), int(p->size()), nullptr);
    EXPECT_EQ(BN_check_prime(b, nullptr, nullptr), 1);
    BN_rshift1(b, b);
    EXPECT_EQ(BN_check_prime(b, nullptr, nullptr), 1);
    BN_free(b);
  }

  TKvDHKeyAgreement dh;
  ASSERT_TRUE(dh.SetFixedGroup(14));
  EXPECT_EQ(dh.Prime(), KvDHGroup14Prime());
  EXPECT_EQ(dh.Generator(), ByteArray{2});
  EXPECT_FALSE(dh.SetFixedGroup(2));
  EXPECT_FALSE(dh.HasGroup());
}

TEST(KvDH, ExponentSizeFollowsTheHashAndThePrime) {
  EXPECT_EQ(KvDHExponentBits(1024, 20), 320);   // group1, SHA-1
  EXPECT_EQ(KvDHExponentBits(2048, 20), 512);   // group14, SHA-1
  EXPECT_EQ(KvDHExponentBits(2048, 32), 512);   // group exchange, SHA-256
  EXPECT_EQ(KvDHExponentBits(4096, 64), 1024);
  EXPECT_EQ(KvDHExponentBits(8192, 32), 2048);
  EXPECT_EQ(KvDHExponentBits(256, 64), 255);    // never the prime's size

  TKvDHKeyAgreement dh;
  ASSERT_TRUE(dh.SetFixedGroup(1));
  dh.GenerateKey(KvDHExponentBits(dh.PrimeBits(), 20));
  EXPECT_EQ(dh.PrivateValueSize(), 40u);
  EXPECT_THROW(dh.GenerateKey(1024), EKvCryptoError);
  EXPECT_THROW(dh.GenerateKey(1), EKvCryptoError);
  TKvDHKeyAgreement none;
  EXPECT_THROW(none.GenerateKey(256), EKvCryptoError);
  TWithout noDH(TKvPublicKeyAlgorithm::DH);
  TKvDHKeyAgreement off(&noDH);
  ASSERT_TRUE(off.SetFixedGroup(1));
  EXPECT_THROW(off.GenerateKey(256), EKvCryptoError);
}

TEST(KvDH, TwoPartiesAgreeOnFixedAndServerGroups) {
  // A server group: the 3072-bit MODP group as a group exchange would send it.
  BIGNUM* p15 = BN_get_rfc3526_prime_3072(nullptr);
  ByteArray gexPrime = BNBytes(p15);
  BN_free(p15);
  for (int group : {1, 14, 0}) {
    SCOPED_TRACE(group);
    TKvDHKeyAgreement c, s;
    if (group) {
      ASSERT_TRUE(c.SetFixedGroup(group));
      ASSERT_TRUE(s.SetFixedGroup(group));
    } else {
      ASSERT_TRUE(c.SetGroup(gexPrime, {5}, 1024, 8192));
      ASSERT_TRUE(s.SetGroup(gexPrime, {5}, 1024, 8192));
    }
    c.GenerateKey(KvDHExponentBits(c.PrimeBits(), 32));
    s.GenerateKey(KvDHExponentBits(s.PrimeBits(), 32));
    TKvSecretBytes kc, ks;
    ASSERT_TRUE(c.ComputeSharedSecret(s.PublicValue(), kc));
    ASSERT_TRUE(s.ComputeSharedSecret(c.PublicValue(), ks));
    EXPECT_EQ(kc, ks);
    EXPECT_FALSE(kc.empty());
    EXPECT_NE(kc[0], 0);  // minimal magnitude
  }

  // With x known, e and K are plain modular powers.
  TKvDHKeyAgreement c;
  ASSERT_TRUE(c.SetFixedGroup(1));
  ByteArray x = Hex("1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef");
  ASSERT_TRUE(c.SetPrivateKey(x));
  TKvBigInt p = TKvBigInt::FromBytes(KvDHGroup1Prime());
  EXPECT_EQ(c.PublicValue(), TKvBigInt(2).ModExp(TKvBigInt::FromBytes(x), p).ToBytes());
  TKvBigInt f(0xfeedbeefULL);
  TKvSecretBytes k;
  ASSERT_TRUE(c.ComputeSharedSecret(f.ToBytes(), k));
  EXPECT_EQ(k, f.ModExp(TKvBigInt::FromBytes(x), p).ToBytes());
}

TEST(KvDH, ServerValuesOutsideTheGroupAreRefused) {
  TKvDHKeyAgreement c;
  ASSERT_TRUE(c.SetFixedGroup(1));
  c.GenerateKey(320);
  TKvBigInt p = TKvBigInt::FromBytes(KvDHGroup1Prime());
  TKvBigInt one(1), two(2);
  struct {
    const char* Name;
    ByteArray F;
    bool Accepted;
  } const cases[] = {
      {"0", ByteArray{}, false},
      {"0 as a byte", ByteArray{0}, false},
      {"1", one.ToBytes(), false},
      {"2", two.ToBytes(), true},
      {"p - 2", p.Sub(two).ToBytes(), true},
      {"p - 1", p.Sub(one).ToBytes(), false},
      {"p", p.ToBytes(), false},
      {"p + 1", p.Add(one).ToBytes(), false},
      {"p with a leading zero", [&] { ByteArray b = p.ToBytes(); b.insert(b.begin(), 0); return b; }(), false},
  };
  for (const auto& t : cases) {
    TKvSecretBytes k{9};
    EXPECT_EQ(c.ComputeSharedSecret(t.F, k), t.Accepted) << t.Name;
    EXPECT_EQ(k.empty(), !t.Accepted) << t.Name;
  }
}

TEST(KvDH, GroupsOutsideTheRequestOrMalformedAreRefused) {
  BIGNUM* small = BN_new();
  ASSERT_TRUE(BN_generate_prime_ex(small, 512, 1, nullptr, nullptr, nullptr));
  ByteArray p512 = BNBytes(small);
  BN_free(small);
  const ByteArray& p1024 = KvDHGroup1Prime();
  ByteArray p14 = KvDHGroup14Prime();
  ByteArray even = p1024;
  even.back() ^= 1;
  ByteArray pm1 = p1024;
  pm1.back() -= 1;  // the prime ends in 0xFF
  struct {
    const char* Name;
    ByteArray P, G;
    int Min, Max;
    bool Accepted;
  } const cases[] = {
      {"512 bits, min 1024", p512, {2}, 1024, 8192, false},
      {"512 bits, no minimum", p512, {2}, 0, 0, true},
      {"1024 bits, min 1024", p1024, {2}, 1024, 8192, true},
      {"2048 bits, max 1024", p14, {2}, 1024, 1024, false},
      {"2048 bits, min 2048", p14, {2}, 2048, 8192, true},
      {"even modulus", even, {2}, 0, 0, false},
      {"g = 0", p1024, {}, 0, 0, false},
      {"g = 1", p1024, {1}, 0, 0, false},
      {"g = p - 1", p1024, pm1, 0, 0, false},
      {"g = p", p1024, p1024, 0, 0, false},
      {"empty p", {}, {2}, 0, 0, false},
  };
  for (const auto& t : cases) {
    TKvDHKeyAgreement dh;
    EXPECT_EQ(dh.SetGroup(t.P, t.G, t.Min, t.Max), t.Accepted) << t.Name;
    EXPECT_EQ(dh.HasGroup(), t.Accepted) << t.Name;
  }
}

// Curve25519 in short Weierstrass form against python3-ecdsa: K is the X of
// 8 * d1 * Q2, the cofactor included; a point of order 2 and one moved out
// of the prime-order subgroup by it share nothing.
TEST(KvECDH, Curve25519AgreesWithAnIndependentComputation) {
  using namespace w25519;
  TKvECDHKeyAgreement a, b;
  ASSERT_TRUE(a.SetCurve(TKvCurve::Curve25519));
  ASSERT_TRUE(b.SetCurve(TKvCurve::Curve25519));
  EXPECT_EQ(a.FieldBytes(), 32);
  ASSERT_TRUE(a.SetPrivateKey(D1));
  ASSERT_TRUE(b.SetPrivateKey(D2));
  EXPECT_EQ(a.PublicPoint(), Q1);
  EXPECT_EQ(b.PublicPoint(), Q2);
  TKvSecretBytes ka, kb;
  ASSERT_TRUE(a.ComputeSharedSecret(Q2, ka));
  ASSERT_TRUE(b.ComputeSharedSecret(Q1, kb));
  EXPECT_EQ(ka, K);
  EXPECT_EQ(kb, K);

  for (const ByteArray* p : {&Order2, &Outside}) {
    TKvSecretBytes none{1};
    EXPECT_FALSE(a.ComputeSharedSecret(*p, none)) << ToHex(*p);
    EXPECT_TRUE(none.empty());
  }

  // Fresh key pairs agree as well.
  a.GenerateKey();
  b.GenerateKey();
  ASSERT_EQ(a.PublicPoint().size(), 65u);
  ASSERT_TRUE(a.ComputeSharedSecret(b.PublicPoint(), ka));
  ASSERT_TRUE(b.ComputeSharedSecret(a.PublicPoint(), kb));
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ka.size(), 32u);
}
