#pragma once
// Internal to the crypto layer: the part every symmetric object shares.
#include <openssl/crypto.h>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvSymmetric.h"

// Common part: algorithm, mode, key material and the failures of the calls a
// family does not have.
class TKvSymmetricBase : public TKvSymmetricCrypto {
 public:
  TKvSymmetricBase(TKvSymAlgorithm Alg, TKvSymMode Mode) : FAlg(Alg), FMode(Mode) {}
  TKvSymAlgorithm Algorithm() const override { return FAlg; }
  TKvSymMode Mode() const override { return FMode; }
  int TagSize() const override { return 0; }
  ~TKvSymmetricBase() override { WipeKey(); }
  // The key is kept for a later re-initialisation; the old one is wiped
  // before it is replaced.
  void SetKeyMaterial(const TKvSymmetricKeyMaterial& Material) override {
    WipeKey();
    FKey = Material.Key();
    FIV = Material.IV();
  }
  void Encrypt(const uint8_t*, uint8_t*, size_t) override { throw EKvCryptoError("cipher has no streaming mode"); }
  void Decrypt(const uint8_t*, uint8_t*, size_t) override { throw EKvCryptoError("cipher has no streaming mode"); }
  void SetNonce(const uint8_t*, size_t) override { throw EKvCryptoError("cipher takes no nonce"); }
  void SetAssociatedData(const uint8_t*, size_t) override { throw EKvCryptoError("cipher takes no associated data"); }
  void EncryptAEAD(const uint8_t*, uint8_t*, size_t, uint8_t*) override {
    throw EKvCryptoError("cipher is not an AEAD cipher");
  }
  bool DecryptAEAD(const uint8_t*, uint8_t*, size_t, const uint8_t*) override {
    throw EKvCryptoError("cipher is not an AEAD cipher");
  }

 protected:
  void CheckKey() const {
    if (!KvKeySizeValid(FAlg, FKey.size())) throw EKvCryptoError("invalid key length");
  }
  void WipeKey() {
    if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
    if (!FIV.empty()) OPENSSL_cleanse(FIV.data(), FIV.size());
  }
  TKvSymAlgorithm FAlg;
  TKvSymMode FMode;
  ByteArray FKey, FIV;
};

