// Appended signatures: a signed file verifies only with its own key and only
// exactly as signed; keys load from PEM, encrypted or not.
#include "platform/crypto/KvAppendedSignature.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The private key is PEM text and the public key raw bytes, the forms that signing and checking
// take.
struct TKeyPair {
  std::string Private;
  ByteArray Public;
};

// Each call generates a new key, so two calls give the distinct keys the other-key case needs.
TKeyPair NewKey(const std::string& Passphrase = {}) {
  TKeyPair K;
  KvEd25519GenerateKey(K.Private, K.Public, Passphrase);
  return K;
}

// A program's start, with a NUL and control bytes inside.
constexpr char kPayloadText[] = "\x7f" "ELF program bytes\0\x01\x02 and more";
// The literal is split after \x7f because a hex escape would also swallow the following E.
// Building from a pointer range of sizeof minus one keeps the inner NUL and the bytes after it
// while dropping the terminating NUL.
const ByteArray kPayload(kPayloadText, kPayloadText + sizeof kPayloadText - 1);

TEST(AppendedSignature, SignedFileVerifiesAndKeepsItsPayloadInFront) {
  const TKeyPair K = NewKey();
  const ByteArray Signed = KvAppendSignature(kPayload, K.Private);
  ASSERT_EQ(Signed.size(), kPayload.size() + KvAppendedSignatureSize);
  EXPECT_TRUE(std::equal(kPayload.begin(), kPayload.end(), Signed.begin()));
  // Receives the payload's length, which must equal the unsigned size.
  size_t Payload = 0;
  EXPECT_EQ(KvCheckAppendedSignature(Signed, K.Public, &Payload), TKvSignatureStatus::Valid);
  EXPECT_EQ(Payload, kPayload.size());
  // An empty payload can be signed too.
  EXPECT_EQ(KvCheckAppendedSignature(KvAppendSignature({}, K.Private), K.Public), TKvSignatureStatus::Valid);
}

TEST(AppendedSignature, AnyChangeOrOtherKeyIsRefused) {
  const TKeyPair K = NewKey(), Other = NewKey();
  const ByteArray Signed = KvAppendSignature(kPayload, K.Private);
  const size_t N = Signed.size();
  // Each case flips one bit of a fresh copy, so only that byte differs from the signed file.
  auto Flip = [&](size_t At) {
    ByteArray B = Signed;
    B[At] ^= 0x01;
    return B;
  };
  // Damage to the marker or length, any size change, or a file with no trailer reads as NotSigned;
  // a changed payload or signature byte, or another key, reads as BadSignature; a missing or short
  // key gives NoKey.
  struct TCase {
    const char* Name;
    ByteArray Bytes;
    ByteArray Key;
    TKvSignatureStatus Want;
  } Cases[] = {
      {"first payload byte", Flip(0), K.Public, TKvSignatureStatus::BadSignature},
      {"last payload byte", Flip(kPayload.size() - 1), K.Public, TKvSignatureStatus::BadSignature},
      {"signature byte", Flip(kPayload.size() + 10), K.Public, TKvSignatureStatus::BadSignature},
      {"marker byte", Flip(N - 12), K.Public, TKvSignatureStatus::NotSigned},
      {"length byte", Flip(N - 8), K.Public, TKvSignatureStatus::NotSigned},
      {"one byte cut", ByteArray(Signed.begin(), Signed.end() - 1), K.Public, TKvSignatureStatus::NotSigned},
      {"cut in half", ByteArray(Signed.begin(), Signed.begin() + N / 2), K.Public, TKvSignatureStatus::NotSigned},
      {"byte appended", [&] { ByteArray B = Signed; B.push_back(0); return B; }(), K.Public,
       TKvSignatureStatus::NotSigned},
      {"HTML error page", BytesOf("<html><body><h1>404 Not Found</h1></body></html>\n"), K.Public,
       TKvSignatureStatus::NotSigned},
      {"empty file", {}, K.Public, TKvSignatureStatus::NotSigned},
      {"unsigned program", kPayload, K.Public, TKvSignatureStatus::NotSigned},
      {"another key", Signed, Other.Public, TKvSignatureStatus::BadSignature},
      {"no key", Signed, {}, TKvSignatureStatus::NoKey},
      {"short key", Signed, ByteArray(K.Public.begin(), K.Public.end() - 1), TKvSignatureStatus::NoKey},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(KvCheckAppendedSignature(C.Bytes, C.Key), C.Want);
  }
}

// A file that already ends in a signature throws instead of getting a second one.
TEST(AppendedSignature, SigningTwiceIsRefused) {
  const TKeyPair K = NewKey();
  const ByteArray Signed = KvAppendSignature(kPayload, K.Private);
  EXPECT_THROW(KvAppendSignature(Signed, K.Private), EKvSignatureError);
}

TEST(AppendedSignature, KeysLoadFromPEMWithTheirPassphraseOnly) {
  const TKeyPair K = NewKey("correct horse");
  EXPECT_NE(K.Private.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(KvEd25519PublicKeyOf(K.Private, "correct horse"), K.Public);
  // Without the passphrase, or with a wrong one, the encrypted key does not load and an error is
  // thrown.
  EXPECT_THROW(KvEd25519PublicKeyOf(K.Private), EKvSignatureError);
  EXPECT_THROW(KvEd25519PublicKeyOf(K.Private, "wrong"), EKvSignatureError);
  EXPECT_THROW(KvAppendSignature(kPayload, "not a key"), EKvSignatureError);
  const ByteArray Signed = KvAppendSignature(kPayload, K.Private, "correct horse");
  EXPECT_EQ(KvCheckAppendedSignature(Signed, K.Public), TKvSignatureStatus::Valid);
}

TEST(AppendedSignature, PublicKeyText) {
  const TKeyPair K = NewKey();
  const std::string Hex = KvEd25519PublicKeyHex(K.Public);
  // The key's 32 bytes as 64 hex digits.
  ASSERT_EQ(Hex.size(), 64u);
  ByteArray Back;
  ASSERT_TRUE(KvParseEd25519PublicKey(Hex, Back));
  EXPECT_EQ(Back, K.Public);
  std::string Upper = Hex;
  // Converting through unsigned char keeps toupper's argument in range for every byte value.
  for (char& C : Upper) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  ASSERT_TRUE(KvParseEd25519PublicKey(Upper, Back));
  EXPECT_EQ(Back, K.Public);
  // The bad forms: empty, 63 digits, 65 digits, a non-hex first character, and a leading space.
  for (const std::string& Bad : {std::string(), Hex.substr(1), Hex + "0", "g" + Hex.substr(1), " " + Hex.substr(1)})
    EXPECT_FALSE(KvParseEd25519PublicKey(Bad, Back)) << Bad;
}

}  // namespace
