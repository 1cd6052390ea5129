// Key activation: the session keys of an exchange become the two
// directions' protection objects, each put in force at its own NEWKEYS
// (RFC 4253, 7.3): ours right after we sent NEWKEYS (the packet layer does
// it), the server's when its NEWKEYS arrives. The first server NEWKEYS opens
// the "ssh-userauth" service; a later one ends a re-key.
#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

bool TKvSSHClient::ActivateKeys(std::span<const uint8_t> MPIntK, const ByteArray& H) {
  const TKvSSHNegotiated& n = FState.Negotiated;
  TSSHNewKeys keys;
  // A cipher, MAC or hash of the negotiated algorithms that cannot be made:
  // the connection never goes on with weaker protection.
  const bool made = KvGuard([&] {
    keys = CreateSessionProtection(n.ExchangeHash, MPIntK, H, FState.SessionIdentifier,
                                   {n.CipherC2S, n.MacC2S, n.CompressionC2S}, {n.CipherS2C, n.MacS2C, n.CompressionS2C},
                                   FCompressionLevel, FState.Authenticated, FCryptoProviderManager);
  });
  if (!made) {
    FPackets.SetNextKeys(nullptr, nullptr);
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
    return false;
  }
  FPackets.SetNextKeys(std::move(keys.ClientToServer), std::move(keys.ServerToClient));
  return true;
}

void TKvSSHClient::SSH2SendNewKeys() { SSH2SendMessage(TKvSSHWriter(SSH_MSG_NEWKEYS)); }

void TKvSSHClient::SSH2SendServiceRequest(const ByteArray& Service) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_SERVICE_REQUEST).String(Service));
}

void TKvSSHClient::SSH2ParseNewKeys(const uint8_t*, size_t) {
  // Only an exchange of ours that made keys is ended by a NEWKEYS.
  if (!FPackets.HasNextReceiveKeys()) {
    Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
    return;
  }
  if (!FPackets.InstallNextReceive()) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
    return;
  }
  // The obfuscated handshake covers the clear handshake only.
  if (FHandshakeFilter) FHandshakeFilter->StopReceiving();
  if (!FState.EncryptionActive) {
    FState.EncryptionActive = true;
    SSH2SendServiceRequest(SSHStr::UserAuth);
    return;
  }
  DoCiphersNegotiated();
  // Channel data held back during the re-key goes out under the new keys.
  if (PumpRunning()) FlushChannels();
}

void TKvSSHClient::StartDelayedCompression() { FPackets.StartDelayedCompression(FCompressionLevel); }

void TKvSSHClient::ReleasePacketProtection() { FPackets.ReleaseProtection(); }
