#pragma once
// The crypto provider layer: algorithm identifiers, the provider manager that
// answers which algorithms are available, and the factories that the SSH
// client uses. Implemented on OpenSSL 3 (default + legacy providers),
// libgcrypt (IDEA, Twofish, Serpent, and CTR for the 64-bit block ciphers)
// and Nettle (UMAC, and Twofish with a 192-bit key).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

// Symmetric algorithms. Twofish and Serpent are sized: the availability
// question is asked per key size.
enum class TKvSymAlgorithm {
  Identity,  // the "none" cipher
  TripleDES,
  DES,
  Blowfish,
  Twofish128,
  Twofish192,
  Twofish256,
  AES128,
  AES192,
  AES256,
  Serpent128,
  Serpent192,
  Serpent256,
  RC4,
  IDEA,
  CAST128,
  ChaCha20,
};

enum class TKvSymMode {
  None,     // for the identity cipher
  CBC,
  CTR,
  Stream,   // RC4
  GCM,
  ChaCha20Poly1305,
  CFB,      // full-block cipher feedback (IDEA of the SSH-1 protocol)
};

// Hash and MAC algorithms. Unknown is the "unknown algorithm" value.
enum class TKvHashAlgorithm {
  Unknown,
  MD5,
  SHA1,
  SHA224,
  SHA256,
  SHA384,
  SHA512,
  RIPEMD160,
  HMAC_MD5,
  HMAC_SHA1,
  HMAC_SHA256,
  HMAC_SHA512,
  HMAC_RIPEMD160,
  UMAC32,
  UMAC64,
  UMAC96,
  UMAC128,
  Poly1305,
};

// Public-key algorithms (host keys, client keys, key agreement).
enum class TKvPublicKeyAlgorithm {
  RSA,
  DSA,
  ECDSA,
  DH,
  ECDH,
  X25519,
};

// The curves of the SSH curve table, in its order.
enum class TKvCurve {
  NistP256,
  NistP384,
  NistP521,
  NistK163,
  NistP192,
  NistP224,
  NistK233,
  NistB233,
  NistK283,
  NistK409,
  NistB409,
  NistK571,
  Curve25519,  // in short Weierstrass form, for ECDSA and ECDH
};

class TKvSymmetricCrypto;  // defined in KvSymmetric.h

// Answers which algorithms the installed libraries really provide.
// Virtual so that an application (or a test) can narrow the set.
class TKvCryptoProviderManager {
 public:
  virtual ~TKvCryptoProviderManager() = default;
  virtual bool IsSymmetricSupported(TKvSymAlgorithm Alg, TKvSymMode Mode) const;
  virtual bool IsHashSupported(TKvHashAlgorithm Alg) const;
  virtual bool IsPublicKeySupported(TKvPublicKeyAlgorithm Alg) const;
  virtual bool IsCurveSupported(TKvCurve Curve) const;
  // The process-wide default manager.
  static TKvCryptoProviderManager& Default();
};

// A new symmetric object for the algorithm and mode, with no padding.
// TagSize is the AEAD tag length (GCM, ChaCha20-Poly1305); SkipKeystream the
// number of keystream bytes an RC4 object discards after keying. Returns
// nullptr when the manager does not support the pair. Manager nullptr means
// the default manager.
std::unique_ptr<TKvSymmetricCrypto> KvCreateSymmetricCrypto(const TKvCryptoProviderManager* Manager,
                                                            TKvSymAlgorithm Alg, TKvSymMode Mode,
                                                            int TagSize = 0, int SkipKeystream = 0);

// Loads the OpenSSL providers (default and legacy) and initialises libgcrypt,
// once per process. Every entry point of the layer calls it; code that uses
// OpenSSL directly for legacy algorithms calls it first.
void KvCryptoInitialize();

// Cryptographically strong random bytes (OpenSSL's generator); raises
// EKvCryptoError when the generator fails.
void KvRandomBytes(uint8_t* Out, size_t Size);
ByteArray KvRandomBytes(size_t Size);

// Compares in time that depends on Size only (MACs, tags). Arrays of
// different sizes are unequal.
bool KvConstantTimeEqual(const uint8_t* A, const uint8_t* B, size_t Size);
bool KvConstantTimeEqual(const ByteArray& A, const ByteArray& B);

// One-shot digest of a plain hash algorithm (MD5, SHA-1, SHA-2, RIPEMD-160).
// Raises EKvCryptoError (KvSymmetric.h) for an algorithm that is no plain hash.
ByteArray KvHash(TKvHashAlgorithm Alg, const uint8_t* Data, size_t Size);
inline ByteArray KvHash(TKvHashAlgorithm Alg, const ByteArray& Data) { return KvHash(Alg, Data.data(), Data.size()); }
// The same into storage that is wiped: a key derived from a passphrase.
TKvSecretBytes KvHashSecret(TKvHashAlgorithm Alg, std::span<const uint8_t> Data);
