// What the key-exchange driver asks of the client: the server's host key
// through the trusted keys or OnKeyValidate and its signature, the GSS-API
// error the server reports, and the negotiator's orders.
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHHostKeyVerify.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHNegotiation.h"

const std::vector<int>& TKvSSHClient::KexOrder() const { return FKexDriver.Negotiator().KexOrder(); }
const std::vector<int>& TKvSSHClient::HostKeyOrder() const { return FKexDriver.Negotiator().HostKeyOrder(); }
const std::vector<int>& TKvSSHClient::CipherOrderC2S() const { return FKexDriver.Negotiator().CipherOrderC2S(); }
const std::vector<int>& TKvSSHClient::CipherOrderS2C() const { return FKexDriver.Negotiator().CipherOrderS2C(); }
const std::vector<int>& TKvSSHClient::MacOrderC2S() const { return FKexDriver.Negotiator().MacOrderC2S(); }
const std::vector<int>& TKvSSHClient::MacOrderS2C() const { return FKexDriver.Negotiator().MacOrderS2C(); }

bool TKvSSHClient::KexHostKeyVerified(const ByteArray& KeyBlob, const ByteArray& Signature, const ByteArray& H,
                                      TKvHashAlgorithm Hash) {
  const int hostKey = FState.Negotiated.HostKey;
  ByteArray name, certificate;
  if (!SSHSplitHostKeyBlob(hostKey, KeyBlob, name, certificate)) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return false;
  }
  TKvSSHHostKeyCheck check = SSHCheckServerHostKey(*this, hostKey, name, KeyBlob, certificate, Signature, H, Hash);
  if (!check) {
    Fail(check.ErrorCode, check.ErrorText);
    return false;
  }
  // A validation handler may have closed the connection.
  return PumpRunning();
}

TKvSSHHostKeyCheck TKvSSHClient::KexLoadHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key, int& Kind) {
  return SSHLoadServerHostKey(*this, FState.Negotiated.HostKey, HostKey, Validate, Key, Kind);
}

void TKvSSHClient::SSH2ParseKexGSSError(const uint8_t* Payload, size_t Length) {
  ReportGSSError(SSH_ERROR_GSS_KEX, SSHReadKexGSSError(Payload, Length));
}

void TKvSSHClient::ReportGSSError(int Code, const TKvGSSErrorMessage& Error) {
  std::string text;
  try {
    text = WireToText(Error.Message);
  } catch (const EKvCharsetError&) {
    // A converter that cannot read it: the bytes as they came.
    text = StringOf(Error.Message);
  }
  FServerDisconnectText = SSHGSSErrorText(text, Error.MajorStatus, Error.MinorStatus);
  SetErrorCode(Code);
}
