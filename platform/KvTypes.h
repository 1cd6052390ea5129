#pragma once
// Basic types shared by the platform layer, the SSH client and the station.
#include <cstdint>
#include <string>
#include <vector>

// Counted octet string: every byte string of the system.
using ByteArray = std::vector<uint8_t>;

inline ByteArray BytesOf(const std::string& s) { return ByteArray(s.begin(), s.end()); }
inline std::string StringOf(const ByteArray& b) { return std::string(b.begin(), b.end()); }

// Big-endian 32-bit values at P (four bytes the caller has checked).
inline uint32_t LoadBE32(const uint8_t* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}
inline void StoreBE32(uint8_t* P, uint32_t Value) {
  P[0] = uint8_t(Value >> 24);
  P[1] = uint8_t(Value >> 16);
  P[2] = uint8_t(Value >> 8);
  P[3] = uint8_t(Value);
}
