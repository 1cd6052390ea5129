#pragma once
// Public-key material of the crypto provider layer: RSA, DSA and EC keys as
// OpenSSL holds them, with loading and saving in the DER forms the key files
// use, and signing and verification.
//
//   RSA  PKCS#1 v1.5 signatures with the hash given (SHA-1, SHA-256, SHA-512 ...)
//   DSA  FIPS 186 signatures, DER SEQUENCE { r, s }
//   EC   ECDSA signatures, DER SEQUENCE { r, s } (VerifyRS/SignRS take r and s)
//
// Failures of loading and verification answer false; Sign and Generate raise
// EKvCryptoError. Secret material is wiped by OpenSSL when the key is freed;
// the private values and DER handed out are TKvSecretBytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

struct evp_pkey_st;

class TKvPublicKeyMaterial {
 public:
  explicit TKvPublicKeyMaterial(const TKvCryptoProviderManager* Manager = nullptr) : FManager(Manager) {}
  virtual ~TKvPublicKeyMaterial();
  TKvPublicKeyMaterial(const TKvPublicKeyMaterial&) = delete;
  TKvPublicKeyMaterial& operator=(const TKvPublicKeyMaterial&) = delete;

  virtual TKvPublicKeyAlgorithm Algorithm() const = 0;
  // A new object holding the same key (secret part included).
  virtual std::unique_ptr<TKvPublicKeyMaterial> Clone() const = 0;

  const TKvCryptoProviderManager* CryptoProviderManager() const { return FManager; }
  bool Valid() const { return FKey != nullptr; }
  bool IsSecret() const { return FSecret; }
  int Bits() const;
  void Clear();

  // The algorithm's own DER of the secret key: PKCS#1 RSAPrivateKey, the DSA
  // SEQUENCE { 0, p, q, g, y, x }, RFC 5915 ECPrivateKey.
  bool LoadSecret(const uint8_t* Data, size_t Size);
  bool LoadSecret(std::span<const uint8_t> Der) { return LoadSecret(Der.data(), Der.size()); }
  TKvSecretBytes SaveSecret() const;  // empty when there is no secret part
  // True when the secret part belongs to the public part, so that the key
  // signs what its public part verifies (a corrupt file or a wrong
  // passphrase fails here). False for a key without secret part.
  virtual bool CheckKeyPair() const;

  // The raw public form: RSA the PKCS#1 RSAPublicKey DER, DSA a DER INTEGER
  // holding y (domain parameters must be set first), EC 0x04 || X || Y
  // (curve must be set first).
  virtual bool LoadPublic(const uint8_t* Data, size_t Size) = 0;
  bool LoadPublic(const ByteArray& Raw) { return LoadPublic(Raw.data(), Raw.size()); }
  virtual ByteArray SavePublic() const = 0;

  // X.509 SubjectPublicKeyInfo DER (the body of a "PUBLIC KEY" PEM block).
  bool LoadSubjectPublicKeyInfo(const uint8_t* Data, size_t Size);
  ByteArray SaveSubjectPublicKeyInfo() const;

  // Signature over Data hashed with Hash.
  bool Verify(TKvHashAlgorithm Hash, const uint8_t* Data, size_t Size, const uint8_t* Signature,
              size_t SignatureSize) const;
  bool Verify(TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& Signature) const {
    return Verify(Hash, Data.data(), Data.size(), Signature.data(), Signature.size());
  }
  ByteArray Sign(TKvHashAlgorithm Hash, const uint8_t* Data, size_t Size) const;
  ByteArray Sign(TKvHashAlgorithm Hash, const ByteArray& Data) const { return Sign(Hash, Data.data(), Data.size()); }

  // The OpenSSL key (not owned by the caller); nullptr when empty.
  evp_pkey_st* Handle() const { return FKey; }
  // Takes over Key (owned afterwards); false when it is of another type.
  bool Assign(evp_pkey_st* Key);

 protected:
  virtual int KeyType() const = 0;  // EVP_PKEY_RSA, EVP_PKEY_DSA, EVP_PKEY_EC
  virtual const char* KeyTypeName() const = 0;
  // Called after a key was assigned (the EC class learns its curve here).
  virtual void KeyAssigned() {}
  void CopyKeyTo(TKvPublicKeyMaterial& Dest) const;

  const TKvCryptoProviderManager* FManager;
  evp_pkey_st* FKey = nullptr;
  bool FSecret = false;
};

class TKvRSAKeyMaterial : public TKvPublicKeyMaterial {
 public:
  using TKvPublicKeyMaterial::TKvPublicKeyMaterial;
  TKvPublicKeyAlgorithm Algorithm() const override { return TKvPublicKeyAlgorithm::RSA; }
  std::unique_ptr<TKvPublicKeyMaterial> Clone() const override;
  bool LoadPublic(const uint8_t* Data, size_t Size) override;
  using TKvPublicKeyMaterial::LoadPublic;
  ByteArray SavePublic() const override;

