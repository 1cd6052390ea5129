// GSS-API key exchange (RFC 4462, 2: gss-group1-sha1-, gss-group14-sha1-
// and gss-gex-sha1- with the mechanism's hashed name): a Diffie-Hellman
// exchange during which a security context is built with the server; the
// server proves itself by the context's MIC over H, not by a host-key
// signature. A host key the server sends goes into H, and through the same
// validation as in every other exchange: an application that accepts only
// the keys it trusts gets that rule here too.
#include <algorithm>

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHGSSSession.h"
#include "ssh_client/KvSSHKex.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

bool Stepped(int Status) { return Status == 0 || Status == 1; }

// K_S of KEXGSS_HOSTKEY as it arrived, before anything is made of it: the
// trusted keys or OnKeyValidate decide. A key that cannot be read or is of
// another kind than negotiated is no more accepted than one they refused
// (109). False once the connection has ended (the failure reported).
bool HostKeyAccepted(const ByteArray& HostKey, TKvSSHKexContext& C) {
  TKvSSHKey key;
  int kind = SSH_HOSTKEY_KIND_NONE;
  if (!C.LoadServerHostKey(HostKey, true, key, kind)) {
    C.FailKex(SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, SSHErrorText::HostKeyNotVerifiable);
    return false;
  }
  // A validation handler may have closed the connection.
  return C.ConnectionRunning();
}

class TKvSSHKexGSS final : public TKvSSHKexAlgorithm {
 public:
  // The group exchange takes the group first; the fixed groups the rest.
  static constexpr TKvSSHKexMessage Messages[] = {{SSH_MSG_KEXGSS_GROUP, TKvSSHKexStep::GSSGroup},
                                                  {SSH_MSG_KEXGSS_CONTINUE, TKvSSHKexStep::GSSContinue},
                                                  {SSH_MSG_KEXGSS_COMPLETE, TKvSSHKexStep::GSSComplete},
                                                  {SSH_MSG_KEXGSS_HOSTKEY, TKvSSHKexStep::GSSHostKey}};

  explicit TKvSSHKexGSS(int KexIndex)
      : FKexIndex(KexIndex), FGroupExchange(SSHKexes[KexIndex].Kind == TSSHKexKind::GSSGroupExchange) {}

  void Start(TKvSSHKexContext& C) override {
    if (FGroupExchange) return SSH2SendKexGSSGroupReq(C);
    FDH = std::make_unique<TKvDHKeyAgreement>(C.KexCryptoManager());
    if (!FDH->SetFixedGroup(SSHKexes[FKexIndex].Group)) return kvkex::Failed(C);
    GenerateKey();
    SSH2SendKexGSSInit(C);
  }

