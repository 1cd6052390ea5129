#pragma once
// Symmetric cipher objects of the crypto provider layer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

// Raised by the crypto layer when the library refuses an operation
// (bad key length, library failure).
class EKvCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Key bytes and IV bytes of a symmetric object.
class TKvSymmetricKeyMaterial {
 public:
  // Copies the key; the one it replaces is wiped first.
  void SetKey(std::span<const uint8_t> Key) {
    KvSecureZero(FKey.data(), FKey.size());
    FKey.assign(Key.begin(), Key.end());
  }
  // A derived IV is as secret as its key: the one it replaces is wiped too.
  void SetIV(std::span<const uint8_t> IV) {
    KvSecureZero(FIV.data(), FIV.size());
    FIV.assign(IV.begin(), IV.end());
  }
  const ByteArray& Key() const { return FKey; }
  const ByteArray& IV() const { return FIV; }
  ~TKvSymmetricKeyMaterial();  // wipes the key and the IV

 private:
  ByteArray FKey, FIV;
};

// Which Poly1305 construction a ChaCha20-Poly1305 object uses.
enum class TKvChaChaConstruction {
  OpenSSH,  // tag over the encrypted length followed by the ciphertext
  RFC8439,  // AEAD: AD and ciphertext each zero-padded to 16, then both 64-bit lengths
};

// One keyed cipher in one direction. CBC, CTR and stream objects run on
// across calls (chaining value, counter or keystream continue). In and Out
// may be the same buffer (not partly overlapping ones). ChaCha20 objects,
// the AEAD one included, take the 32-byte key; the SSH client splits the
// table's 64 key bytes between the AEAD object and the length-field object.
class TKvSymmetricCrypto {
 public:
  virtual ~TKvSymmetricCrypto() = default;

  virtual TKvSymAlgorithm Algorithm() const = 0;
  virtual TKvSymMode Mode() const = 0;
  virtual int BlockSize() const = 0;  // 1 for stream ciphers
  virtual int TagSize() const = 0;    // 0 when not AEAD

  virtual void SetKeyMaterial(const TKvSymmetricKeyMaterial& Material) = 0;
  // Key the object for one direction; raises EKvCryptoError on failure.
  virtual void InitEncrypt() = 0;
  virtual void InitDecrypt() = 0;

  // Streaming modes (CBC: Size a multiple of the block size).
  virtual void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) = 0;
  virtual void Decrypt(const uint8_t* In, uint8_t* Out, size_t Size) = 0;

  // Nonce: GCM (12 bytes) and ChaCha20 (12 bytes: the block counter starts
  // at 0 for the plain stream object and at 1 for the AEAD body).
  virtual void SetNonce(const uint8_t* Nonce, size_t Size) = 0;
  virtual void SetAssociatedData(const uint8_t* Data, size_t Size) = 0;
  virtual void SetConstruction(TKvChaChaConstruction Construction) {}
  // One-shot authenticated encryption and decryption under the current
  // nonce and associated data; Tag holds TagSize() bytes. Decryption returns
  // false when the tag does not match (Out is then undefined).
  virtual void EncryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, uint8_t* Tag) = 0;
  virtual bool DecryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, const uint8_t* Tag) = 0;
};
