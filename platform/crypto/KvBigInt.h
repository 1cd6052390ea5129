#pragma once
// Unsigned big integers on OpenSSL's BIGNUM: the conversions the key formats
// need (big-endian bytes, decimal text, bit length) and the few modular
// operations of the private-key forms.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

struct bignum_st;

class TKvBigInt {
 public:
  TKvBigInt();
  explicit TKvBigInt(uint64_t Value);
  TKvBigInt(const TKvBigInt& Other);
  TKvBigInt(TKvBigInt&& Other) noexcept;
  TKvBigInt& operator=(const TKvBigInt& Other);
  TKvBigInt& operator=(TKvBigInt&& Other) noexcept;
  ~TKvBigInt();  // wipes the value

  // Big-endian magnitude (leading zero bytes allowed).
  static TKvBigInt FromBytes(const uint8_t* Data, size_t Size);
  static TKvBigInt FromBytes(std::span<const uint8_t> Data) { return FromBytes(Data.data(), Data.size()); }
  // Decimal digits only, at least one; false for anything else.
  static bool FromDecimal(std::string_view Text, TKvBigInt& Out);

  // Minimal big-endian magnitude; zero gives an empty array.
  ByteArray ToBytes() const;
  // The same for a private value, in storage that is wiped.
  TKvSecretBytes ToSecretBytes() const;
  // Exactly Size bytes, left-padded with zeros; raises when it does not fit.
  ByteArray ToBytesPadded(size_t Size) const;
  std::string ToDecimal() const;

  int BitLength() const;
  bool IsZero() const;
  bool IsOne() const;
  int Compare(const TKvBigInt& Other) const;  // <0, 0, >0
  bool operator==(const TKvBigInt& Other) const { return Compare(Other) == 0; }

  TKvBigInt Add(const TKvBigInt& B) const;
  TKvBigInt Sub(const TKvBigInt& B) const;  // raises on a negative result
  TKvBigInt Mul(const TKvBigInt& B) const;
  TKvBigInt Mod(const TKvBigInt& M) const;
  TKvBigInt ModMul(const TKvBigInt& B, const TKvBigInt& M) const;
  TKvBigInt ModExp(const TKvBigInt& E, const TKvBigInt& M) const;
  // Raises when no inverse exists.
  TKvBigInt ModInverse(const TKvBigInt& M) const;

  bignum_st* Handle() const { return FBN; }

 private:
  bignum_st* FBN;
};