  void Handle(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) override {
    switch (Step) {
      case TKvSSHKexStep::GSSGroup: return SSH2ParseKexGSSGroup(Payload, Length, C);
      case TKvSSHKexStep::GSSContinue: return SSH2ParseKexGSSContinue(Payload, Length, C);
      case TKvSSHKexStep::GSSHostKey: return SSH2ParseKexGSSHostKey(Payload, Length, C);
      case TKvSSHKexStep::GSSComplete: return SSH2ParseKexGSSComplete(Payload, Length, C);
      default: return C.FailKex(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
    }
  }

 private:
  void GenerateKey() { FDH->GenerateKey(KvDHExponentBits(FDH->PrimeBits(), KvHashSize(SSHKexes[FKexIndex].Hash))); }

  void SSH2SendKexGSSGroupReq(TKvSSHKexContext& C) {
    const TKvSSHNegotiated& n = C.KexNegotiated();
    FRequest = TKvSSHDHGexRequest();
    FRequest.Preferred = SSHDHGexPreferredBits(n.CipherC2S, n.CipherS2C, n.MacC2S, n.MacS2C);
    // Servers raise a smaller n to 2048 and hash the raised value: asking
    // for 2048 at least keeps both hashes the same.
    FRequest.Preferred = std::max<uint32_t>(FRequest.Preferred, 2048);
    FAwaitingGroup = true;
    C.SendKexMessage(TKvSSHWriter().Raw(SSHWriteKexGSSGroupReq(FRequest.Min, FRequest.Preferred, FRequest.Max)));
  }

  void SSH2ParseKexGSSGroup(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingGroup, C)) return;
    FAwaitingGroup = false;
    TKvKexGSSGroup g = SSHReadKexGSSGroup(Payload, Length);
    FDH = std::make_unique<TKvDHKeyAgreement>(C.KexCryptoManager());
    // The same checks as the plain group exchange: the size asked for, an
    // odd prime, a generator within 2 .. p - 2.
    if (!FDH->SetGroup(g.P, g.G, int(FRequest.Min), int(FRequest.Max))) return kvkex::Failed(C);
    FPrime = FDH->Prime();
    FGenerator = FDH->Generator();
    GenerateKey();
    SSH2SendKexGSSInit(C);
  }

  void SSH2SendKexGSSInit(TKvSSHKexContext& C) {
    TKvSSHGSSSession* gss = C.KexGSS();
    TKvGSSBaseMechanism* mech = gss ? gss->Mechanism() : nullptr;
    if (!mech) return kvkex::Failed(C);
    gss->ReleaseKex();
    const ByteArray oid = gss->KexOID();
    if (mech->ImportName(oid, gss->HostName(), gss->KexName) != 0)
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexImportNameFailed);
    if (mech->CreateContext(oid, gss->KexContext) != 0)
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexAcquireCredFailed);
    ByteArray out;
    if (!Stepped(mech->InitSecContext(gss->KexContext.get(), gss->KexName.get(), out, {}, gss->DelegateCredentials())))
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexInitFailed);
    FHostKey.clear();
    FAwaitingComplete = true;
    C.SendKexMessage(TKvSSHWriter().Raw(SSHWriteKexGSSInit(out, FDH->PublicValue())));
  }

  // The mechanism and its context of this exchange; none once the client
  // let go of them.
  TKvGSSBaseMechanism* Mechanism(TKvSSHKexContext& C) {
    TKvSSHGSSSession* gss = C.KexGSS();
    return gss && gss->Mechanism() && gss->KexContext ? gss->Mechanism() : nullptr;
  }

  void SSH2ParseKexGSSContinue(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingComplete, C)) return;
    ByteArray token = SSHReadKexGSSContinue(Payload, Length);
    TKvGSSBaseMechanism* mech = Mechanism(C);
    if (!mech || mech->ContinueNeeded() == 0)
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexUnexpectedContinuation);
    if (token.empty()) return;
    TKvSSHGSSSession& gss = *C.KexGSS();
    ByteArray out;
    if (!Stepped(mech->InitSecContext(gss.KexContext.get(), gss.KexName.get(), out, token, gss.DelegateCredentials())))
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexCouldNotReply);
    if (!out.empty()) C.SendKexMessage(TKvSSHWriter().Raw(SSHWriteKexGSSContinue(out)));
  }

  void SSH2ParseKexGSSHostKey(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingComplete, C)) return;
    FHostKey = SSHReadKexGSSHostKey(Payload, Length);
    HostKeyAccepted(FHostKey, C);
  }

  void SSH2ParseKexGSSComplete(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingComplete, C)) return;
    FAwaitingComplete = false;
    TKvKexGSSComplete m = SSHReadKexGSSComplete(Payload, Length);
    TKvGSSBaseMechanism* mech = Mechanism(C);
    if (!mech) return kvkex::Failed(C);
    TKvSSHGSSSession& gss = *C.KexGSS();
    if (m.HasToken) {
      if (mech->ContinueNeeded() == 0) return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexTooManyTokens);
      ByteArray out;
      // The server's last token must complete the context.
      if (mech->InitSecContext(gss.KexContext.get(), gss.KexName.get(), out, m.Token, gss.DelegateCredentials()) != 0)
        return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexInitFailed);
    }
    if (mech->ContinueNeeded() != 0) return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexContextInitFailed);
    if (!mech->IsMutualAuthenticated(gss.KexContext.get()))
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexMutualAuthFailed);

    TKvSSHKexResult result;
    // 1 < f < p - 1, as in every Diffie-Hellman exchange.
    if (m.FNegative || !FDH->ComputeSharedSecret(m.F, result.K)) return kvkex::Failed(C);
    const TKvHashAlgorithm hash = SSHKexes[FKexIndex].Hash;
    result.H = FGroupExchange ? SSHExchangeHashDHGex(hash, C.KexHashInput(FHostKey), FRequest, FPrime, FGenerator,
                                                     FDH->PublicValue(), m.F, result.K, C.KexCryptoManager())
                              : SSHExchangeHashDH(hash, C.KexHashInput(FHostKey), FDH->PublicValue(), m.F, result.K,
                                                  C.KexCryptoManager());
    if (result.H.empty()) return kvkex::Failed(C);
    if (mech->VerifyMIC(gss.KexContext.get(), result.H, m.MIC) != 0)
      return C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::GSSKexIntegrityFailure);
    result.HostKey = FHostKey;
    result.ServerProved = true;
    C.CompleteKeyExchange(result);
  }

  const int FKexIndex;
  const bool FGroupExchange;
  std::unique_ptr<TKvDHKeyAgreement> FDH;
  TKvSSHDHGexRequest FRequest;
  ByteArray FPrime, FGenerator, FHostKey;
  bool FAwaitingGroup = false, FAwaitingComplete = false;
};

}  // namespace

const TKvSSHKexFamily* SSHGSSKexFamily(TSSHKexKind Kind) {
  static constexpr TKvSSHKexFamily kFixedGroup{std::span(TKvSSHKexGSS::Messages).subspan(1), SSHCreateGSSKex};
  static constexpr TKvSSHKexFamily kGroupExchange{TKvSSHKexGSS::Messages, SSHCreateGSSKex};
  switch (Kind) {
    case TSSHKexKind::GSSFixedGroup: return &kFixedGroup;
    case TSSHKexKind::GSSGroupExchange: return &kGroupExchange;
    default: return nullptr;
  }
}

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateGSSKex(int KexIndex) {
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT) return nullptr;
  const TSSHKexKind kind = SSHKexes[KexIndex].Kind;
  if (kind != TSSHKexKind::GSSGroupExchange && kind != TSSHKexKind::GSSFixedGroup) return nullptr;
  return std::make_unique<TKvSSHKexGSS>(KexIndex);
}
