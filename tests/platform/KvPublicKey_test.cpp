// Base64, DER, big integers and the key material classes.
#include <gtest/gtest.h>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvX509.h"
#include "tests/Weierstrass25519Vectors.h"

TEST(KvBase64, EncodesAndDecodesTheStandardVectors) {
  struct {
    const char* Plain;
    const char* Encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KvBase64Encode(BytesOf(c.Plain)), c.Encoded);
    ByteArray out;
    ASSERT_TRUE(KvBase64Decode(c.Encoded, out)) << c.Encoded;
    EXPECT_EQ(StringOf(out), c.Plain);
  }
  ByteArray out;
  EXPECT_TRUE(KvBase64Decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(StringOf(out), "foobar");
}

TEST(KvBase64, RejectsMalformedText) {
  for (const char* bad : {"Zm9", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zm-v", "Zh==", "Zm9\x80", "=Zm9"}) {
    ByteArray out{1, 2, 3};
    EXPECT_FALSE(KvBase64Decode(bad, out)) << bad;
    EXPECT_EQ(out, (ByteArray{1, 2, 3})) << "output changed on failure: " << bad;
  }
}

// Each input must make Next return false and also leave the reader in the failed state, so callers
// can tell a broken encoding from a clean end of input.
TEST(KvDER, ReaderStopsAtLengthsPastTheEnd) {
  const ByteArray cases[] = {
      {0x02},                    // no length
      {0x02, 0x05, 0x01},        // content shorter than stated
      {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00},  // four-byte length far past the end
      {0x30, 0x80, 0x00, 0x00},  // indefinite length
      {0x1f, 0x01, 0x00},        // multi-byte tag
  };
  for (const auto& c : cases) {
    TKvDERReader r(c);
    uint8_t tag;
    ByteArray content;
    EXPECT_FALSE(r.Next(tag, content));
    EXPECT_TRUE(r.Failed());
  }
  ByteArray n, e;
  EXPECT_FALSE(KvRSADecodePublicKey(ByteArray{0x30, 0x03, 0x02, 0x01, 0x05}, n, e));  // one INTEGER only
  // 0x85 has its top bit set, so this one-byte INTEGER is negative in two's complement, and a
  // negative modulus is refused.
  EXPECT_FALSE(KvRSADecodePublicKey(ByteArray{0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x03}, n, e));  // negative n
}

TEST(KvDER, RSAPublicKeyRoundTripsWithMinimalIntegers) {
  // n carries two leading zero bytes. The encoder keeps exactly one 0x00 because 0xC1 has its top
  // bit set and would otherwise read as negative. e is already minimal, so the SEQUENCE length is
  // 2+3+2+3 = 10 (0x0A).
  ByteArray n{0x00, 0x00, 0xC1, 0x02}, e{0x01, 0x00, 0x01};
  ByteArray der = KvRSAEncodePublicKey(n, e);
  EXPECT_EQ(der, (ByteArray{0x30, 0x0A, 0x02, 0x03, 0x00, 0xC1, 0x02, 0x02, 0x03, 0x01, 0x00, 0x01}));
  ByteArray n2, e2;
  ASSERT_TRUE(KvRSADecodePublicKey(der, n2, e2));
  // The decoder drops the sign byte again, so n comes back as its two magnitude bytes and not as
  // the padded input.
  EXPECT_EQ(n2, (ByteArray{0xC1, 0x02}));
  EXPECT_EQ(e2, e);
}

TEST(KvBigInt, DecimalAndBytesAgree) {
  TKvBigInt v;
  ASSERT_TRUE(TKvBigInt::FromDecimal("340282366920938463463374607431768211457", v));  // 2^128 + 1
  // 2^128 + 1 needs 129 bits, which makes 17 big-endian bytes: a leading 1, fifteen zeros and a
  // trailing 1.
  EXPECT_EQ(v.BitLength(), 129);
  ByteArray b = v.ToBytes();
  ASSERT_EQ(b.size(), 17u);
  EXPECT_EQ(b.front(), 1);
  EXPECT_EQ(b.back(), 1);
  EXPECT_EQ(TKvBigInt::FromBytes(b).ToDecimal(), "340282366920938463463374607431768211457");
  // The empty string, a non-digit, a sign and leading whitespace are each refused.
  for (const char* bad : {"", "12a", "-5", " 1"}) EXPECT_FALSE(TKvBigInt::FromDecimal(bad, v)) << bad;
  // 3 * 5 = 15 = 2*7 + 1, so 5 is the inverse of 3 modulo 7.
  EXPECT_EQ(TKvBigInt(3).ModInverse(TKvBigInt(7)).ToDecimal(), "5");
  // 4^13 = 67108864, and 67108864 mod 497 = 445.
  EXPECT_EQ(TKvBigInt(4).ModExp(TKvBigInt(13), TKvBigInt(497)).ToDecimal(), "445");
}

TEST(KvPEM, DecodesHeadersAndBody) {
  TKvPEMBlock b;
  b.Label = "RSA PRIVATE KEY";
  b.Headers = {"Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF"};
  b.Data = TKvSecretBytes(100, 0x5A);
  // The text is encoded with CRLF line ends, so the decoder has to accept them as well as the
  // headers.
  std::string text = KvPEMEncode(b, "\r\n");
  TKvPEMBlock d;
  ASSERT_TRUE(KvPEMDecode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d));
  EXPECT_EQ(d.Label, b.Label);
  EXPECT_EQ(d.Headers, b.Headers);
  EXPECT_EQ(d.Data, b.Data);
  // Dropping the last ten characters cuts into the END line, and the block must then be refused.
  std::string cut = text.substr(0, text.size() - 10);
  EXPECT_FALSE(KvPEMDecode(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), d));
}

