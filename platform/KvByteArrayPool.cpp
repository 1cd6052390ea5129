#include "platform/KvByteArrayPool.h"

#include <mutex>
#include <utility>

namespace {

// Room for the buffers of a few clients that come and go in turn.
constexpr size_t kMaxHeld = 8;

std::mutex gLock;

// Never destroyed: a client that outlives the other static objects may
// still give its buffers back at exit.
std::vector<ByteArray>& Held() {
  static auto* held = new std::vector<ByteArray>;
  return *held;
}

}  // namespace

namespace KvByteArrayPool {

ByteArray Acquire(size_t Size) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto& held = ::Held();
    // The smallest that fits, so a small request does not take a large one.
    size_t best = held.size();
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].capacity() >= Size && (best == held.size() || held[i].capacity() < held[best].capacity())) best = i;
    if (best < held.size()) {
      ByteArray a = std::move(held[best]);
      held.erase(held.begin() + ptrdiff_t(best));
      // Within the capacity: shrinking or growing moves no memory, and only
      // bytes beyond the old size are filled.
      a.resize(Size);
      return a;
    }
  }
  return ByteArray(Size);
}

void Release(ByteArray&& Array) {
  if (Array.capacity() == 0) return;
  ByteArray a = std::move(Array);
  std::lock_guard<std::mutex> lock(gLock);
  auto& held = ::Held();
  if (held.size() < kMaxHeld) held.push_back(std::move(a));
}

size_t Held() {
  std::lock_guard<std::mutex> lock(gLock);
  return ::Held().size();
}

}  // namespace KvByteArrayPool
