// Key activation: the session keys of an exchange become the two
// directions' protection objects, each put in force at its own NEWKEYS
// (RFC 4253, 7.3): ours right after we sent NEWKEYS, the server's when its
// NEWKEYS arrives. The first server NEWKEYS opens the "ssh-userauth"
// service; a later one ends a re-key.
#include <new>
#include <stdexcept>

#include "ssh_client/KvSSHClient.h"

// False when Next's MAC length or first block is not what framing reads for
// its entries (then nothing changed).
bool TKvSSHClient::InstallProtection(TKvSSHPacketDirection& Direction,
                                     std::unique_ptr<TKvSSHPacketProtection>& InForce,
                                     std::unique_ptr<TKvSSHPacketProtection> Next) {
  TKvSSHPacketDirection d = Direction;
  d.Cipher = Next->CipherIndex();
  d.Mac = Next->MacIndex();
  d.Compression = Next->CompressionIndex();
  d.BlockSize = Next->BlockSize();
  d.Encrypted = true;
  d.Compressing = Next->CompressionActive();
  if (d.MacLength() != Next->MACLength() || size_t(d.AEAD() ? 4 : d.BlockSize) != size_t(Next->FirstBlockSize()))
    return false;
  Direction = d;  // the sequence number runs on
  InForce = std::move(Next);
  return true;
}

bool TKvSSHClient::ActivateKeys(const ByteArray& MPIntK, const ByteArray& H) {
  try {
    FNewKeys = CreateSessionProtection(FExchangeHashAlgorithm, MPIntK, H, FSessionIdentifier,
                                       {FCipherC2S, FMacC2S, FCompressionC2S}, {FCipherS2C, FMacS2C, FCompressionS2C},
                                       FCompressionLevel, FAuthenticated, FCryptoProviderManager);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    // A cipher, MAC or hash of the negotiated algorithms that cannot be
    // made: the connection never goes on with weaker protection.
    FNewKeys = TSSHNewKeys();
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
    return false;
  }
  return true;
}

void TKvSSHClient::SSH2SendNewKeys() { SSH2SendMessage(TKvSSHWriter(SSH_MSG_NEWKEYS)); }

void TKvSSHClient::SSH2SendServiceRequest(const ByteArray& Service) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_SERVICE_REQUEST).String(Service));
}

void TKvSSHClient::SwitchSendKeys() {
  if (!FNewKeys.ClientToServer ||
      !InstallProtection(FSend, FSendProtection, std::move(FNewKeys.ClientToServer))) {
    FNewKeys.ClientToServer.reset();
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
  }
}

void TKvSSHClient::SSH2ParseNewKeys(const uint8_t*, size_t) {
  // Only an exchange of ours that made keys is ended by a NEWKEYS.
  if (!FNewKeys.ServerToClient) {
    Fail(SSH_ERROR_PROTOCOL_ERROR, "Protocol error");
    return;
  }
  if (!InstallProtection(FReceive, FReceiveProtection, std::move(FNewKeys.ServerToClient))) {
    FNewKeys.ServerToClient.reset();
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
    return;
  }
  // Obfuscation covers the clear handshake only.
  FObfuscationActive = false;
  if (!FEncryptionActive) {
    FEncryptionActive = true;
    SSH2SendServiceRequest(SSHStr::UserAuth);
    return;
  }
  DoCiphersNegotiated();
  // Channel data held back during the re-key goes out under the new keys.
  if (PumpRunning()) FlushChannels();
}

void TKvSSHClient::StartDelayedCompression() {
  for (TKvSSHPacketProtection* p :
       {FSendProtection.get(), FReceiveProtection.get(), FNewKeys.ClientToServer.get(), FNewKeys.ServerToClient.get()})
    if (p) p->StartDelayedCompression(FCompressionLevel);
  FSend.Compressing = FSendProtection && FSendProtection->CompressionActive();
  FReceive.Compressing = FReceiveProtection && FReceiveProtection->CompressionActive();
}

void TKvSSHClient::ReleasePacketProtection() {
  FSendProtection.reset();
  FReceiveProtection.reset();
  FNewKeys = TSSHNewKeys();
  ClearKeyAgreement();
}
