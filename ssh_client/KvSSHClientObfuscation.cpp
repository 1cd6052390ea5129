// The client's transport does not obfuscate its handshake (the scheme's
// building blocks are the unit KvSSHObfuscation): asked to, it ends the
// connection with error 102 "Cannot initialize obfuscation" before any byte
// went out.
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

std::unique_ptr<TKvSSHHandshakeFilter> SSHCreateHandshakeFilter(const std::string&, const TKvCryptoProviderManager*) {
  throw EKvSSHError(SSHErrorText::CannotInitializeObfuscation);
}