// Signs with a fresh key, verifies with a public-only copy rebuilt from the
// raw public form, and checks that a changed message or signature fails.
static void ExpectSignVerify(TKvPublicKeyMaterial& Secret, TKvPublicKeyMaterial& Public, TKvHashAlgorithm Hash) {
  ByteArray msg = BytesOf("exchange hash H");
  ByteArray sig = Secret.Sign(Hash, msg);
  // Public is rebuilt only from the public form, so verification cannot draw on anything secret.
  ASSERT_TRUE(Public.LoadPublic(Secret.SavePublic()));
  EXPECT_FALSE(Public.IsSecret());
  EXPECT_TRUE(Public.Verify(Hash, msg, sig));
  ByteArray other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(Public.Verify(Hash, other, sig));
  ByteArray bad = sig;
  // Flipping one bit in the middle of the signature must make it fail even when the message is
  // unchanged.
  bad[bad.size() / 2] ^= 0x10;
  EXPECT_FALSE(Public.Verify(Hash, msg, bad));
  // An empty signature must give false rather than throw.
  EXPECT_FALSE(Public.Verify(Hash, msg, ByteArray{}));
}

TEST(KvPublicKey, RSASignsAndVerifiesWithEachHash) {
  TKvRSAKeyMaterial key;
  key.Generate(2048);
  EXPECT_TRUE(key.IsSecret());
  EXPECT_EQ(key.Bits(), 2048);
  // A fresh public-only key is used for each hash, so every LoadPublic starts from an empty
  // object.
  for (auto h : {TKvHashAlgorithm::SHA1, TKvHashAlgorithm::SHA256, TKvHashAlgorithm::SHA512}) {
    TKvRSAKeyMaterial pub;
    ExpectSignVerify(key, pub, h);
  }
  // The secret DER round-trips and keeps every value.
  TKvRSAKeyMaterial again;
  // Only d and qi are compared, which checks the first and last of the private values after a
  // SaveSecret/LoadSecret round trip.
  ASSERT_TRUE(again.LoadSecret(key.SaveSecret()));
  TKvSecretBytes d1, p1, q1, dp1, dq1, qi1, d2, p2, q2, dp2, dq2, qi2;
  ASSERT_TRUE(key.GetPrivate(d1, p1, q1, dp1, dq1, qi1));
  ASSERT_TRUE(again.GetPrivate(d2, p2, q2, dp2, dq2, qi2));
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(qi1, qi2);
  // A public-only key has no secret DER and cannot sign.
  TKvRSAKeyMaterial pub;
  ASSERT_TRUE(pub.LoadPublic(key.SavePublic()));
  EXPECT_TRUE(pub.SaveSecret().empty());
  // Signing without the private part throws; it does not return an empty signature.
  EXPECT_THROW(pub.Sign(TKvHashAlgorithm::SHA256, BytesOf("x")), std::exception);
  // The public DER is not accepted where the secret form is expected.
  EXPECT_FALSE(pub.LoadSecret(key.SavePublic()));
}

