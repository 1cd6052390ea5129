#pragma once
// Exchange hash H of the Diffie-Hellman and elliptic-curve key exchanges
// (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8731), the session
// identifier rule and the group-exchange request size.
//
// Every integer that goes into H (e, f, p, g, K) is hashed as an SSH mpint:
// the builders take plain big-endian magnitudes, with or without leading
// zero bytes, and encode them canonically themselves. A server's f that came
// with a superfluous zero byte is therefore hashed as the server hashed it.
// K is fed to the hash where it lies: no copy of it is made.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"

// What every exchange hash begins with, as strings.
struct TKvSSHKexHashInput {
  ByteArray ClientVersion;  // V_C, the identification line without CR LF
  ByteArray ServerVersion;  // V_S
  ByteArray ClientKexInit;  // I_C, the whole KEXINIT payload, message number included
  ByteArray ServerKexInit;  // I_S
  ByteArray HostKeyBlob;    // K_S as the reply carried it
};

// The group-exchange request as sent (RFC 4419: min, n, max in bits).
struct TKvSSHDHGexRequest {
  uint32_t Min = 1024;
  uint32_t Preferred = 1024;
  uint32_t Max = 8192;
};

// Fixed groups: H(V_C, V_S, I_C, I_S, K_S, mpint e, mpint f, mpint K).
// Each builder returns the digest (20, 32, 48 or 64 bytes), or an empty
// array when the hash is not available on the manager (nullptr: the default).
ByteArray SSHExchangeHashDH(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& E,
                            const ByteArray& F, std::span<const uint8_t> K,
                            const TKvCryptoProviderManager* Manager = nullptr);

// Group exchange: H(V_C, V_S, I_C, I_S, K_S, uint32 min, uint32 n, uint32 max,
// mpint p, mpint g, mpint e, mpint f, mpint K).
ByteArray SSHExchangeHashDHGex(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const TKvSSHDHGexRequest& Request,
                               const ByteArray& P, const ByteArray& G, const ByteArray& E, const ByteArray& F,
                               std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager = nullptr);

// ECDH: H(V_C, V_S, I_C, I_S, K_S, string Q_C, string Q_S, mpint K), K the
// shared X coordinate read as an unsigned number.
ByteArray SSHExchangeHashECDH(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& QC,
                              const ByteArray& QS, std::span<const uint8_t> K,
                              const TKvCryptoProviderManager* Manager = nullptr);

// curve25519-sha256@libssh.org: as ECDH with the two 32-byte public values,
// always SHA-256; K is the 32 shared bytes read as an unsigned big-endian
// number (RFC 8731 section 3.1).
ByteArray SSHExchangeHashCurve25519(const TKvSSHKexHashInput& In, const ByteArray& QC, const ByteArray& QS,
                                    std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager = nullptr);

// RSA key exchange (RFC 4432): H(V_C, V_S, I_C, I_S, K_S, string K_T,
// string encrypted secret, mpint K), SHA-1 or SHA-256 by the exchange.
ByteArray SSHExchangeHashRSA(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& TransientKey,
                             const ByteArray& EncryptedSecret, std::span<const uint8_t> K,
                             const TKvCryptoProviderManager* Manager = nullptr);

// The shared secret as key derivation takes it: mpint(K), in wiping storage.
TKvSecretBytes SSHEncodeSharedSecret(std::span<const uint8_t> K);

// The session identifier is the H of the first exchange of a connection and
// never changes afterwards: a re-key (even one whose hash is of another
// length) leaves it alone. Sets it when it is still empty; true when it did.
bool SSHSetSessionIdentifier(ByteArray& SessionIdentifier, const ByteArray& H);

// n of the group-exchange request from the negotiated algorithms: 2048 when
// the largest block or key size of the two ciphers and the two MACs is 64
// bytes or more, 1024 otherwise. Indexes into the cipher and MAC tables.
uint32_t SSHDHGexPreferredBits(int CipherC2S, int CipherS2C, int MacC2S, int MacS2C);
