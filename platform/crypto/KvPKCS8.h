#pragma once
// PKCS#8 private keys (RFC 5208, RFC 5958) on OpenSSL: the PrivateKeyInfo
// and, with a passphrase, the EncryptedPrivateKeyInfo of PKCS#5 v2 (PBES2).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

class TKvPublicKeyMaterial;
class TKvCryptoProviderManager;

// Object identifiers of the key algorithms.
inline constexpr char PKCS8_OID_RSA[] = "1.2.840.113549.1.1.1";
inline constexpr char PKCS8_OID_DSA[] = "1.2.840.10040.4.1";
inline constexpr char PKCS8_OID_EC[] = "1.2.840.10045.2.1";

class TKvPKCS8PrivateKey {
 public:
  // Most work an encrypted key may ask for before its passphrase is tried:
  // PBKDF2 (and PKCS#5 v1, PKCS#12) iterations, and the product N r p of
  // scrypt. Tools write 2,048 (OpenSSL, ssh-keygen) to 10,000 iterations and
  // N r p of 131,072, and advice for new files goes up to 600,000
  // iterations; at the bounds a try stays under a second, where a count of
  // 2^31 would take half an hour.
  static constexpr int64_t MaxIterations = 1000000;
  static constexpr uint64_t MaxScryptCost = uint64_t(1) << 20;

  TKvPKCS8PrivateKey() = default;
  TKvPKCS8PrivateKey(const TKvPKCS8PrivateKey&) = delete;
  TKvPKCS8PrivateKey& operator=(const TKvPKCS8PrivateKey&) = delete;

  // Reads a PrivateKeyInfo or an EncryptedPrivateKeyInfo, as PEM ("PRIVATE
  // KEY", "ENCRYPTED PRIVATE KEY") or DER; an encrypted one is decrypted with
  // Passphrase. False for anything else, a wrong passphrase and a key whose
  // passphrase derivation costs more than the bounds above included.
  bool LoadFromBuffer(const uint8_t* Data, size_t Size, std::string_view Passphrase);

  // The key algorithm's object identifier in dotted form.
  const std::string& AlgorithmOID() const { return FAlgorithmOID; }
  // The DER element of the algorithm parameters; empty when there are none.
  const ByteArray& Parameters() const { return FParameters; }
  // The content of the privateKey OCTET STRING (for RSA the PKCS#1
  // RSAPrivateKey, for DSA the INTEGER x, for EC the ECPrivateKey).
  const TKvSecretBytes& KeyMaterial() const { return FKeyMaterial; }
  // The key as the provider reads the whole PrivateKeyInfo (RSA, DSA, EC);
  // nullptr when it cannot.
  std::unique_ptr<TKvPublicKeyMaterial> Key(const TKvCryptoProviderManager* Manager = nullptr) const;

  // The key as PEM text: without passphrase a PrivateKeyInfo under "PRIVATE
  // KEY"; with one an EncryptedPrivateKeyInfo (PBES2, PBKDF2, DES-EDE3-CBC)
  // under "ENCRYPTED PRIVATE KEY". Lines end with LF. False when the key has
  // no secret part or the library fails.
  static bool SaveToPEM(const TKvPublicKeyMaterial& Key, std::optional<std::string_view> Passphrase,
                        TKvSecretText& Out);

 private:
  std::string FAlgorithmOID;
  ByteArray FParameters;
  TKvSecretBytes FKeyMaterial;
  TKvSecretBytes FInfo;  // the PrivateKeyInfo DER, decrypted
};
