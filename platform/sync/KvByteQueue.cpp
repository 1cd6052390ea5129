// A byte queue of chunks in arrival order.
#include "platform/sync/KvByteQueue.h"

#include <algorithm>
#include <cstring>

namespace {
// Room a new chunk starts with: several network packets of 16 to 32 KiB,
// so that a few of them make one write.
constexpr size_t kChunkCapacity = 128 * 1024;
}  // namespace

TKvByteQueue::TChunk& TKvByteQueue::Room(size_t Size) {
  if (!FChunks.empty()) {
    TChunk& last = FChunks.back();
    // Written out (only a kept chunk is): filled again from its start.
    if (FChunks.size() == 1 && FFront == last.Used) FFront = last.Used = 0;
    // Within the capacity the chunk never moves: a front being written stays.
    if (last.Capacity - last.Used >= Size) return last;
    // An empty chunk too small for a reservation makes way for one that fits
    // (the front's offset is the front's, unless that is the chunk going).
    if (last.Used == 0) {
      if (FChunks.size() == 1) FFront = 0;
      Retire(std::move(last));
      FChunks.pop_back();
    }
  }
  TChunk c;
  if (FSpare.Data && FSpare.Capacity >= Size) {
    c = std::move(FSpare);
    FSpare = TChunk();
  } else {
    c.Capacity = std::max(Size, kChunkCapacity);
    // Not zeroed: every byte is written before it is read.
    c.Data.reset(new uint8_t[c.Capacity]);
  }
  c.Used = 0;
  FChunks.push_back(std::move(c));
  return FChunks.back();
}

void TKvByteQueue::Retire(TChunk&& Chunk) {
  if (FKeepChunks && (!FSpare.Data || FSpare.Capacity < Chunk.Capacity)) FSpare = std::move(Chunk);
}

void TKvByteQueue::Append(const uint8_t* Data, size_t Size) {
  if (Size == 0) return;
  TChunk& c = Room(Size);
  // Data may lie in the room a reservation had (a packet built there and
  // then handed over as plain bytes).
  std::memmove(c.Data.get() + c.Used, Data, Size);
  c.Used += Size;
  FSize += Size;
}

uint8_t* TKvByteQueue::Reserve(size_t Size) {
  TChunk& c = Room(std::max<size_t>(Size, 1));
  return c.Data.get() + c.Used;
}

void TKvByteQueue::Commit(size_t Size) {
  if (Size == 0 || FChunks.empty()) return;
  TChunk& c = FChunks.back();
  const size_t n = std::min(Size, c.Capacity - c.Used);
  c.Used += n;
  FSize += n;
}

const uint8_t* TKvByteQueue::Front(size_t& Size) const {
  // While bytes are queued the first chunk holds some of them.
  if (FSize == 0) {
    Size = 0;
    return nullptr;
  }
  const TChunk& c = FChunks.front();
  Size = c.Used - FFront;
  return c.Data.get() + FFront;
}

int TKvByteQueue::Gather(iovec* Pieces, int Max) const {
  int n = 0;
  size_t skip = FFront;
  for (const TChunk& c : FChunks) {
    if (n >= Max) break;
    if (c.Used > skip) {
      Pieces[n].iov_base = c.Data.get() + skip;
      Pieces[n].iov_len = c.Used - skip;
      ++n;
    }
    skip = 0;
  }
  return n;
}

void TKvByteQueue::Drop(size_t Count) {
  Count = std::min(Count, FSize);
  FSize -= Count;
  while (!FChunks.empty()) {
    TChunk& front = FChunks.front();
    const size_t n = std::min(Count, front.Used - FFront);
    FFront += n;
    Count -= n;
    if (FFront < front.Used) break;
    // Emptied: it goes, or becomes the spare; a kept last chunk stays.
    if (FKeepChunks && FChunks.size() == 1) break;
    Retire(std::move(front));
    FChunks.pop_front();
    FFront = 0;
  }
}

size_t TKvByteQueue::Take(uint8_t* Dest, size_t Size) {
  size_t taken = 0;
  while (taken < Size) {
    size_t n = 0;
    const uint8_t* p = Front(n);
    if (!p) break;
    n = std::min(n, Size - taken);
    std::memcpy(Dest + taken, p, n);
    taken += n;
    Drop(n);
  }
  return taken;
}

void TKvByteQueue::Clear() {
  FSize = 0;
  if (FKeepChunks && !FChunks.empty()) {
    // The last chunk stays where it is, with nothing in it.
    while (FChunks.size() > 1) FChunks.pop_front();
    FFront = FChunks.front().Used;
    return;
  }
  FChunks.clear();
  FSpare = TChunk();
  FFront = 0;
}
