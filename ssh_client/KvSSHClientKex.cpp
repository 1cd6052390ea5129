// Key exchange: fixed-group and group-exchange Diffie-Hellman, ECDH on the
// curves of the curve table and curve25519-sha256@libssh.org. Each exchange
// runs from the end of the KEXINIT handling to our NEWKEYS; its reply ends
// in the host-key check, the session identifier and the new keys. The RSA
// and GSS-API exchanges are not built: they end the connection with error
// 103 wherever they would start or continue.
#include <string.h>  // explicit_bzero

#include <new>
#include <stdexcept>

#include "platform/crypto/KvHashFunction.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHostKeyVerify.h"

namespace {

constexpr const char* kNoKeyExchange = "Key exchange failed";
constexpr const char* kProtocolError = "Protocol error";

void Wipe(ByteArray& B) {
  if (!B.empty()) explicit_bzero(B.data(), B.size());
  B.clear();
}

// An mpint the server sends as its public value: an unsigned magnitude. A
// negative number (top bit set without a zero byte in front) is never in
// range; false then.
bool ReadPeerValue(TKvSSHReader& R, ByteArray& Value) {
  Value = R.String();
  if (!Value.empty() && (Value[0] & 0x80)) return false;
  size_t zeros = 0;
  while (zeros < Value.size() && Value[zeros] == 0) ++zeros;
  Value.erase(Value.begin(), Value.begin() + ptrdiff_t(zeros));
  return true;
}

}  // namespace

// ---- Start ----

void TKvSSHClient::StartKeyExchange() {
  FKexStep = TKexStep::None;
  ClearKeyAgreement();
  if (FKexIndex < 0 || FKexIndex >= SSH_KEX_COUNT) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  switch (SSHKexes[FKexIndex].Kind) {
    case TSSHKexKind::DHFixedGroup:
      SetupDHGroup();
      if (PumpRunning()) SSH2SendKexDHInit();
      return;
    case TSSHKexKind::DHGroupExchange:
      SSH2SendKexDHGexRequest();
      return;
    case TSSHKexKind::ECDH:
      SetupECDH();
      if (PumpRunning()) SSH2SendKexECDHInit();
      return;
    case TSSHKexKind::Curve25519:
      SetupCurve25519();
      if (PumpRunning()) SSH2SendKexCurve25519Init();
      return;
    default:
      // RSA and GSS-API key exchange are not available.
      Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
      return;
  }
}

void TKvSSHClient::ClearKeyAgreement() {
  FDH.reset();
  FECDH.reset();
  FX25519.reset();
  FGexPrime.clear();
  FGexGenerator.clear();
}

bool TKvSSHClient::ExpectKexStep(TKexStep Step) {
  if (FKexStep == Step) return true;
  // A reply before its request, or a second one.
  Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
  return false;
}

// ---- Diffie-Hellman ----

void TKvSSHClient::SetupDHGroup() {
  FDH = std::make_unique<TKvDHKeyAgreement>(FCryptoProviderManager);
  if (!FDH->SetFixedGroup(SSHKexes[FKexIndex].Group)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  FDH->GenerateKey(KvDHExponentBits(FDH->PrimeBits(), KvHashSize(SSHKexes[FKexIndex].Hash)));
}

void TKvSSHClient::SSH2SendKexDHInit() {
  FKexStep = TKexStep::Reply;
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_KEXDH_INIT).MPInt(FDH->PublicValue()));
}

void TKvSSHClient::SSH2SendKexDHGexRequest() {
  FGexRequest = TKvSSHDHGexRequest();
  FGexRequest.Preferred = SSHDHGexPreferredBits(FCipherC2S, FCipherS2C, FMacC2S, FMacS2C);
  FKexStep = TKexStep::GexGroup;
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_REQUEST)
                      .UInt32(FGexRequest.Min)
                      .UInt32(FGexRequest.Preferred)
                      .UInt32(FGexRequest.Max));
}

void TKvSSHClient::SSH2ParseKexDHGexGroup(const uint8_t* Payload, size_t Length) {
  if (!ExpectKexStep(TKexStep::GexGroup)) return;
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray p = r.MPInt();
  ByteArray g = r.MPInt();
  FDH = std::make_unique<TKvDHKeyAgreement>(FCryptoProviderManager);
  // A group outside what we asked for (RFC 4419, 3) is refused, as is an
  // even prime or a generator outside 2 .. p - 2.
  if (!FDH->SetGroup(p, g, int(FGexRequest.Min), int(FGexRequest.Max))) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  FGexPrime = FDH->Prime();
  FGexGenerator = FDH->Generator();
  FDH->GenerateKey(KvDHExponentBits(FDH->PrimeBits(), KvHashSize(SSHKexes[FKexIndex].Hash)));
  SSH2SendKexDHGexInit();
}

void TKvSSHClient::SSH2SendKexDHGexInit() {
  FKexStep = TKexStep::Reply;
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_INIT).MPInt(FDH->PublicValue()));
}

// The reply of both Diffie-Hellman families: K_S, f, signature. False (and
// the connection closed) when f is out of range or no secret came of it.
struct TDHReply {
  ByteArray HostKey, F, Signature, K;
};

static bool ReadDHReply(const uint8_t* Payload, size_t Length, TKvDHKeyAgreement& DH, TDHReply& Out) {
  TKvSSHReader r(Payload + 1, Length - 1);
  Out.HostKey = r.String();
  bool inRange = ReadPeerValue(r, Out.F);
  Out.Signature = r.String();
  // f must lie within 1 < f < p - 1 (RFC 4253, 8).
  return inRange && DH.ComputeSharedSecret(Out.F, Out.K);
}

