// A byte queue of chunks in arrival order.
#include "platform/sync/KvByteQueue.h"

#include <algorithm>
#include <cstring>

namespace {
// Room a new chunk starts with: several network packets of 16 to 32 KiB,
// so that a few of them make one write.
constexpr size_t kChunkCapacity = 128 * 1024;
}  // namespace

void TKvByteQueue::Append(const uint8_t* Data, size_t Size) {
  if (Size == 0) return;
  // Within the capacity the chunk never moves: a front being written stays.
  if (!FChunks.empty() && FChunks.back().capacity() - FChunks.back().size() >= Size) {
    FChunks.back().insert(FChunks.back().end(), Data, Data + Size);
  } else {
    FChunks.emplace_back();
    FChunks.back().reserve(std::max(Size, kChunkCapacity));
    FChunks.back().assign(Data, Data + Size);
  }
  FSize += Size;
}

const uint8_t* TKvByteQueue::Front(size_t& Size) const {
  if (FChunks.empty()) {
    Size = 0;
    return nullptr;
  }
  Size = FChunks.front().size() - FFront;
  return FChunks.front().data() + FFront;
}

void TKvByteQueue::Drop(size_t Count) {
  while (Count > 0 && !FChunks.empty()) {
    const size_t n = std::min(Count, FChunks.front().size() - FFront);
    FFront += n;
    FSize -= n;
    Count -= n;
    if (FFront == FChunks.front().size()) {
      FChunks.pop_front();
      FFront = 0;
    }
  }
}

size_t TKvByteQueue::Take(uint8_t* Dest, size_t Size) {
  size_t taken = 0;
  while (taken < Size && !FChunks.empty()) {
    ByteArray& front = FChunks.front();
    size_t n = std::min(Size - taken, front.size() - FFront);
    std::memcpy(Dest + taken, front.data() + FFront, n);
    taken += n;
    FFront += n;
    if (FFront == front.size()) {
      FChunks.pop_front();
      FFront = 0;
    }
  }
  FSize -= taken;
  return taken;
}

void TKvByteQueue::Clear() {
  FChunks.clear();
  FFront = 0;
  FSize = 0;
}
