/*
 * Encodes DER tag-length-value elements with minimal definite lengths and non-negative INTEGERs,
 * and reads them back with a bounded reader. ReadIntegerSequence combines the reader and the
 * integer decoding to parse one SEQUENCE holding a fixed number of INTEGERs. The PKCS#1 RSA public
 * key and the DSA signature coders are both built on that SEQUENCE form. Decoded magnitudes come
 * out without leading zero bytes.
 */
#include "platform/crypto/KvDER.h"

// Below 0x80 the length is one byte. Otherwise its bytes are gathered least significant first and
// written reversed after 0x80|count, e.g. 300 (0x012C) becomes 82 01 2C. Eight bytes of tmp cover
// a 64-bit size_t.
static void AppendLength(ByteArray& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(uint8_t(Length));
    return;
  }
  uint8_t tmp[8];
  int n = 0;
  while (Length) {
    tmp[n++] = uint8_t(Length);
    Length >>= 8;
  }
  Out.push_back(uint8_t(0x80 | n));
  while (n) Out.push_back(tmp[--n]);
}

ByteArray KvDEREncode(uint8_t Tag, const ByteArray& Content) {
  ByteArray r;
  // The reservation is only a hint covering the tag and a short length header.
  r.reserve(Content.size() + 6);
  r.push_back(Tag);
  AppendLength(r, Content.size());
  r.insert(r.end(), Content.begin(), Content.end());
  return r;
}

// Leading zeros are stripped, then a 0x00 is added when the top bit is set, so the value stays
// non-negative. For example, {00, 80} becomes 02 02 00 80, and an empty or all-zero magnitude
// becomes 02 01 00.
ByteArray KvDEREncodeInteger(const ByteArray& Magnitude) {
  size_t i = 0;
  while (i < Magnitude.size() && Magnitude[i] == 0) ++i;
  ByteArray c;
  if (i == Magnitude.size()) {
    c.push_back(0);
  } else {
    if (Magnitude[i] & 0x80) c.push_back(0);
    c.insert(c.end(), Magnitude.begin() + ptrdiff_t(i), Magnitude.end());
  }
  return KvDEREncode(DER_TAG_INTEGER, c);
}

ByteArray KvDEREncodeSequence(std::initializer_list<ByteArray> Elements) {
  ByteArray c;
  for (const auto& e : Elements) c.insert(c.end(), e.begin(), e.end());
  return KvDEREncode(DER_TAG_SEQUENCE, c);
}

// On success the read position moves past the element, and Content points into the caller's
// buffer, valid only while that buffer lives.
bool TKvDERReader::NextElement(uint8_t& Tag, std::span<const uint8_t>& Content) {
  if (FFailed || FPos >= FSize) return false;
  size_t left = FSize - FPos;
  const uint8_t* p = FData + FPos;
  // Rejects the high tag number form, where the low five tag bits are all ones.
  if (left < 2 || (p[0] & 0x1F) == 0x1F) {
    // Failure is sticky: every later call returns false at once.
    FFailed = true;
    return false;
  }
  size_t len = p[1];
  size_t head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // Allows one to four length bytes, and checks that they are present before reading them.
    if (n == 0 || n > 4 || left < 2 + n) {
      FFailed = true;
      return false;
    }
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    head += n;
  }
  // left ≥ head holds here, so the subtraction cannot wrap; the content must fit in what remains.
  if (len > left - head) {
    FFailed = true;
    return false;
  }
  Tag = p[0];
  Content = std::span<const uint8_t>(p + head, len);
  FPos += head + len;
  return true;
}

bool TKvDERReader::Next(uint8_t& Tag, ByteArray& Content) {
  std::span<const uint8_t> c;
  if (!NextElement(Tag, c)) return false;
  // Copies the content out, so the result outlives the input buffer.
  Content.assign(c.begin(), c.end());
  return true;
}

bool TKvDERReader::Next(uint8_t& Tag, TKvSecretBytes& Content) {
  std::span<const uint8_t> c;
  if (!NextElement(Tag, c)) return false;
  Content.assign(c.begin(), c.end());
  return true;
}

template <class TBytes>
static bool IntegerValue(const TBytes& Content, TBytes& Magnitude) {
  if (Content.empty() || (Content[0] & 0x80)) return false;
  size_t i = 0;
  while (i < Content.size() && Content[i] == 0) ++i;
  Magnitude.assign(Content.begin() + ptrdiff_t(i), Content.end());
  return true;
}

bool KvDERIntegerValue(const ByteArray& Content, ByteArray& Magnitude) { return IntegerValue(Content, Magnitude); }
bool KvDERIntegerValue(const TKvSecretBytes& Content, TKvSecretBytes& Magnitude) {
  return IntegerValue(Content, Magnitude);
}

// Reads exactly Count INTEGERs from the content of one SEQUENCE that fills Data.
static bool ReadIntegerSequence(const uint8_t* Data, size_t Size, ByteArray* Out[], int Count) {
  TKvDERReader outer(Data, Size);
  uint8_t tag;
  ByteArray seq;
  if (!outer.Next(tag, seq) || tag != DER_TAG_SEQUENCE || !outer.AtEnd()) return false;
  TKvDERReader inner(seq);
  for (int i = 0; i < Count; ++i) {
    ByteArray c;
    if (!inner.Next(tag, c) || tag != DER_TAG_INTEGER || !KvDERIntegerValue(c, *Out[i])) return false;
  }
  return inner.AtEnd();
}

ByteArray KvRSAEncodePublicKey(const ByteArray& N, const ByteArray& E) {
  return KvDEREncodeSequence({KvDEREncodeInteger(N), KvDEREncodeInteger(E)});
}

bool KvRSADecodePublicKey(const uint8_t* Data, size_t Size, ByteArray& N, ByteArray& E) {
  ByteArray* out[] = {&N, &E};
  return ReadIntegerSequence(Data, Size, out, 2);
}

ByteArray KvDSAEncodeSignature(const ByteArray& R, const ByteArray& S) {
  return KvDEREncodeSequence({KvDEREncodeInteger(R), KvDEREncodeInteger(S)});
}

bool KvDSADecodeSignature(const ByteArray& Der, ByteArray& R, ByteArray& S) {
  ByteArray* out[] = {&R, &S};
  return ReadIntegerSequence(Der.data(), Der.size(), out, 2);
}
