#pragma once
// The seam of the obfuscated handshake (ObfuscateHandshake): a filter the
// transport passes the handshake's bytes through. The pump sends its header
// before anything else; the identification line and every packet that goes
// out unprotected pass Outgoing; every byte read passes Incoming once; each
// direction stops at its own NEWKEYS.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

class TKvSSHHandshakeFilter {
 public:
  virtual ~TKvSSHHandshakeFilter() = default;
  // The first bytes of the connection.
  virtual ByteArray Header() = 0;
  // In place.
  virtual void Outgoing(uint8_t* Data, size_t Size) = 0;
  virtual void Incoming(uint8_t* Data, size_t Size) = 0;
  // Right after the own NEWKEYS went out / once the server's was read.
  virtual void StopSending() = 0;
  virtual void StopReceiving() = 0;
};

// The filter for ObfuscationPassword. Raises EKvSSHError when the handshake
// cannot be obfuscated: the connection then ends with error 102 before any
// byte went out, for a client asked to obfuscate never talks in the clear.
std::unique_ptr<TKvSSHHandshakeFilter> SSHCreateHandshakeFilter(const std::string& Password,
                                                                const TKvCryptoProviderManager* Manager);
