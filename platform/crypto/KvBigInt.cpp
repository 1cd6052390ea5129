/*
 * TKvBigInt owns one OpenSSL BIGNUM and offers non-negative arithmetic on it, each operation
 * returning a new value. Storage is cleared when freed, and a moved-from object holds a null
 * pointer that assignment and destruction accept. Conversions read and write unsigned big-endian
 * bytes or decimal text. Failed OpenSSL calls raise EKvCryptoError; a number, context or decimal
 * string that cannot be allocated raises std::bad_alloc.
 */
#include "platform/crypto/KvBigInt.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>

#include "platform/crypto/KvSymmetric.h"

namespace {
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

BIGNUM* NewBN() {
  BIGNUM* b = BN_secure_new();
  // A second try on the ordinary heap before giving up with std::bad_alloc.
  if (!b) b = BN_new();
  if (!b) throw std::bad_alloc();
  return b;
}

CtxPtr NewCtx() {
  BN_CTX* c = BN_CTX_new();
  if (!c) throw std::bad_alloc();
  return CtxPtr(c);
}

[[noreturn]] void Fail(const char* What) { throw EKvCryptoError(What); }
}  // namespace

TKvBigInt::TKvBigInt() : FBN(NewBN()) {}

TKvBigInt::TKvBigInt(uint64_t Value) : FBN(NewBN()) {
  uint8_t b[8];
  // Written big-endian: Value 0x0102 gives 00 00 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(Value >> (56 - 8 * i));
  if (!BN_bin2bn(b, 8, FBN)) Fail("big integer conversion failed");
}

TKvBigInt::TKvBigInt(const TKvBigInt& Other) : FBN(NewBN()) {
  if (!BN_copy(FBN, Other.FBN)) Fail("big integer copy failed");
}

TKvBigInt::TKvBigInt(TKvBigInt&& Other) noexcept : FBN(Other.FBN) { Other.FBN = nullptr; }

TKvBigInt& TKvBigInt::operator=(const TKvBigInt& Other) {
  if (this != &Other) {
    // A moved-from target has no BIGNUM, so one is made before copying.
    if (!FBN) FBN = NewBN();
    if (!BN_copy(FBN, Other.FBN)) Fail("big integer copy failed");
  }
  return *this;
}

TKvBigInt& TKvBigInt::operator=(TKvBigInt&& Other) noexcept {
  if (this != &Other) {
    BN_clear_free(FBN);
    FBN = Other.FBN;
    Other.FBN = nullptr;
  }
  return *this;
}

TKvBigInt::~TKvBigInt() { BN_clear_free(FBN); }

TKvBigInt TKvBigInt::FromBytes(const uint8_t* Data, size_t Size) {
  TKvBigInt r;
  // BN_bin2bn takes an int length, hence the cap; the bytes are read as an unsigned big-endian
  // value, and an empty input gives zero.
  if (Size > 0x7fffffff || !BN_bin2bn(Data, int(Size), r.FBN)) Fail("big integer conversion failed");
  return r;
}

bool TKvBigInt::FromDecimal(std::string_view Text, TKvBigInt& Out) {
  // Only plain digits pass, so there is no sign and no negative value; the length cap bounds the
  // parse.
  if (Text.empty() || Text.size() > 100000) return false;
  for (char c : Text)
    if (c < '0' || c > '9') return false;
  std::string s(Text);
  BIGNUM* b = nullptr;
  // BN_dec2bn returns the number of digits it took, which must be the whole text; Out is replaced
  // only after that.
  if (BN_dec2bn(&b, s.c_str()) != int(s.size()) || !b) {
    BN_free(b);
    return false;
  }
  BN_clear_free(Out.FBN);
  Out.FBN = b;
  return true;
}

ByteArray TKvBigInt::ToBytes() const {
  // Minimal big-endian form: zero gives an empty array, 0x1234 gives 12 34.
  ByteArray r(size_t(BN_num_bytes(FBN)));
  if (!r.empty()) BN_bn2bin(FBN, r.data());
  return r;
}

