// Peer bytes into the inflate stream of the packet path: whatever they are,
// the output stays within the caller's limit (plus one chunk) and failures
// are EKvCompressionError only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/crypto/KvZlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  // First byte: the limit in KiB (1..256); second: where the first packet ends.
  size_t limit = (static_cast<size_t>(Data[0]) + 1) * 1024;
  size_t rest = Size - 2;
  size_t cut = rest == 0 ? 0 : Data[1] % (rest + 1);
  const uint8_t* body = Data + 2;
  TKvInflateContext in;
  in.Init();
  for (int packet = 0; packet < 2; ++packet) {
    const uint8_t* p = packet == 0 ? body : body + cut;
    size_t n = packet == 0 ? cut : rest - cut;
    ByteArray out;
    try {
      in.Inflate(p, n, out, limit);
    } catch (const EKvCompressionError&) {
      if (out.size() > limit + 65536) abort();
      return 0;
    }
    if (out.size() > limit) abort();
  }
  return 0;
}
