#pragma once
// A search of freed heap memory for secrets that nobody wiped. Including
// this header replaces the global operator new and delete of the test
// program (include it in the one file of the program only): every block
// handed back is searched for the markers of the secrets, either at once
// (Arm, for secrets known before the run) or once the run is over (Hold,
// for secrets the run itself makes: the blocks are kept until ScanHeld).
// Blocks are zeroed when they are allocated and after they are searched, so
// that a secret left by the set-up never shows up in a later block. Nothing
// here uses the heap itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/crypto/KvBase64.h"

namespace kvfreed {

constexpr size_t kChunk = 16;  // bytes of one marker
constexpr size_t kMaxMarkers = 8192;
constexpr size_t kMaxHeld = size_t(1) << 20;
constexpr size_t kHeader = 16;  // keeps malloc's 16-byte alignment

struct TMarker {
  uint8_t Bytes[kChunk];
  const char* What;
  int Next;  // next marker with the same first two bytes
};

struct TScan {
  TMarker Markers[kMaxMarkers];
  int MarkerCount = 0;
  int FirstOf[65536];  // first marker per leading byte pair, -1 for none
  bool Armed = false;
  bool Holding = false;
  void* Held[kMaxHeld];
  size_t HeldCount = 0;
  bool HeldOverflow = false;
  int Leftovers = 0;
  char Findings[4096];
  size_t FindingsLength = 0;
};

inline TScan& Scan() {
  static TScan s;
  return s;
}

inline void Note(const char* Text) {
  TScan& s = Scan();
  size_t n = std::strlen(Text);
  if (s.FindingsLength + n + 1 >= sizeof s.Findings) return;
  std::memcpy(s.Findings + s.FindingsLength, Text, n);
  s.FindingsLength += n;
  s.Findings[s.FindingsLength] = 0;
}

inline void Search(const uint8_t* Block, size_t Size) {
  TScan& s = Scan();
  if (Size < kChunk || s.MarkerCount == 0) return;
  for (size_t i = 0; i + kChunk <= Size; ++i) {
    for (int m = s.FirstOf[Block[i] << 8 | Block[i + 1]]; m >= 0; m = s.Markers[m].Next) {
      if (std::memcmp(Block + i, s.Markers[m].Bytes, kChunk) != 0) continue;
      ++s.Leftovers;
      char line[160];
      std::snprintf(line, sizeof line, "  %s in a freed block of %zu bytes\n", s.Markers[m].What, Size);
      Note(line);
      return;
    }
  }
}

inline size_t SizeOf(void* Block) {
  size_t size;
  std::memcpy(&size, static_cast<uint8_t*>(Block) - kHeader, sizeof size);
  return size;
}

// Out of line: inlined into a container's code, the header arithmetic looks
// like an access outside the container's block to the compiler.
[[gnu::noinline]] inline void* Allocate(size_t Size) {
  auto* raw = static_cast<uint8_t*>(std::malloc(Size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &Size, sizeof Size);
  std::memset(raw + kHeader, 0, Size);
  return raw + kHeader;
}

inline void Free(void* Block) {
  std::memset(Block, 0, SizeOf(Block));
  std::free(static_cast<uint8_t*>(Block) - kHeader);
}

[[gnu::noinline]] inline void Release(void* Block) {
  if (!Block) return;
  TScan& s = Scan();
  if (s.Holding) {
    if (s.HeldCount < kMaxHeld) {
      s.Held[s.HeldCount++] = Block;
      return;
    }
    s.HeldOverflow = true;
  }
  if (s.Armed) Search(static_cast<uint8_t*>(Block), SizeOf(Block));
  Free(Block);
}

inline void ClearFindings() {
  TScan& s = Scan();
  s.Leftovers = 0;
  s.FindingsLength = 0;
  s.Findings[0] = 0;
}

// ---- Markers ----

inline void ClearMarkers() { Scan().MarkerCount = 0; }

// False when the table is full.
inline bool AddMarker(const uint8_t* Bytes, const char* What) {
  TScan& s = Scan();
  if (s.MarkerCount == 0)
    for (int& f : s.FirstOf) f = -1;
  if (s.MarkerCount >= int(kMaxMarkers)) return false;
  TMarker& m = s.Markers[s.MarkerCount];
  std::memcpy(m.Bytes, Bytes, kChunk);
  m.What = What;
  int key = Bytes[0] << 8 | Bytes[1];
  m.Next = s.FirstOf[key];
  s.FirstOf[key] = s.MarkerCount++;
  return true;
}

// Every 16-byte window of the value at a step of 8, the last one too, and,
// with a WhatText, the Base64 text of the value at each of the three group
// alignments in windows of 16 characters on group boundaries: a copy of 24
// bytes or more of the value, or of its Base64 text, is found wherever it
// starts (a value of 16 to 23 bytes only as a whole). Values shorter than 16
// bytes cannot be searched for. False when the table is full.
inline bool AddSecret(const uint8_t* Value, size_t Size, const char* What, const char* WhatText = nullptr) {
  if (Size < kChunk) return true;
  bool ok = true;
  for (size_t i = 0; i + kChunk <= Size; i += 8) ok &= AddMarker(Value + i, What);
  ok &= AddMarker(Value + Size - kChunk, What);
  if (!WhatText) return ok;
  for (size_t k = 0; k < 3; ++k) {
    size_t groups = (Size - k) / 3;
    std::string b64 = KvBase64Encode(Value + k, groups * 3);
    for (size_t i = 0; i + kChunk <= b64.size(); i += 4)
      ok &= AddMarker(reinterpret_cast<const uint8_t*>(b64.data()) + i, WhatText);
  }
  return ok;
}

// ---- Runs ----

// Searches every block freed from now on until Disarm; the markers are
// already known.
inline void Arm() {
  ClearFindings();
  Scan().Armed = true;
}
// The copies found since Arm (Findings() says where).
inline int Disarm() {
  Scan().Armed = false;
  return Scan().Leftovers;
}

// Keeps every block freed from now on, unsearched, until ScanHeld.
inline void Hold() {
  ClearFindings();
  TScan& s = Scan();
  s.HeldCount = 0;
  s.HeldOverflow = false;
  s.Holding = true;
}
// Blocks freed between Pause and Resume go back at once, unsearched (what
// the test itself frees between two steps of the code under test).
inline void Pause() { Scan().Holding = false; }
inline void Resume() { Scan().Holding = true; }
// Stops holding, searches the held blocks for the markers known now and
// frees them: the copies found. False in Overflowed() when more blocks were
// freed than can be held (those went unsearched).
inline int ScanHeld() {
  TScan& s = Scan();
  s.Holding = false;
  for (size_t i = 0; i < s.HeldCount; ++i) {
    Search(static_cast<uint8_t*>(s.Held[i]), SizeOf(s.Held[i]));
    Free(s.Held[i]);
  }
  s.HeldCount = 0;
  return s.Leftovers;
}
inline bool Overflowed() { return Scan().HeldOverflow; }

inline const char* Findings() { return Scan().Findings; }

}  // namespace kvfreed

void* operator new(size_t Size) {
  void* p = kvfreed::Allocate(Size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t Size) { return operator new(Size); }
void* operator new(size_t Size, const std::nothrow_t&) noexcept { return kvfreed::Allocate(Size); }
void* operator new[](size_t Size, const std::nothrow_t&) noexcept { return kvfreed::Allocate(Size); }
void operator delete(void* Block) noexcept { kvfreed::Release(Block); }
void operator delete[](void* Block) noexcept { kvfreed::Release(Block); }
void operator delete(void* Block, size_t) noexcept { kvfreed::Release(Block); }
void operator delete[](void* Block, size_t) noexcept { kvfreed::Release(Block); }
void operator delete(void* Block, const std::nothrow_t&) noexcept { kvfreed::Release(Block); }
void operator delete[](void* Block, const std::nothrow_t&) noexcept { kvfreed::Release(Block); }
