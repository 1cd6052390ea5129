#include "platform/crypto/KvBase64.h"

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes KvBase64EncodedSize(Size) characters at Out.
static void EncodeInto(const uint8_t* Data, size_t Size, char* Out) {
  size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8) | Data[i + 2];
    *Out++ = kAlphabet[v >> 18];
    *Out++ = kAlphabet[(v >> 12) & 63];
    *Out++ = kAlphabet[(v >> 6) & 63];
    *Out++ = kAlphabet[v & 63];
  }
  if (Size - i == 1) {
    uint32_t v = uint32_t(Data[i]) << 16;
    *Out++ = kAlphabet[v >> 18];
    *Out++ = kAlphabet[(v >> 12) & 63];
    *Out++ = '=';
    *Out++ = '=';
  } else if (Size - i == 2) {
    uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8);
    *Out++ = kAlphabet[v >> 18];
    *Out++ = kAlphabet[(v >> 12) & 63];
    *Out++ = kAlphabet[(v >> 6) & 63];
    *Out++ = '=';
  }
}

std::string KvBase64Encode(const uint8_t* Data, size_t Size) {
  std::string r(KvBase64EncodedSize(Size), '\0');
  EncodeInto(Data, Size, r.data());
  return r;
}

TKvSecretText KvBase64EncodeSecret(std::span<const uint8_t> Data) {
  TKvSecretText r;
  r.resize(KvBase64EncodedSize(Data.size()));
  EncodeInto(Data.data(), Data.size(), r.data());
  return r;
}

static int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes into Out, which has room for Size / 4 * 3 + 3 bytes; the number
// of bytes written, or -1 for a text that is not Base64.
static ptrdiff_t DecodeInto(const char* Text, size_t Size, uint8_t* Out) {
  uint8_t* start = Out;
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // '=' seen; only more '=' or blanks may follow
  for (size_t i = 0; i < Size; ++i) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (count < 2) return -1;
      ++padding;
      ++count;
      if (count == 4) {
        if (padding == 2) {
          if (group & 0xF) return -1;  // stray bits: not a canonical encoding
          *Out++ = uint8_t(group >> 4);
        } else {
          if (group & 0x3) return -1;
          *Out++ = uint8_t(group >> 10);
          *Out++ = uint8_t(group >> 2);
        }
        count = 0;
        group = 0;
      }
      continue;
    }
    if (padding) return -1;
    int v = Value(c);
    if (v < 0) return -1;
    group = (group << 6) | uint32_t(v);
    if (++count == 4) {
      *Out++ = uint8_t(group >> 16);
      *Out++ = uint8_t(group >> 8);
      *Out++ = uint8_t(group);
      count = 0;
      group = 0;
    }
  }
  if (count != 0) return -1;
  return Out - start;
}

// The decoding is made in a new container of the caller's kind, so that the
// old content goes where that kind puts it (a secret one is wiped).
template <class TBytes>
static bool Decode(const char* Text, size_t Size, TBytes& Out) {
  TBytes r(Size / 4 * 3 + 3);
  ptrdiff_t n = DecodeInto(Text, Size, r.data());
  if (n < 0) {
    KvSecureZero(r.data(), r.size());
    return false;
  }
  r.resize(size_t(n));
  Out.swap(r);
  return true;
}

bool KvBase64Decode(const char* Text, size_t Size, ByteArray& Out) { return Decode(Text, Size, Out); }
bool KvBase64Decode(std::string_view Text, TKvSecretBytes& Out) { return Decode(Text.data(), Text.size(), Out); }
