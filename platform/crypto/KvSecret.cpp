/*
 * Zeroes secret bytes with OPENSSL_cleanse, and wipes then empties public byte and string
 * containers.
 */
#include "platform/crypto/KvSecret.h"

#include <openssl/crypto.h>

void KvSecureZero(void* Data, size_t Size) {
  if (Data && Size) OPENSSL_cleanse(Data, Size);
}

void KvSecureWipe(ByteArray& Data) {
  KvSecureZero(Data.data(), Data.size());
  Data.clear();
}

void KvSecureWipe(std::string& Data) {
  KvSecureZero(Data.data(), Data.size());
  Data.clear();
}
