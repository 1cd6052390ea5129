/*
 * Reads a version of four numbers from a note inside a 64-bit little-endian ELF file, given either
 * as bytes in memory or as a path, and turns a version into text. Both KvReadFileVersion forms
 * wrap their source in a TReadAt callback, through which ReadVersion does every read. ReadVersion
 * gathers note areas from the program headers, then the section headers, and hands each area's
 * bytes to FindInNotes until one holds the version note.
 */
#include "platform/os/KvFileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Reads Len bytes at Offset; false when they are not all there.
using TReadAt = std::function<bool(uint64_t Offset, uint8_t* Buf, size_t Len)>;

// Bounds for what one file may make the reader look at.
constexpr uint64_t kMaxNoteArea = 1 << 20;
// Caps each header list separately, so the two lists together give at most 128 areas.
constexpr unsigned kMaxAreas = 64;

uint16_t Le16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | P[1] << 8); }
uint32_t Le32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}
uint64_t Le64(const uint8_t* P) { return static_cast<uint64_t>(Le32(P)) | static_cast<uint64_t>(Le32(P + 4)) << 32; }

// The version note among the notes of one area, if any.
std::optional<TKvFileVersion> FindInNotes(const std::vector<uint8_t>& A, uint64_t Align) {
  const size_t OwnerLen = std::strlen(KvVersionNoteOwner) + 1;
  // Rounds up to a multiple of Align: with Align 4, a 5-byte name takes 8 bytes.
  auto Pad = [Align](uint64_t N) { return (N + Align - 1) / Align * Align; };
  uint64_t Off = 0;
  // Each note begins with a 12-byte header: name size, description size, type.
  while (Off + 12 <= A.size()) {
    const uint64_t NameSz = Le32(&A[Off]), DescSz = Le32(&A[Off + 4]);
    const uint32_t Type = Le32(&A[Off + 8]);
    const uint64_t Name = Off + 12, Desc = Name + Pad(NameSz), End = Desc + Pad(DescSz);
    // A description running past the area ends the search of this area, since later notes cannot
    // be located.
    if (Desc > A.size() || Desc + DescSz > A.size()) return std::nullopt;
    // The owner must match including its terminating NUL, and the description must be exactly four
    // 32-bit numbers.
    if (NameSz == OwnerLen && Type == KvVersionNoteType && DescSz == 16 &&
        std::memcmp(&A[Name], KvVersionNoteOwner, OwnerLen) == 0) {
      TKvFileVersion V;
      for (int I = 0; I < 4; ++I) {
        const uint32_t N = Le32(&A[Desc + 4 * I]);
        // One number above 16 bits rejects the whole note rather than truncating it.
        if (N > 0xFFFF) return std::nullopt;
        V.Parts[I] = static_cast<uint16_t>(N);
      }
      return V;
    }
    Off = End;
  }
  return std::nullopt;
}

std::optional<TKvFileVersion> ReadVersion(uint64_t FileSize, const TReadAt& ReadAt) {
  uint8_t H[64];
  // The whole 64-byte header must be present before any of its fields are trusted.
  if (FileSize < sizeof H || !ReadAt(0, H, sizeof H)) return std::nullopt;
  if (std::memcmp(H, "\x7f" "ELF", 4) != 0 || H[4] != 2 /* 64-bit */ || H[5] != 1 /* little-endian */)
    return std::nullopt;
  struct TArea {
    uint64_t Offset, Size, Align;
  };
  auto Areas = [&](uint64_t TableOff, uint16_t EntSize, uint16_t Count, bool Program) {
    std::vector<TArea> Out;
    const uint16_t Need = Program ? 56 : 64;
    // Entries shorter than the fields read here would be misread, so such a table is ignored.
    if (TableOff == 0 || EntSize < Need || Count == 0) return Out;
    uint8_t E[64];
    for (unsigned I = 0; I < Count && Out.size() < kMaxAreas; ++I) {
      const uint64_t At = TableOff + static_cast<uint64_t>(I) * EntSize;
      // At < TableOff catches wrap-around of the offset sum; any failed entry ends the list.
      if (At < TableOff || At + Need > FileSize || !ReadAt(At, E, Need)) break;
      if (Program && Le32(E) == 4 /* PT_NOTE */) Out.push_back({Le64(E + 8), Le64(E + 32), Le64(E + 48)});
      if (!Program && Le32(E + 4) == 7 /* SHT_NOTE */) Out.push_back({Le64(E + 24), Le64(E + 32), Le64(E + 48)});
    }
    return Out;
  };
  // Program headers first: they stay when section headers are stripped.
  std::vector<TArea> All = Areas(Le64(H + 32), Le16(H + 54), Le16(H + 56), true);
  for (const TArea& S : Areas(Le64(H + 40), Le16(H + 58), Le16(H + 60), false)) All.push_back(S);
  for (const TArea& N : All) {
    // The size check is written as a subtraction so that Offset + Size cannot overflow.
    if (N.Size == 0 || N.Size > kMaxNoteArea || N.Offset > FileSize || N.Size > FileSize - N.Offset) continue;
    std::vector<uint8_t> Buf(N.Size);
    if (!ReadAt(N.Offset, Buf.data(), Buf.size())) continue;
    // Only an area aligned to 8 uses 8-byte padding; any other alignment is treated as 4.
    if (auto V = FindInNotes(Buf, N.Align == 8 ? 8 : 4)) return V;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TKvFileVersion> KvReadFileVersion(const uint8_t* Data, size_t Size) {
  return ReadVersion(Size, [&](uint64_t Off, uint8_t* Buf, size_t Len) {
    // Checked in this form so Off + Len cannot overflow.
    if (Off > Size || Len > Size - Off) return false;
    std::memcpy(Buf, Data + Off, Len);
    return true;
  });
}

std::optional<TKvFileVersion> KvReadFileVersion(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return std::nullopt;
  struct stat St;
  std::optional<TKvFileVersion> V;
  // Only regular files are read; a folder or device gives nullopt.
  if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode)) {
    V = ReadVersion(static_cast<uint64_t>(St.st_size), [Fd](uint64_t Off, uint8_t* Buf, size_t Len) {
      size_t Done = 0;
      while (Done < Len) {
        const ssize_t N = ::pread(Fd, Buf + Done, Len - Done, static_cast<off_t>(Off + Done));
        // End of file (0) or an error fails the read.
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
      }
      return true;
    });
  }
  ::close(Fd);
  return V;
}

std::string KvFormatFileVersion(const std::string& Format, const TKvFileVersion& V) {
  std::string Out;
  size_t Next = 0;
  for (size_t I = 0; I < Format.size(); ++I) {
    // A lone '%' at the end is copied as it is.
    if (Format[I] == '%' && I + 1 < Format.size()) {
      const char C = Format[I + 1];
      if (C == '%') {
        Out += '%';
        ++I;
        continue;
      }
      // Once the parts run out, further %d or %u are copied literally: "%d.%d.%d.%d.%d" gives
      // "1.2.3.4.%d" for 1.2.3.4.
      if ((C == 'd' || C == 'u') && Next < V.Parts.size()) {
        Out += std::to_string(V.Parts[Next++]);
        ++I;
        continue;
      }
    }
    Out += Format[I];
  }
  return Out;
}
