#pragma once
// A process-wide pool of large byte arrays. The SSH client takes its
// receive and send buffers from it at creation and gives them back at
// destruction, so that a client made after another one reuses its memory
// instead of allocating and zero-filling some 400 KB again.
//
//   ByteArray buf = KvByteArrayPool::Acquire(263168);
//   ...
//   KvByteArrayPool::Release(std::move(buf));
//
// A reused array is not cleared: its holder never reads a byte it did not
// write. The pool keeps a few arrays at most; thread-safe.
#include <cstddef>

#include "platform/KvTypes.h"

namespace KvByteArrayPool {
// An array of Size bytes: a pooled one with room for it when there is one
// (its bytes as they were), else a new zero-filled one.
ByteArray Acquire(size_t Size);
// Takes the array back; dropped when the pool is full.
void Release(ByteArray&& Array);
// Arrays held now.
size_t Held();
}  // namespace KvByteArrayPool
