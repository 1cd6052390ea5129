#pragma once
// Basic types shared by the platform layer, the SSH client and the station.
#include <cstdint>
#include <string>
#include <vector>

// Counted octet string: every byte string of the system.
using ByteArray = std::vector<uint8_t>;

inline ByteArray BytesOf(const std::string& s) { return ByteArray(s.begin(), s.end()); }
inline std::string StringOf(const ByteArray& b) { return std::string(b.begin(), b.end()); }
