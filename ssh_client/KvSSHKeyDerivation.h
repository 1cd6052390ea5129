#pragma once
// Session keys of an SSH-2 key exchange (RFC 4253, section 7.2) and the
// packet protection objects built from them.
#include <cstddef>
#include <memory>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"
#include "ssh_client/KvSSHPacketProtection.h"

// HASH(K || H || Letter || SessionID), extended by HASH(K || H || all so
// far) until Needed bytes, then cut to Needed. K is the shared secret as an
// SSH mpint (uint32 length and bytes, WriteMPInt); Hash is the exchange-hash
// algorithm. Needed 0 gives an empty string. Raises EKvSSHProtectionError
// when the hash cannot be made.
TKvSecretBytes DeriveKey(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H, char Letter,
                         const ByteArray& SessionID, size_t Needed, const TKvCryptoProviderManager* Manager = nullptr);

// The negotiated algorithms of one direction (indexes into the tables).
struct TSSHDirectionAlgorithms {
  int Cipher;
  int Mac;
  int Compression;
};

// The six derived strings, wiped when freed. Lengths: A and B the block size
// of the direction's cipher, C and D its key size, E and F its MAC's key
// size; "none" gives an empty string.
struct TSSHSessionKeys {
  TKvSecretBytes IVClientToServer;   // A
  TKvSecretBytes IVServerToClient;   // B
  TKvSecretBytes KeyClientToServer;  // C
  TKvSecretBytes KeyServerToClient;  // D
  TKvSecretBytes MacClientToServer;  // E
  TKvSecretBytes MacServerToClient;  // F
  TSSHSessionKeys() = default;
  TSSHSessionKeys(const TSSHSessionKeys&) = delete;
  TSSHSessionKeys& operator=(const TSSHSessionKeys&) = delete;
  TSSHSessionKeys(TSSHSessionKeys&&) = default;
};

TSSHSessionKeys DeriveSessionKeys(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H,
                                  const ByteArray& SessionID, const TSSHDirectionAlgorithms& ClientToServer,
                                  const TSSHDirectionAlgorithms& ServerToClient,
                                  const TKvCryptoProviderManager* Manager = nullptr);

// Both directions' protection, built together so that activation replaces
// both or neither.
struct TSSHNewKeys {
  std::unique_ptr<TKvSSHPacketProtection> ClientToServer;  // encrypts, computes MACs, deflates
  std::unique_ptr<TKvSSHPacketProtection> ServerToClient;  // decrypts, verifies, inflates
};

// Derives A to F and builds the two directions' objects; each starts its
// compression when due ("zlib" at once, "zlib@openssh.com" once
// Authenticated), at CompressionLevel. Raises EKvSSHProtectionError when an
// object of the negotiated algorithms cannot be made or keyed (fatal for
// the connection), EKvCompressionError when zlib cannot start.
TSSHNewKeys CreateSessionProtection(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H,
                                    const ByteArray& SessionID, const TSSHDirectionAlgorithms& ClientToServer,
                                    const TSSHDirectionAlgorithms& ServerToClient, int CompressionLevel,
                                    bool Authenticated, const TKvCryptoProviderManager* Manager = nullptr);
