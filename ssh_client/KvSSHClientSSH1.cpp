// The SSH-1 protocol. STUB until that code lands: a server that speaks only
// SSH-1 gets error 108 at its first packet.
#include "ssh_client/KvSSHClient.h"

void TKvSSHClient::SSH1ProcessPacket(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_VERSION_NOT_SUPPORTED, "Protocol version not supported");
}

// Nothing to send without SSH-1 packets.
void TKvSSHClient::SSH1SendDisconnect(const std::string&) {}
