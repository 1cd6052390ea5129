#pragma once
// A program file's version: four 16-bit numbers that the build writes into
// the program as an ELF note (owner "Tavoro", type 1, four 32-bit numbers in
// the file's byte order; see cmake/KvVersionStamp.cmake). The reader takes
// any file, including one downloaded from elsewhere: everything it reads is
// bounded by the file's size, and a file that is not a 64-bit little-endian
// ELF file, or carries no such note, has no version.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/KvTypes.h"

struct TKvFileVersion {
  // Most significant first: major, minor, release, build.
  std::array<uint16_t, 4> Parts{};
  bool operator==(const TKvFileVersion&) const = default;
};

inline constexpr const char* KvVersionNoteOwner = "Tavoro";
inline constexpr uint32_t KvVersionNoteType = 1;

// The version stamped in the file's bytes, or none.
std::optional<TKvFileVersion> KvReadFileVersion(const uint8_t* Data, size_t Size);
// The version of the file at Path; none when it cannot be read or has none.
std::optional<TKvFileVersion> KvReadFileVersion(const std::string& Path);

// Format with four "%d" (or "%u") replaced by the four numbers in order;
// "%%" is a percent sign. Other text is copied.
std::string KvFormatFileVersion(const std::string& Format, const TKvFileVersion& V);
