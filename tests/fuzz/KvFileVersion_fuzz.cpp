// A downloaded file into the version reader and the signature check:
// whatever its bytes, nothing is read outside them, and a trailer is only
// ever taken as one when its length fits the file exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvFileVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (auto V = KvReadFileVersion(Data, Size)) {
    if (KvFormatFileVersion("%d.%d.%d.%d", *V).size() > 23) abort();
  }
  static const ByteArray Key(KvEd25519PublicKeySize, 0x5a);
  size_t Payload = 0;
  if (KvCheckAppendedSignature(Data, Size, Key, &Payload) != TKvSignatureStatus::NotSigned &&
      Payload + KvAppendedSignatureSize != Size)
    abort();
  return 0;
}
