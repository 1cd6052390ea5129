#pragma once
// Byte helpers shared by the tests: hex in and out, concatenation.
#include <cctype>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"

// Hex digits to bytes; blanks and line breaks between them are skipped.
inline ByteArray Hex(std::string_view s) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  ByteArray r;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    if (hi < 0) {
      hi = nib(c);
    } else {
      r.push_back(uint8_t(hi << 4 | nib(c)));
      hi = -1;
    }
  }
  return r;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string ToHex(const ByteArray& b) { return ToHex(std::span<const uint8_t>(b)); }

inline ByteArray Cat(std::initializer_list<ByteArray> Parts) {
  ByteArray r;
  for (const auto& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
