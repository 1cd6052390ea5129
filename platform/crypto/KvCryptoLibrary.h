#pragma once
// Internal to the crypto layer: the library handles that are fetched once per
// process and shared (read-only) by every object, and the per-library cipher
// factories behind KvCreateSymmetricCrypto.
#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/KvCrypto.h"

class TKvSymmetricCrypto;

// Fetched OpenSSL ciphers; nullptr when the providers do not have them.
enum class TKvEVPCipherId {
  AES128CBC, AES192CBC, AES256CBC,
  AES128CTR, AES192CTR, AES256CTR,
  AES128GCM, AES256GCM, AES192GCM,
  TripleDESCBC, DESCBC, BlowfishCBC, CAST128CBC,
  RC4, ChaCha20, ChaCha20Poly1305,
  Count,
};
const EVP_CIPHER* KvEVPCipher(TKvEVPCipherId Id);

// Fetched digests for the plain hash values (MD5 ... RIPEMD160) and for the
// HMAC values (the HMAC's digest); nullptr otherwise.
const EVP_MD* KvEVPDigest(TKvHashAlgorithm Alg);
// The digest's OpenSSL name (the HMAC's digest for HMAC values).
const char* KvEVPDigestName(TKvHashAlgorithm Alg);

// Fetched MACs ("HMAC", "POLY1305"); nullptr when missing.
EVP_MAC* KvEVPMacHMAC();
EVP_MAC* KvEVPMacPoly1305();

// True when libgcrypt initialised (version check passed).
bool KvGcryptReady();

// libgcrypt algorithm and mode numbers for a pair, 0 when libgcrypt is not the
// library for it.
int KvGcryptAlgorithm(TKvSymAlgorithm Alg);
int KvGcryptMode(TKvSymMode Mode);
// Whether the layer takes a key of Size bytes for the algorithm (a fixed
// size for the sized ciphers, a range for Blowfish, CAST-128 and RC4).
bool KvKeySizeValid(TKvSymAlgorithm Alg, size_t Size);

// Library probes (the manager caches its answers).
bool KvProbeOpenSSLCipher(TKvSymAlgorithm Alg, TKvSymMode Mode);
bool KvProbeGcryptCipher(TKvSymAlgorithm Alg, TKvSymMode Mode);  // cached
bool KvProbeNettleCipher(TKvSymAlgorithm Alg, TKvSymMode Mode);

// Factories; nullptr when the library is not the one for the pair.
std::unique_ptr<TKvSymmetricCrypto> KvCreateOpenSSLCipher(TKvSymAlgorithm Alg, TKvSymMode Mode, int TagSize,
                                                          int SkipKeystream);
std::unique_ptr<TKvSymmetricCrypto> KvCreateGcryptCipher(TKvSymAlgorithm Alg, TKvSymMode Mode);
std::unique_ptr<TKvSymmetricCrypto> KvCreateNettleCipher(TKvSymAlgorithm Alg, TKvSymMode Mode);
std::unique_ptr<TKvSymmetricCrypto> KvCreateIdentityCipher();

// Raises EKvCryptoError with the text and the first OpenSSL error queued.
[[noreturn]] void KvThrowOpenSSL(const char* What);
