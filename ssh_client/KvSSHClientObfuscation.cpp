// Handshake obfuscation. STUB until that code lands: a client that cannot
// obfuscate must not talk in the clear when asked to obfuscate, so starting
// it fails (error 102 "Cannot initialize obfuscation").
#include "ssh_client/KvSSHClient.h"

void TKvSSHClient::SendObfuscationHeader() { throw EKvSSHError("Handshake obfuscation is not available"); }
void TKvSSHClient::ObfuscateOutgoing(uint8_t*, size_t) {}
void TKvSSHClient::DeobfuscateIncoming(uint8_t*, size_t) {}
