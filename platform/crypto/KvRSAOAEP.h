#pragma once
// RSAES-OAEP (RFC 8017, 7.1) with an empty label and one hash for the label
// and MGF1, as the RSA key exchange uses it (SHA-1 or SHA-256).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

class TKvRSAKeyMaterial;

// Longest message a key of ModulusBits can carry: k - 2 hLen - 2 bytes; 0
// when none fits or the hash is no plain hash.
size_t KvRSAOAEPMaxMessage(int ModulusBits, TKvHashAlgorithm Hash);

// False (Out empty) when the key is empty, the hash is no plain hash or the
// message is too long for the key.
bool KvRSAEncryptOAEP(const TKvRSAKeyMaterial& Key, TKvHashAlgorithm Hash, std::span<const uint8_t> Message,
                      ByteArray& Out);
// Needs the secret key; false on any decoding error.
bool KvRSADecryptOAEP(const TKvRSAKeyMaterial& Key, TKvHashAlgorithm Hash, const ByteArray& Cipher, ByteArray& Out);
