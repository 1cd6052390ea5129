#pragma once
// OpenSSL helpers shared by the key material classes (not part of the API).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

namespace kvpk {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

inline BNPtr ToBN(std::span<const uint8_t> B) { return BNPtr(BN_bin2bn(B.data(), int(B.size()), nullptr)); }

// Builds a key of KeyType from parameters; nullptr on failure (errors cleared).
EVP_PKEY* FromData(const char* KeyType, OSSL_PARAM_BLD* Bld, bool Secret);

// A big-number parameter as a minimal big-endian magnitude (TBytes is
// ByteArray, or TKvSecretBytes for a private one).
template <class TBytes>
bool GetBN(const EVP_PKEY* Key, const char* Name, TBytes& Out) {
  BIGNUM* b = nullptr;
  if (!Key || EVP_PKEY_get_bn_param(Key, Name, &b) <= 0) {
    ERR_clear_error();
    return false;
  }
  BNPtr hold(b);
  TBytes r(size_t(BN_num_bytes(b)));
  if (!r.empty()) BN_bn2bin(b, r.data());
  Out.swap(r);
  return true;
}

// Pushes big numbers into the builder; the BIGNUMs must outlive the build,
// so they are kept in Keep.
bool PushBN(OSSL_PARAM_BLD* Bld, const char* Name, std::span<const uint8_t> Value, std::vector<BNPtr>& Keep);

// OpenSSL's digest of a plain hash; nullptr for any other algorithm.
const EVP_MD* DigestOf(TKvHashAlgorithm Hash);

}  // namespace kvpk
