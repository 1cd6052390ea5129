#pragma once
// A digest computed by OpenSSL directly, apart from the library's crypto
// layer, for known answers of the tests.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/KvTypes.h"

inline ByteArray OpenSSLDigest(const EVP_MD* Md, const ByteArray& In) {
  ByteArray out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(In.data(), In.size(), out.data(), &len, Md, nullptr) != 1) throw std::runtime_error("digest failed");
  out.resize(len);
  return out;
}
