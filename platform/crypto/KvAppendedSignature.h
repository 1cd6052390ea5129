#pragma once
// Programs signed by their maker: an Ed25519 signature appended to the file,
// so the program still runs as it is. The signed file is
//
//   payload | signature (64 bytes, Ed25519 over the payload) | marker (8 bytes)
//           | payload length (8 bytes, little-endian)
//
// and a check accepts it only when the marker is there, the length is
// exactly the size before the trailer and the signature verifies with the
// given public key. Keys: private keys are PEM (PKCS#8, optionally
// encrypted, as `openssl genpkey -algorithm ed25519` writes them); public
// keys are the 32 raw bytes, written as 64 hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/KvTypes.h"

constexpr size_t KvEd25519PublicKeySize = 32;
constexpr size_t KvEd25519SignatureSize = 64;
constexpr size_t KvAppendedSignatureSize = KvEd25519SignatureSize + 8 + 8;
extern const char KvAppendedSignatureMarker[8];  // "KvSig\x01\x00\x00"

enum class TKvSignatureStatus {
  Valid,
  NoKey,         // no (valid) public key to check with
  NotSigned,     // no trailer, or a trailer whose length does not fit the file
  BadSignature,  // the signature does not verify with the key
};

// Raised by key loading, key making and signing.
class EKvSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new key pair: the private key as PEM (encrypted with AES-256 when
// Passphrase is not empty) and the raw public key.
void KvEd25519GenerateKey(std::string& PrivatePEM, ByteArray& PublicKey, const std::string& Passphrase = {});
// The raw public key of a PEM private key.
ByteArray KvEd25519PublicKeyOf(const std::string& PrivatePEM, const std::string& Passphrase = {});

// Payload with its signature trailer appended. A payload that already
// carries a trailer is refused (sign the unsigned file).
ByteArray KvAppendSignature(const ByteArray& Payload, const std::string& PrivatePEM,
                            const std::string& Passphrase = {});

// True when the bytes end with a well-formed trailer (not checked).
bool KvHasAppendedSignature(const uint8_t* Data, size_t Size);
// Checks a signed file's bytes; PayloadSize receives the size before the
// trailer when the form is right.
TKvSignatureStatus KvCheckAppendedSignature(const uint8_t* Data, size_t Size, const ByteArray& PublicKey,
                                            size_t* PayloadSize = nullptr);
inline TKvSignatureStatus KvCheckAppendedSignature(const ByteArray& Signed, const ByteArray& PublicKey,
                                                   size_t* PayloadSize = nullptr) {
  return KvCheckAppendedSignature(Signed.data(), Signed.size(), PublicKey, PayloadSize);
}

// 64 hexadecimal digits (either case) to a public key; false when malformed.
bool KvParseEd25519PublicKey(const std::string& Hex, ByteArray& PublicKey);
std::string KvEd25519PublicKeyHex(const ByteArray& PublicKey);