TEST(KvPublicKey, DSASignsAndVerifiesWithRAndS) {
  TKvDSAKeyMaterial key;
  key.Generate(1024, 160);
  ByteArray p, q, g, y;
  ASSERT_TRUE(key.GetPublic(p, q, g, y));
  TKvDSAKeyMaterial pub;
  // The domain parameters are set on the copy first, so that ExpectSignVerify only has to load the
  // public part into a key of the same group.
  pub.SetParameters(p, q, g);
  ExpectSignVerify(key, pub, TKvHashAlgorithm::SHA1);
  ByteArray msg = BytesOf("m"), r, s;
  // The DER signature is split into r and s so that KvVerifyRS can be tested on the raw pair.
  ASSERT_TRUE(KvDSADecodeSignature(key.Sign(TKvHashAlgorithm::SHA1, msg), r, s));
  EXPECT_TRUE(KvVerifyRS(pub, TKvHashAlgorithm::SHA1, msg, r, s));
  // Swapping r and s must fail verification.
  EXPECT_FALSE(KvVerifyRS(pub, TKvHashAlgorithm::SHA1, msg, s, r));
  TKvDSAKeyMaterial secret;
  ASSERT_TRUE(secret.LoadSecret(key.SaveSecret()));
  EXPECT_TRUE(secret.IsSecret());
}

TEST(KvPublicKey, ECDSAWorksOnEveryTableCurve) {
  // Runs over each enumerator whose value lies between 0 and Curve25519.
  for (int c = 0; c <= int(TKvCurve::Curve25519); ++c) {
    auto curve = TKvCurve(c);
    TKvECKeyMaterial key;
    ASSERT_TRUE(key.SetCurve(curve)) << c;
    key.Generate();
    ByteArray x, y;
    ASSERT_TRUE(key.GetPublicPoint(x, y));
    // The x coordinate is padded to the full field width, so its size equals FieldBytes.
    EXPECT_EQ(int(x.size()), key.FieldBytes());
    TKvECKeyMaterial pub;
    ASSERT_TRUE(pub.SetCurve(curve));
    ExpectSignVerify(key, pub, TKvHashAlgorithm::SHA256);
    // The scalar alone gives the same public point.
    TKvSecretBytes d;
    ByteArray x2, y2;
    ASSERT_TRUE(key.GetPrivate(d));
    TKvECKeyMaterial fromD;
    ASSERT_TRUE(fromD.SetCurve(curve));
    ASSERT_TRUE(fromD.SetPrivate(d));
    ASSERT_TRUE(fromD.GetPublicPoint(x2, y2));
    EXPECT_EQ(x, x2) << c;
    EXPECT_EQ(y, y2) << c;
    // A point moved off the curve is refused.
    ByteArray yBad = y;
    // y is changed in its last bit; SetPublicPoint must refuse the point and must not leave a
    // usable key.
    yBad.back() ^= 1;
    TKvECKeyMaterial off;
    ASSERT_TRUE(off.SetCurve(curve));
    EXPECT_FALSE(off.SetPublicPoint(x, yBad)) << c;
    EXPECT_FALSE(off.Valid());
    // The key's DER forms name the curve again when read into a fresh
    // object (curve25519's by its parameters).
    TKvECKeyMaterial secret, spki;
    ASSERT_TRUE(secret.LoadSecret(key.SaveSecret())) << c;
    EXPECT_EQ(secret.CurveName(), key.CurveName());
    EXPECT_EQ(secret.SavePublic(), key.SavePublic());
    // CheckKeyPair confirms that the scalar read back matches the public point read back.
    EXPECT_TRUE(secret.CheckKeyPair());
    ByteArray info = key.SaveSubjectPublicKeyInfo();
    ASSERT_TRUE(spki.LoadSubjectPublicKeyInfo(info.data(), info.size())) << c;
    EXPECT_EQ(spki.CurveName(), key.CurveName());
    EXPECT_EQ(spki.FieldBytes(), key.FieldBytes());
  }
}

