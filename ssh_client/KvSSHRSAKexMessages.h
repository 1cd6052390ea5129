#pragma once
// Messages and steps of the RSA key exchange (RFC 4432, "rsa1024-sha1" and
// "rsa2048-sha256"): the server's transient key, the client's secret under
// RSAES-OAEP and the server's signature.
//
// Readers take the whole payload (message number first) and read through
// the bounded reader: a field that runs past the payload, or a message of
// another number, raises EKvSSHError("Invalid size") (error 6).
#include <cstddef>
#include <cstdint>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

class TKvRSAKeyMaterial;

struct TKvKexRSAParams {
  int MinModulusBits = 0;  // of the transient key
  TKvHashAlgorithm Hash = TKvHashAlgorithm::Unknown;
  int HashBits = 0;        // HLEN
};
// The parameters of kex index 4 or 5; false for any other index.
bool SSHKexRSAParams(int KexIndex, TKvKexRSAParams& Params);

struct TKvKexRSAPubKey {
  ByteArray HostKey;       // K_S as it came
  ByteArray TransientKey;  // K_T as it came
};
TKvKexRSAPubKey SSHReadKexRSAPubKey(const uint8_t* Payload, size_t Length);

// K_T as an "ssh-rsa" blob (string name, mpint e, mpint n) whose modulus has
// at least MinModulusBits, with e odd and at least 3 and n odd; false for
// anything else, unreadable fields included.
bool SSHLoadTransientRSAKey(const ByteArray& Blob, int MinModulusBits, TKvRSAKeyMaterial& Key);

// Random bytes of the secret for a modulus of ModulusBits:
// ((KLEN - 2 HLEN - 49) div 8) - 1; 0 when the key is too small for any.
size_t SSHKexRSASecretBytes(int ModulusBits, int HashBits);

// The client's secret, in wiping storage.
struct TKvKexRSASecret {
  TKvSecretBytes K;       // magnitude
  TKvSecretBytes MPIntK;  // mpint(K): what is encrypted, hashed and derived from
  ByteArray Encrypted;    // RSAES-OAEP of MPIntK under K_T
  TKvKexRSASecret() = default;
  TKvKexRSASecret(const TKvKexRSASecret&) = delete;
  TKvKexRSASecret& operator=(const TKvKexRSASecret&) = delete;
};
// Draws K for the transient key and encrypts it; false when the key is too
// small for the exchange's hash or the encryption fails.
bool SSHMakeKexRSASecret(const TKvRSAKeyMaterial& TransientKey, const TKvKexRSAParams& Params,
                         TKvKexRSASecret& Secret);

ByteArray SSHWriteKexRSASecret(const ByteArray& EncryptedSecret);

// KEXRSA_DONE: the signature blob.
ByteArray SSHReadKexRSADone(const uint8_t* Payload, size_t Length);
// A signature blob: string algorithm name, string signature bytes.
void SSHReadSignatureBlob(const ByteArray& Blob, ByteArray& Name, ByteArray& Signature);
// r and s of a DSA signature: 20 bytes each. Signature bytes of any other
// length raise EKvSSHError("Invalid size").
void SSHSplitDSSSignature(const ByteArray& Signature, ByteArray& R, ByteArray& S);