void TKvSSHClient::SSH2ParseKexDHReply(const uint8_t* Payload, size_t Length) {
  if (!ExpectKexStep(TKexStep::Reply)) return;
  TDHReply reply;
  if (!ReadDHReply(Payload, Length, *FDH, reply)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  TKvSSHKexHashInput in{FClientIdentification, FServerIdentification, FClientKexInit, FServerKexInit, reply.HostKey};
  ByteArray h =
      SSHExchangeHashDH(SSHKexes[FKexIndex].Hash, in, FDH->PublicValue(), reply.F, reply.K, FCryptoProviderManager);
  CompleteKeyExchange(reply.HostKey, reply.Signature, h, reply.K);
}

void TKvSSHClient::SSH2ParseKexDHGexReply(const uint8_t* Payload, size_t Length) {
  if (!ExpectKexStep(TKexStep::Reply)) return;
  TDHReply reply;
  if (!ReadDHReply(Payload, Length, *FDH, reply)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  TKvSSHKexHashInput in{FClientIdentification, FServerIdentification, FClientKexInit, FServerKexInit, reply.HostKey};
  ByteArray h = SSHExchangeHashDHGex(SSHKexes[FKexIndex].Hash, in, FGexRequest, FGexPrime, FGexGenerator,
                                     FDH->PublicValue(), reply.F, reply.K, FCryptoProviderManager);
  CompleteKeyExchange(reply.HostKey, reply.Signature, h, reply.K);
}

// ---- Elliptic curves ----

void TKvSSHClient::SetupECDH() {
  FECDH = std::make_unique<TKvECDHKeyAgreement>(FCryptoProviderManager);
  int curve = SSHKexes[FKexIndex].Curve;
  if (curve < 0 || curve >= SSH_CURVE_COUNT || !FECDH->SetCurve(SSHCurves[curve].Curve)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  FECDH->GenerateKey();
}

void TKvSSHClient::SSH2SendKexECDHInit() {
  FKexStep = TKexStep::Reply;
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_KEX_ECDH_INIT).String(FECDH->PublicPoint()));
}

void TKvSSHClient::SSH2ParseKexECDHReply(const uint8_t* Payload, size_t Length) {
  if (!ExpectKexStep(TKexStep::Reply)) return;
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray hostKey = r.String();
  ByteArray qs = r.String();
  ByteArray signature = r.String();
  if (qs.empty() || qs[0] != 4) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  ByteArray k;
  // A point of another size, off the curve or outside its subgroup.
  if (!FECDH->ComputeSharedSecret(qs, k)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  TKvSSHKexHashInput in{FClientIdentification, FServerIdentification, FClientKexInit, FServerKexInit, hostKey};
  ByteArray h = SSHExchangeHashECDH(SSHKexes[FKexIndex].Hash, in, FECDH->PublicPoint(), qs, k, FCryptoProviderManager);
  CompleteKeyExchange(hostKey, signature, h, k);
}

void TKvSSHClient::SetupCurve25519() {
  FX25519 = std::make_unique<TKvX25519KeyAgreement>(FCryptoProviderManager);
  FX25519->GenerateKey();
}

void TKvSSHClient::SSH2SendKexCurve25519Init() {
  FKexStep = TKexStep::Reply;
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_KEX_ECDH_INIT).String(FX25519->PublicKey()));
}

void TKvSSHClient::SSH2ParseKexCurve25519Reply(const uint8_t* Payload, size_t Length) {
  if (!ExpectKexStep(TKexStep::Reply)) return;
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray hostKey = r.String();
  ByteArray qs = r.String();
  ByteArray signature = r.String();
  if (qs.size() != TKvX25519KeyAgreement::KeySize) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  ByteArray k;
  // A low-order value gives an all-zero secret (RFC 7748, 6.1).
  if (!FX25519->ComputeSharedSecret(qs, k)) {
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  TKvSSHKexHashInput in{FClientIdentification, FServerIdentification, FClientKexInit, FServerKexInit, hostKey};
  ByteArray h = SSHExchangeHashCurve25519(in, FX25519->PublicKey(), qs, k, FCryptoProviderManager);
  CompleteKeyExchange(hostKey, signature, h, k);
}

// ---- End of an exchange ----

bool TKvSSHClient::ValidateServerHostKey(const ByteArray& KeyBlob, const ByteArray& Signature,
                                         const ByteArray& ExchangeHash, TKvHashAlgorithm HashAlgorithm) {
  ByteArray name, certificate;
  if (!SSHSplitHostKeyBlob(FHostKeyIndex, KeyBlob, name, certificate)) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return false;
  }
  TKvSSHHostKeyCheck check =
      SSHCheckServerHostKey(*this, FHostKeyIndex, name, KeyBlob, certificate, Signature, ExchangeHash, HashAlgorithm);
  if (!check) {
    Fail(check.ErrorCode, check.ErrorText);
    return false;
  }
  // A validation handler may have closed the connection.
  return PumpRunning();
}

void TKvSSHClient::CompleteKeyExchange(const ByteArray& KeyBlob, const ByteArray& Signature, ByteArray& H,
                                       ByteArray& K) {
  FKexStep = TKexStep::None;
  if (H.empty()) {
    Wipe(K);
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, kNoKeyExchange);
    return;
  }
  if (!ValidateServerHostKey(KeyBlob, Signature, H, SSHKexes[FKexIndex].Hash)) {
    Wipe(K);
    return;
  }
  SSHSetSessionIdentifier(FSessionIdentifier, H);
  ByteArray mpintK = SSHEncodeSharedSecret(K);
  Wipe(K);
  bool activated = ActivateKeys(mpintK, H);
  Wipe(mpintK);
  Wipe(H);
  ClearKeyAgreement();
  if (!activated) return;
  // Our keys change right after this NEWKEYS; the server's at its own.
  SSH2SendNewKeys();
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