  // Values are big-endian magnitudes.
  bool SetPublic(const ByteArray& N, const ByteArray& E);
  using TValue = std::span<const uint8_t>;
  bool SetPrivate(TValue N, TValue E, TValue D, TValue P, TValue Q, TValue DP, TValue DQ, TValue QInv);
  bool GetPublic(ByteArray& N, ByteArray& E) const;
  bool GetPrivate(TKvSecretBytes& D, TKvSecretBytes& P, TKvSecretBytes& Q, TKvSecretBytes& DP, TKvSecretBytes& DQ,
                  TKvSecretBytes& QInv) const;
  void Generate(int Bits, uint32_t PublicExponent = 65537);
  // n = p q, e d = 1 modulo p - 1 and q - 1, and the CRT values agree.
  bool CheckKeyPair() const override;
  // PKCS#1 v1.5 encryption (block type 2): the result has the modulus's
  // size in bytes. Raises EKvCryptoError when the key is empty or the data
  // does not fit (more than the modulus bytes less 11).
  ByteArray EncryptPKCS1(const uint8_t* Data, size_t Size) const;
  ByteArray EncryptPKCS1(const ByteArray& Data) const { return EncryptPKCS1(Data.data(), Data.size()); }
  // Its inverse with the secret part; false when there is none or the
  // padding is wrong.
  bool DecryptPKCS1(const uint8_t* Data, size_t Size, ByteArray& Out) const;
  bool DecryptPKCS1(const ByteArray& Data, ByteArray& Out) const { return DecryptPKCS1(Data.data(), Data.size(), Out); }

 protected:
  int KeyType() const override;
  const char* KeyTypeName() const override { return "RSA"; }
};

class TKvDSAKeyMaterial : public TKvPublicKeyMaterial {
 public:
  using TKvPublicKeyMaterial::TKvPublicKeyMaterial;
  TKvPublicKeyAlgorithm Algorithm() const override { return TKvPublicKeyAlgorithm::DSA; }
  std::unique_ptr<TKvPublicKeyMaterial> Clone() const override;
  bool LoadPublic(const uint8_t* Data, size_t Size) override;
  using TKvPublicKeyMaterial::LoadPublic;
  ByteArray SavePublic() const override;

  // Domain parameters for a following LoadPublic of the raw y.
  void SetParameters(const ByteArray& P, const ByteArray& Q, const ByteArray& G);
  bool SetPublic(const ByteArray& P, const ByteArray& Q, const ByteArray& G, const ByteArray& Y);
  bool SetPrivate(const ByteArray& P, const ByteArray& Q, const ByteArray& G, const ByteArray& Y,
                  std::span<const uint8_t> X);
  bool GetPublic(ByteArray& P, ByteArray& Q, ByteArray& G, ByteArray& Y) const;
  bool GetPrivate(TKvSecretBytes& X) const;
  void Generate(int Bits = 1024, int QBits = 160);
  // q divides p - 1, g has order q and y = g^x mod p.
  bool CheckKeyPair() const override;

 protected:
  int KeyType() const override;
  const char* KeyTypeName() const override { return "DSA"; }
  void KeyAssigned() override;

 private:
  ByteArray FP, FQ, FG;
};

class TKvECKeyMaterial : public TKvPublicKeyMaterial {
 public:
  using TKvPublicKeyMaterial::TKvPublicKeyMaterial;
  TKvPublicKeyAlgorithm Algorithm() const override { return TKvPublicKeyAlgorithm::ECDSA; }
  std::unique_ptr<TKvPublicKeyMaterial> Clone() const override;
  bool LoadPublic(const uint8_t* Data, size_t Size) override;
  using TKvPublicKeyMaterial::LoadPublic;
  ByteArray SavePublic() const override;

  // The curve by the SSH table's identifier, or by any OpenSSL curve name
  // ("prime256v1", "sect571r1", "brainpoolP512t1" ...) or "curve25519" (in
  // short Weierstrass form, built from its parameters). False when OpenSSL
  // has no such curve.
  bool SetCurve(TKvCurve Curve);
  bool SetCurveName(const std::string& Name);
  const std::string& CurveName() const { return FCurveName; }
  // Bytes of one coordinate on the curve; 0 before a curve is set.
  int FieldBytes() const;

  bool SetPublicPoint(const ByteArray& X, const ByteArray& Y);
  // D alone computes the public point.
  bool SetPrivate(std::span<const uint8_t> D, const ByteArray& X = {}, const ByteArray& Y = {});
  // Coordinates padded to FieldBytes().
  bool GetPublicPoint(ByteArray& X, ByteArray& Y) const;
  bool GetPrivate(TKvSecretBytes& D) const;
  void Generate();

  bool VerifyRS(TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& R, const ByteArray& S) const;

 protected:
  int KeyType() const override;
  const char* KeyTypeName() const override { return "EC"; }
  void KeyAssigned() override;

 private:
  std::string FCurveName;
};

// The name SetCurveName takes for an SSH table curve: OpenSSL's, or
// "curve25519" for the one curve built from its parameters.
const char* KvECCurveName(TKvCurve Curve);
// Every named curve OpenSSL offers for ECDSA.
std::vector<std::string> KvECCurveNames();

// A DSA or ECDSA verification with r and s given apart.
bool KvVerifyRS(const TKvPublicKeyMaterial& Key, TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& R,
                const ByteArray& S);

// Key material of the right class for an OpenSSL key (one reference is taken).
std::unique_ptr<TKvPublicKeyMaterial> KvWrapKeyMaterial(evp_pkey_st* Key, const TKvCryptoProviderManager* Manager);
