#pragma once
// A small DER coder for the structures the key formats build by hand:
// INTEGERs, SEQUENCEs, the PKCS#1 RSAPublicKey and the DSA/ECDSA signature
// SEQUENCE { r, s }. The reader is bounded: every length is checked against
// what remains before it is used.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

enum : uint8_t {
  DER_TAG_INTEGER = 0x02,
  DER_TAG_BIT_STRING = 0x03,
  DER_TAG_OCTET_STRING = 0x04,
  DER_TAG_NULL = 0x05,
  DER_TAG_OID = 0x06,
  DER_TAG_SEQUENCE = 0x30,
};

// Tag, definite length, content.
ByteArray KvDEREncode(uint8_t Tag, const ByteArray& Content);
// A non-negative INTEGER from a big-endian magnitude (leading zeros dropped,
// one 0x00 added when the top bit is set; an empty magnitude is zero).
ByteArray KvDEREncodeInteger(const ByteArray& Magnitude);
ByteArray KvDEREncodeSequence(std::initializer_list<ByteArray> Elements);

// Walks the elements of one level. Only single-byte tags and lengths of up to
// four bytes are read; indefinite lengths fail.
class TKvDERReader {
 public:
  TKvDERReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  explicit TKvDERReader(std::span<const uint8_t> Data) : FData(Data.data()), FSize(Data.size()) {}
  // False at the end or on a malformed element (then Failed() is true).
  bool Next(uint8_t& Tag, ByteArray& Content);
  bool Next(uint8_t& Tag, TKvSecretBytes& Content);  // a secret element (a private INTEGER)
  bool AtEnd() const { return FPos == FSize; }
  bool Failed() const { return FFailed; }

 private:
  bool NextElement(uint8_t& Tag, std::span<const uint8_t>& Content);
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
  bool FFailed = false;
};

// The magnitude of a non-negative INTEGER's content (minimal bytes; zero is
// empty). False for an empty or negative content.
bool KvDERIntegerValue(const ByteArray& Content, ByteArray& Magnitude);
bool KvDERIntegerValue(const TKvSecretBytes& Content, TKvSecretBytes& Magnitude);

// PKCS#1 RSAPublicKey: SEQUENCE { n, e }.
ByteArray KvRSAEncodePublicKey(const ByteArray& N, const ByteArray& E);
bool KvRSADecodePublicKey(const uint8_t* Data, size_t Size, ByteArray& N, ByteArray& E);
inline bool KvRSADecodePublicKey(const ByteArray& Der, ByteArray& N, ByteArray& E) {
  return KvRSADecodePublicKey(Der.data(), Der.size(), N, E);
}

// DSA and ECDSA signature value: SEQUENCE { r, s }.
ByteArray KvDSAEncodeSignature(const ByteArray& R, const ByteArray& S);
bool KvDSADecodeSignature(const ByteArray& Der, ByteArray& R, ByteArray& S);
