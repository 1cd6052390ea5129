// What new keys in force bring to the client (RFC 4253, 7.3): the first
// server NEWKEYS opens the "ssh-userauth" service; a later one ends a
// re-key, which OnCiphersNegotiated reports and which lets the channels send
// what they held back. The obfuscated handshake covers the clear handshake
// only: each direction's part of it ends at that direction's NEWKEYS.
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

void TKvSSHClient::SSH2SendServiceRequest(const ByteArray& Service) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_SERVICE_REQUEST).String(Service));
}

void TKvSSHClient::KexOwnNewKeysSent() {
  if (FHandshakeFilter) FHandshakeFilter->StopSending();
}

void TKvSSHClient::KexServerKeysInForce(bool First) {
  if (FHandshakeFilter) FHandshakeFilter->StopReceiving();
  if (First) return SSH2SendServiceRequest(SSHStr::UserAuth);
  DoCiphersNegotiated();
  // Channel data held back during the re-key goes out under the new keys.
  if (PumpRunning()) FlushChannels();
}

void TKvSSHClient::StartDelayedCompression() {
  FPackets.StartDelayedCompression(FSettings.CompressionLevel);
  FKexDriver.StartDelayedCompression(FSettings.CompressionLevel);
}

void TKvSSHClient::ReleasePacketProtection() {
  FPackets.ReleaseProtection();
  FKexDriver.ReleaseNextKeys();
}
