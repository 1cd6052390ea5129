// The key-exchange loop: the family object of the negotiated exchange is
// made and started, the server's messages of the exchange go to it step by
// step, and every exchange ends here the same way: the host key and its
// signature over H, the session identifier, the new keys and NEWKEYS.
#include "platform/crypto/KvBigInt.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHHostKeyVerify.h"

TKvSSHKexResult::~TKvSSHKexResult() { KvSecureWipe(H); }

namespace kvkex {

bool Expect(bool Expected, TKvSSHKexContext& C) {
  if (!Expected) C.FailKex(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
  return Expected;
}

void Failed(TKvSSHKexContext& C) { C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed); }

bool HostKeyAccepted(const ByteArray& HostKey, TKvSSHKexContext& C) {
  TKvSSHKey key;
  int kind = SSH_HOSTKEY_KIND_NONE;
  if (TKvSSHHostKeyCheck check = C.LoadServerHostKey(HostKey, true, key, kind); !check) {
    C.FailKex(check.ErrorCode, check.ErrorText);
    return false;
  }
  // A validation handler may have closed the connection.
  return C.ConnectionRunning();
}

}  // namespace kvkex

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateKexAlgorithm(int KexIndex) {
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT) return nullptr;
  switch (SSHKexes[KexIndex].Kind) {
    case TSSHKexKind::DHFixedGroup:
    case TSSHKexKind::DHGroupExchange:
      return SSHCreateDHKex(KexIndex);
    case TSSHKexKind::ECDH:
    case TSSHKexKind::Curve25519:
      return SSHCreateECDHKex(KexIndex);
    case TSSHKexKind::RSA:
      return SSHCreateRSAKex(KexIndex);
    case TSSHKexKind::GSSGroupExchange:
    case TSSHKexKind::GSSFixedGroup:
      return SSHCreateGSSKex(KexIndex);
  }
  return nullptr;
}

void TKvSSHClient::StartKeyExchange() {
  FKex = FKexFactory ? FKexFactory(FState.Negotiated.Kex) : nullptr;
  if (!FKex) return kvkex::Failed(*this);
  FKex->Start(*this);
  if (!PumpRunning()) FKex.reset();
}

void TKvSSHClient::SSH2HandleKexStep(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length) {
  if (Step == TKvSSHKexStep::ForeignRSAPubKey) {
    SSHParseForeignKexRSAPubKey(Payload, Length, *this);
  } else {
    // An exchange with no object ends where it would go on.
    if (!FKex) return kvkex::Failed(*this);
    FKex->Handle(Step, Payload, Length, *this);
  }
  // Its secrets go as soon as the exchange is over. (The object is never
  // freed while one of its steps runs.)
  if (FState.OwnNewKeysSent || !PumpRunning()) FKex.reset();
}

TKvSSHKexHashInput TKvSSHClient::KexHashInput(const ByteArray& HostKey) const {
  return TKvSSHKexHashInput{FClientIdentification, FServerIdentification, FClientKexInit, FServerKexInit, HostKey};
}

bool TKvSSHClient::ValidateServerHostKey(const ByteArray& KeyBlob, const ByteArray& Signature,
                                         const ByteArray& ExchangeHash, TKvHashAlgorithm HashAlgorithm) {
  const int hostKey = FState.Negotiated.HostKey;
  ByteArray name, certificate;
  if (!SSHSplitHostKeyBlob(hostKey, KeyBlob, name, certificate)) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return false;
  }
  TKvSSHHostKeyCheck check =
      SSHCheckServerHostKey(*this, hostKey, name, KeyBlob, certificate, Signature, ExchangeHash, HashAlgorithm);
  if (!check) {
    Fail(check.ErrorCode, check.ErrorText);
    return false;
  }
  // A validation handler may have closed the connection.
  return PumpRunning();
}

void TKvSSHClient::CompleteKeyExchange(TKvSSHKexResult& Result) {
  if (Result.H.empty()) return kvkex::Failed(*this);
  if (!Result.ServerProved &&
      !ValidateServerHostKey(Result.HostKey, Result.Signature, Result.H, SSHKexes[FState.Negotiated.Kex].Hash))
    return;
  SSHSetSessionIdentifier(FState.SessionIdentifier, Result.H);
  TKvSecretBytes mpintK = SSHEncodeSharedSecret(Result.K);
  Result.K.Wipe();
  const bool activated = ActivateKeys(mpintK, Result.H);
  mpintK.Wipe();
  KvSecureWipe(Result.H);
  if (!activated) return;
  // Our keys change right after this NEWKEYS; the server's at its own.
  SSH2SendNewKeys();
}

TKvSSHHostKeyCheck TKvSSHClient::LoadServerHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key, int& Kind) {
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