TKvSecretBytes TKvBigInt::ToSecretBytes() const {
  TKvSecretBytes r(size_t(BN_num_bytes(FBN)));
  if (!r.empty()) BN_bn2bin(FBN, r.data());
  return r;
}

ByteArray TKvBigInt::ToBytesPadded(size_t Size) const {
  ByteArray r(Size);
  // Left-pads with zeros: 0x1234 with Size 4 gives 00 00 12 34; a value needing more than Size
  // bytes fails.
  if (BN_bn2binpad(FBN, r.data(), int(Size)) < 0) Fail("big integer does not fit");
  return r;
}

std::string TKvBigInt::ToDecimal() const {
  char* s = BN_bn2dec(FBN);
  if (!s) throw std::bad_alloc();
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

int TKvBigInt::BitLength() const { return BN_num_bits(FBN); }
bool TKvBigInt::IsZero() const { return BN_is_zero(FBN); }
bool TKvBigInt::IsOne() const { return BN_is_one(FBN); }
int TKvBigInt::Compare(const TKvBigInt& Other) const { return BN_cmp(FBN, Other.FBN); }

TKvBigInt TKvBigInt::Add(const TKvBigInt& B) const {
  TKvBigInt r;
  if (!BN_add(r.FBN, FBN, B.FBN)) Fail("big integer addition failed");
  return r;
}

TKvBigInt TKvBigInt::Sub(const TKvBigInt& B) const {
  // Refuses a negative result, keeping every value non-negative.
  if (BN_cmp(FBN, B.FBN) < 0) Fail("negative big integer");
  TKvBigInt r;
  if (!BN_sub(r.FBN, FBN, B.FBN)) Fail("big integer subtraction failed");
  return r;
}

TKvBigInt TKvBigInt::Mul(const TKvBigInt& B) const {
  TKvBigInt r;
  // Each operation makes its own BN_CTX, so no context is shared between objects.
  auto ctx = NewCtx();
  if (!BN_mul(r.FBN, FBN, B.FBN, ctx.get())) Fail("big integer multiplication failed");
  return r;
}

TKvBigInt TKvBigInt::Mod(const TKvBigInt& M) const {
  if (BN_is_zero(M.FBN)) Fail("modulus is zero");
  TKvBigInt r;
  auto ctx = NewCtx();
  // BN_nnmod gives a result from 0 to M minus 1: 7 mod 5 gives 2.
  if (!BN_nnmod(r.FBN, FBN, M.FBN, ctx.get())) Fail("big integer reduction failed");
  return r;
}

TKvBigInt TKvBigInt::ModMul(const TKvBigInt& B, const TKvBigInt& M) const {
  if (BN_is_zero(M.FBN)) Fail("modulus is zero");
  TKvBigInt r;
  auto ctx = NewCtx();
  if (!BN_mod_mul(r.FBN, FBN, B.FBN, M.FBN, ctx.get())) Fail("modular multiplication failed");
  return r;
}

TKvBigInt TKvBigInt::ModExp(const TKvBigInt& E, const TKvBigInt& M) const {
  if (BN_is_zero(M.FBN)) Fail("modulus is zero");
  TKvBigInt r;
  auto ctx = NewCtx();
  if (!BN_mod_exp(r.FBN, FBN, E.FBN, M.FBN, ctx.get())) Fail("modular exponentiation failed");
  return r;
}

TKvBigInt TKvBigInt::ModInverse(const TKvBigInt& M) const {
  if (BN_is_zero(M.FBN)) Fail("modulus is zero");
  TKvBigInt r;
  auto ctx = NewCtx();
  // Fails when the value and M share a factor, for example 4 modulo 6.
  if (!BN_mod_inverse(r.FBN, FBN, M.FBN, ctx.get())) Fail("no modular inverse");
  return r;
}
