#pragma once
// X.509 certificate reading: a certificate that carries a public key, with
// an optional private key attached (a key file can hold both). No chain,
// date or name checks here; whoever trusts the key decides.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvPublicKey.h"

struct x509_st;

class TKvX509Certificate {
 public:
  // Longest certificate text or DER that LoadFromBuffer accepts.
  static constexpr size_t MaxSize = 32768;

  explicit TKvX509Certificate(const TKvCryptoProviderManager* Manager = nullptr) : FManager(Manager) {}
  ~TKvX509Certificate();
  TKvX509Certificate(const TKvX509Certificate&) = delete;
  TKvX509Certificate& operator=(const TKvX509Certificate&) = delete;

  // PEM ("CERTIFICATE" block) or DER; false for anything else and for more
  // than MaxSize bytes. A failed load leaves the certificate empty.
  bool LoadFromBuffer(const uint8_t* Data, size_t Size);
  bool LoadFromBuffer(const ByteArray& Data) { return LoadFromBuffer(Data.data(), Data.size()); }
  ByteArray SaveToBuffer() const;  // DER; empty when nothing is loaded
  bool Loaded() const { return FCert != nullptr; }

  // Algorithm of the certified key; false when nothing is loaded or the key
  // is none of RSA, DSA, EC.
  bool PublicKeyAlgorithm(TKvPublicKeyAlgorithm& Alg) const;
  bool GetRSAParams(ByteArray& N, ByteArray& E) const;
  bool GetDSSParams(ByteArray& P, ByteArray& Q, ByteArray& G, ByteArray& Y) const;
  // OpenSSL curve name and the point coordinates padded to the field size.
  bool GetECParams(std::string& CurveName, ByteArray& X, ByteArray& Y) const;
  // One-line subject ("CN=host,O=Org").
  std::string SubjectName() const;

  // The certified public key; nullptr when nothing is loaded.
  const TKvPublicKeyMaterial* KeyMaterial() const { return FKey.get(); }

  // A private key that belongs to the certificate (it must match the
  // certified public key; false otherwise).
  bool SetPrivateKey(const TKvPublicKeyMaterial& Key);
  const TKvPublicKeyMaterial* PrivateKey() const { return FPrivate.get(); }
  bool HasPrivateKey() const { return FPrivate != nullptr; }

  // A copy with its private key.
  std::unique_ptr<TKvX509Certificate> Clone() const;
  void Assign(const TKvX509Certificate& Source);
  void Clear();

 private:
  const TKvCryptoProviderManager* FManager;
  x509_st* FCert = nullptr;
  std::unique_ptr<TKvPublicKeyMaterial> FKey;
  std::unique_ptr<TKvPublicKeyMaterial> FPrivate;
};
