#pragma once
// Key agreement of the crypto provider layer, on OpenSSL: finite-field
// Diffie-Hellman over a given group (the two fixed SSH groups built in),
// ECDH on the curves of the SSH curve table, and X25519.
//
// Every object holds one ephemeral key pair. Public values go out and come
// in as big-endian bytes; a peer's value is checked before it is used, and a
// value that fails the check answers false (never an exception). Key
// generation raises EKvCryptoError when the library fails. Secrets are wiped
// when the object goes; shared secrets come out in wiping storage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

struct bignum_st;
class TKvECKeyMaterial;

// The fixed groups: the 1024-bit second Oakley group (RFC 2409, of
// "diffie-hellman-group1-sha1") and the 2048-bit MODP group 14 (RFC 3526, of
// "diffie-hellman-group14-sha1"); both with generator 2. Big-endian bytes.
const ByteArray& KvDHGroup1Prime();
const ByteArray& KvDHGroup14Prime();

// Bits of a private exponent for a prime of PrimeBits bits in an exchange
// whose hash has HashBytes bytes: twice the hash size, and never less than a
// quarter of the prime; always below the prime's size.
int KvDHExponentBits(int PrimeBits, size_t HashBytes);

class TKvDHKeyAgreement {
 public:
  explicit TKvDHKeyAgreement(const TKvCryptoProviderManager* Manager = nullptr);
  ~TKvDHKeyAgreement();
  TKvDHKeyAgreement(const TKvDHKeyAgreement&) = delete;
  TKvDHKeyAgreement& operator=(const TKvDHKeyAgreement&) = delete;

  // A group sent by a server. False (the object keeps no group) when the
  // prime is even, smaller than MinBits or, with MaxBits > 0, larger than
  // MaxBits, or when the generator is not within 2 .. p - 2. Primality is
  // not tested here.
  bool SetGroup(const ByteArray& P, const ByteArray& G, int MinBits = 0, int MaxBits = 0);
  // Group 1 or 14; false for any other number.
  bool SetFixedGroup(int Group);
  bool HasGroup() const;
  int PrimeBits() const;
  // p and g as big-endian magnitudes.
  ByteArray Prime() const;
  ByteArray Generator() const;

  // Draws a random x of ExponentBits bits (top bit set) and computes
  // e = g^x mod p. Raises EKvCryptoError without a group, for a size outside
  // 2 .. bits of p - 1, or when DH is not available on the manager.
  void GenerateKey(int ExponentBits);
  // The key a test or a replay needs: x given (big-endian), e computed.
  bool SetPrivateKey(const ByteArray& X);
  // e, minimal big-endian (empty before GenerateKey).
  const ByteArray& PublicValue() const { return FPublic; }
  // Bytes of x (for the size check of the exchange).
  size_t PrivateValueSize() const;

  // K = f^x mod p as a minimal big-endian magnitude. False when there is no
  // key or when f is not within 1 < f < p - 1 (RFC 4253, section 8).
  bool ComputeSharedSecret(const ByteArray& F, TKvSecretBytes& K) const;

  void Clear();

 private:
  const TKvCryptoProviderManager* FManager;
  bignum_st* FP = nullptr;
  bignum_st* FG = nullptr;
  bignum_st* FX = nullptr;
  ByteArray FPublic;
};

class TKvECDHKeyAgreement {
 public:
  explicit TKvECDHKeyAgreement(const TKvCryptoProviderManager* Manager = nullptr);
  ~TKvECDHKeyAgreement();
  TKvECDHKeyAgreement(const TKvECDHKeyAgreement&) = delete;
  TKvECDHKeyAgreement& operator=(const TKvECDHKeyAgreement&) = delete;

  // False when the curve is not available (on the manager and in OpenSSL).
  bool SetCurve(TKvCurve Curve);
  // Bytes of one coordinate (0 before a curve is set).
  int FieldBytes() const;

  // A new ephemeral key pair on the curve; raises EKvCryptoError without a
  // curve.
  void GenerateKey();
  // A fixed private scalar (big-endian), for known-answer tests.
  bool SetPrivateKey(const ByteArray& D);
  // 0x04 || X || Y, each coordinate left-padded to FieldBytes (RFC 5656).
  const ByteArray& PublicPoint() const { return FPublic; }

  // K: the X coordinate of h * d * Q (cofactor Diffie-Hellman), FieldBytes
  // big-endian bytes. False when there is no key or when PeerPoint is not an
  // uncompressed point of exactly 1 + 2 * FieldBytes bytes that lies on the
  // curve, in its prime-order subgroup.
  bool ComputeSharedSecret(const ByteArray& PeerPoint, TKvSecretBytes& K) const;

  void Clear();

 private:
  const TKvCryptoProviderManager* FManager;
  TKvCurve FCurve = TKvCurve::NistP256;
  std::unique_ptr<TKvECKeyMaterial> FKey;  // the curve, then the key pair
  ByteArray FPublic;
};

// X25519 (RFC 7748) for "curve25519-sha256@libssh.org" (RFC 8731).
class TKvX25519KeyAgreement {
 public:
  static constexpr size_t KeySize = 32;

  explicit TKvX25519KeyAgreement(const TKvCryptoProviderManager* Manager = nullptr);
  ~TKvX25519KeyAgreement();
  TKvX25519KeyAgreement(const TKvX25519KeyAgreement&) = delete;
  TKvX25519KeyAgreement& operator=(const TKvX25519KeyAgreement&) = delete;

  // 32 random bytes (clamped by the function itself) and the public value;
  // raises EKvCryptoError when X25519 is not available.
  void GenerateKey();
  // A fixed 32-byte scalar, for known-answer tests; false for another size.
  bool SetPrivateKey(std::span<const uint8_t> Scalar);
  // 32 bytes (empty before a key is set).
  const ByteArray& PublicKey() const { return FPublic; }

  // K = X25519(scalar, peer), 32 bytes. False when there is no key, when the
  // peer value is not 32 bytes, or when the result is all zero (a low-order
  // peer value, RFC 7748 section 6.1).
  bool ComputeSharedSecret(const ByteArray& PeerPublic, TKvSecretBytes& K) const;

  void Clear();

 private:
  const TKvCryptoProviderManager* FManager;
  TKvSecretBytes FPrivate;
  ByteArray FPublic;
};
