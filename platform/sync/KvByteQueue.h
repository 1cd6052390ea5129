#pragma once
// A byte queue: chunks in arrival order, so that taking from the front never
// moves what remains. Not locked: its owner guards it.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class TKvByteQueue {
 public:
  // KeepChunks: the queue keeps its last chunk when that is written out or
  // cleared, and one spare, so that it allocates nothing while it is filled
  // and emptied all the time, and a room reserved stays where it is while
  // the front is dropped. Without it an empty queue holds no memory.
  explicit TKvByteQueue(bool KeepChunks = false) : FKeepChunks(KeepChunks) {}
  // Small pieces join the last chunk while it has room, so that a writer
  // takes them in few large writes.
  void Append(const uint8_t* Data, size_t Size);
  // Room for Size bytes at the end, in one piece, for a writer that builds
  // them in place; they join the queue with Commit (at most Size of them),
  // in one or several steps. Valid until the next Append or Reserve (with
  // KeepChunks; else until any change of the queue).
  uint8_t* Reserve(size_t Size);
  void Commit(size_t Size);
  // Copies out up to Size bytes from the front and drops them.
  size_t Take(uint8_t* Dest, size_t Size);
  // The bytes at the front, in one piece (nullptr when empty), and the drop
  // of Count of them once written.
  const uint8_t* Front(size_t& Size) const;
  // The first pieces, at most Max of them, for one gathering write; their
  // count.
  int Gather(iovec* Pieces, int Max) const;
  void Drop(size_t Count);
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  // Empties the queue and lets go of its memory (but for what KeepChunks
  // keeps).
  void Clear();

 private:
  struct TChunk {
    std::unique_ptr<uint8_t[]> Data;
    size_t Capacity = 0;
    size_t Used = 0;
  };
  TChunk& Room(size_t Size);
  void Retire(TChunk&& Chunk);
  std::deque<TChunk> FChunks;
  bool FKeepChunks;
  TChunk FSpare;
  size_t FFront = 0;  // bytes of the first chunk already taken
  size_t FSize = 0;
};
