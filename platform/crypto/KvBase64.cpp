#include "platform/crypto/KvBase64.h"

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string KvBase64Encode(const uint8_t* Data, size_t Size) {
  std::string r;
  r.reserve(KvBase64EncodedSize(Size));
  size_t i = 0;
  for (; i + 3 <= Size; i += 3) {
    uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8) | Data[i + 2];
    r += kAlphabet[v >> 18];
    r += kAlphabet[(v >> 12) & 63];
    r += kAlphabet[(v >> 6) & 63];
    r += kAlphabet[v & 63];
  }
  if (Size - i == 1) {
    uint32_t v = uint32_t(Data[i]) << 16;
    r += kAlphabet[v >> 18];
    r += kAlphabet[(v >> 12) & 63];
    r += "==";
  } else if (Size - i == 2) {
    uint32_t v = (uint32_t(Data[i]) << 16) | (uint32_t(Data[i + 1]) << 8);
    r += kAlphabet[v >> 18];
    r += kAlphabet[(v >> 12) & 63];
    r += kAlphabet[(v >> 6) & 63];
    r += '=';
  }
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

bool KvBase64Decode(const char* Text, size_t Size, ByteArray& Out) {
  ByteArray r;
  r.reserve(Size / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // '=' seen; only more '=' or blanks may follow
  for (size_t i = 0; i < Size; ++i) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      if (count < 2) return false;
      ++padding;
      ++count;
      if (count == 4) {
        if (padding == 2) {
          if (group & 0xF) return false;  // stray bits: not a canonical encoding
          r.push_back(uint8_t(group >> 4));
        } else {
          if (group & 0x3) return false;
          r.push_back(uint8_t(group >> 10));
          r.push_back(uint8_t(group >> 2));
        }
        count = 0;
        group = 0;
      }
      continue;
    }
    if (padding) return false;
    int v = Value(c);
    if (v < 0) return false;
    group = (group << 6) | uint32_t(v);
    if (++count == 4) {
      r.push_back(uint8_t(group >> 16));
      r.push_back(uint8_t(group >> 8));
      r.push_back(uint8_t(group));
      count = 0;
      group = 0;
    }
  }
  if (count != 0) return false;
  Out.swap(r);
  return true;
}
