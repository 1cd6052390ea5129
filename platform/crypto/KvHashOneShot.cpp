/*
 * Computes a one-shot digest through OpenSSL's EVP layer. The algorithm enum is mapped to a digest
 * name, the digest is fetched from the default library context on each call, and the output buffer
 * is sized from it.
 */
#include <openssl/evp.h>

#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSymmetric.h"

static const char* DigestName(TKvHashAlgorithm Alg) {
  switch (Alg) {
    case TKvHashAlgorithm::MD5: return "MD5";
    case TKvHashAlgorithm::SHA1: return "SHA1";
    case TKvHashAlgorithm::SHA224: return "SHA224";
    case TKvHashAlgorithm::SHA256: return "SHA256";
    case TKvHashAlgorithm::SHA384: return "SHA384";
    case TKvHashAlgorithm::SHA512: return "SHA512";
    case TKvHashAlgorithm::RIPEMD160: return "RIPEMD160";
    default: return nullptr;
  }
}

// Throws for MAC and Unknown algorithms, which have no name here. The buffer is trimmed to the
// length that EVP_Digest reports.
ByteArray KvHash(TKvHashAlgorithm Alg, const uint8_t* Data, size_t Size) {
  const char* name = DigestName(Alg);
  if (!name) throw EKvCryptoError("not a plain hash algorithm");
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw EKvCryptoError(std::string("digest not available: ") + name);
  ByteArray out(EVP_MD_get_size(md));
  unsigned int len = 0;
  int ok = EVP_Digest(Data, Size, out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  if (!ok) throw EKvCryptoError(std::string("digest failed: ") + name);
  out.resize(len);
  return out;
}
