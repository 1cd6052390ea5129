// Key exchange (Diffie-Hellman, group exchange, ECDH, Curve25519, RSA and
// GSS-API). STUB until the key-exchange code lands: a client without a key
// exchange cannot go past the negotiation, so it ends the connection with
// error 103 wherever an exchange would start or continue.
#include "ssh_client/KvSSHClient.h"

namespace {
constexpr const char* kNoKeyExchange = "Key exchange failed";
}

void TKvSSHClient::StartKeyExchange() { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }

void TKvSSHClient::SSH2ParseKexDHReply(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }
void TKvSSHClient::SSH2ParseKexDHGexGroup(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexDHGexReply(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexECDHReply(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }
void TKvSSHClient::SSH2ParseKexCurve25519Reply(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexRSAPubKey(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }
void TKvSSHClient::SSH2ParseKexRSADone(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }
void TKvSSHClient::SSH2ParseKexGSSContinue(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexGSSComplete(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexGSSHostKey(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
}
void TKvSSHClient::SSH2ParseKexGSSError(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }
void TKvSSHClient::SSH2ParseKexGSSGroup(const uint8_t*, size_t) { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange); }

// No GSS-API mechanism exists yet: no GSS-API exchange and no "null" host
// key are offered, and no server GSS-API name matches.
std::string TKvSSHClient::GSSKexNameSuffix(int) const { return std::string(); }
bool TKvSSHClient::HasGSSMechanismHash() const { return false; }
bool TKvSSHClient::MatchGSSKexName(const std::string&, int& KexIndex) const {
  KexIndex = -1;
  return false;
}