// Curve25519 in short Weierstrass form against python3-ecdsa: the point of
// a scalar, a signature over "abc" with SHA-256, and two points that are on
// the curve but outside its prime-order subgroup.
TEST(KvPublicKey, Curve25519AgreesWithAnIndependentComputation) {
  using namespace w25519;
  TKvECKeyMaterial key;
  ASSERT_TRUE(key.SetCurve(TKvCurve::Curve25519));
  EXPECT_EQ(key.CurveName(), "curve25519");
  EXPECT_EQ(key.FieldBytes(), 32);
  // D1 and Q1 are a scalar and its public form computed independently, so SavePublic must
  // reproduce Q1 exactly.
  ASSERT_TRUE(key.SetPrivate(D1));
  EXPECT_EQ(key.SavePublic(), Q1);

  TKvECKeyMaterial pub;
  ASSERT_TRUE(pub.SetCurve(TKvCurve::Curve25519));
  ASSERT_TRUE(pub.LoadPublic(Q1));
  const ByteArray abc = BytesOf("abc");
  EXPECT_TRUE(pub.VerifyRS(TKvHashAlgorithm::SHA256, abc, AbcR, AbcS));
  EXPECT_FALSE(pub.VerifyRS(TKvHashAlgorithm::SHA256, BytesOf("abd"), AbcR, AbcS));
  // The same r and s over a SHA-512 digest must not verify, so the hash choice is part of the
  // check.
  EXPECT_FALSE(pub.VerifyRS(TKvHashAlgorithm::SHA512, abc, AbcR, AbcS));
  EXPECT_FALSE(pub.VerifyRS(TKvHashAlgorithm::SHA256, abc, AbcS, AbcR));
  // Our own signature verifies there as well (python checks the other way
  // round in the peer tests).
  ByteArray r2, s2;
  ASSERT_TRUE(KvDSADecodeSignature(key.Sign(TKvHashAlgorithm::SHA256, abc), r2, s2));
  EXPECT_TRUE(pub.VerifyRS(TKvHashAlgorithm::SHA256, abc, r2, s2));

  for (const ByteArray* p : {&Order2, &Outside}) {
    TKvECKeyMaterial k;
    ASSERT_TRUE(k.SetCurve(TKvCurve::Curve25519));
    // LoadPublic must refuse both points and leave the key invalid, even though they lie on the
    // curve.
    EXPECT_FALSE(k.LoadPublic(*p)) << ToHex(*p);
    EXPECT_FALSE(k.Valid());
  }
}

TEST(KvPublicKey, ECCurvesBeyondTheTableAreReachableByName) {
  auto names = KvECCurveNames();
  // The name list has to reach well beyond the curves in the enum table.
  EXPECT_GT(names.size(), 60u);
  // sect571r1 is a binary-field curve, so named curves are not limited to prime fields.
  for (const char* name : {"brainpoolP512t1", "sect571r1", "secp256k1"}) {
    TKvECKeyMaterial key;
    ASSERT_TRUE(key.SetCurveName(name)) << name;
    key.Generate();
    TKvECKeyMaterial pub;
    ASSERT_TRUE(pub.SetCurveName(name));
    ExpectSignVerify(key, pub, TKvHashAlgorithm::SHA512);
  }
  TKvECKeyMaterial none;
  EXPECT_FALSE(none.SetCurveName("no-such-curve"));
}

TEST(KvPublicKey, SubjectPublicKeyInfoRoundTripsAndCloneKeepsTheSecret) {
  TKvECKeyMaterial key;
  ASSERT_TRUE(key.SetCurve(TKvCurve::NistP384));
  key.Generate();
  ByteArray spki = key.SaveSubjectPublicKeyInfo();
  TKvECKeyMaterial pub;
  ASSERT_TRUE(pub.LoadSubjectPublicKeyInfo(spki.data(), spki.size()));
  // NistP384 is reported under the name secp384r1.
  EXPECT_EQ(pub.CurveName(), "secp384r1");
  EXPECT_EQ(pub.SavePublic(), key.SavePublic());
  TKvRSAKeyMaterial wrongType;
  // An RSA object must refuse an EC SubjectPublicKeyInfo rather than misread it.
  EXPECT_FALSE(wrongType.LoadSubjectPublicKeyInfo(spki.data(), spki.size()));
  auto clone = key.Clone();
  EXPECT_TRUE(clone->IsSecret());
  ByteArray msg = BytesOf("m");
  // The clone signs and pub verifies, so the clone carries the private scalar as well as the
  // curve.
  EXPECT_TRUE(pub.Verify(TKvHashAlgorithm::SHA384, msg, clone->Sign(TKvHashAlgorithm::SHA384, msg)));
}

TEST(KvX509, RejectsWhatIsNoCertificate) {
  TKvX509Certificate cert;
  // Input one byte over MaxSize is refused before any parsing.
  ByteArray big(TKvX509Certificate::MaxSize + 1, 0x30);
  EXPECT_FALSE(cert.LoadFromBuffer(big));
  // The header promises a two-byte length, but only one length byte follows.
  EXPECT_FALSE(cert.LoadFromBuffer(ByteArray{0x30, 0x82, 0x01}));
  std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Text in PEM form whose body is no certificate is refused.
  EXPECT_FALSE(cert.LoadFromBuffer(BytesOf(pem)));
  // None of the failed loads leaves a certificate marked as loaded.
  EXPECT_FALSE(cert.Loaded());
}
