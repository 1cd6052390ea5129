#pragma once
// A byte queue: chunks in arrival order, so that taking from the front never
// moves what remains. Not locked: its owner guards it.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/KvTypes.h"

class TKvByteQueue {
 public:
  // Small pieces join the last chunk while it has room, so that a writer
  // takes them in few large writes.
  void Append(const uint8_t* Data, size_t Size);
  // Copies out up to Size bytes from the front and drops them.
  size_t Take(uint8_t* Dest, size_t Size);
  // The bytes at the front, in one piece (nullptr when empty), and the drop
  // of Count of them once written.
  const uint8_t* Front(size_t& Size) const;
  void Drop(size_t Count);
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  void Clear();

 private:
  std::deque<ByteArray> FChunks;
  size_t FFront = 0;  // bytes of the first chunk already taken
  size_t FSize = 0;
};
