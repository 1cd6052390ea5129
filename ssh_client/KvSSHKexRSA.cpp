// RSA key exchange (RFC 4432: rsa1024-sha1, rsa2048-sha256): the server's
// host key is checked as soon as it arrives, before the client's secret goes
// out under the server's transient key; the server's signature over H ends
// the exchange.
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKex.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHRSAKexMessages.h"

namespace {

// K_S of KEXRSA_PUBKEY before anything goes out: a key that cannot be read,
// is of another kind than negotiated or gives no key material is no more
// verifiable than one the trusted keys or the handler refused (109). False
// once the connection has ended.
bool RSAHostKeyAccepted(const ByteArray& HostKey, TKvSSHKexContext& C) {
  TKvSSHKey key;
  int kind = SSH_HOSTKEY_KIND_NONE;
  if (!C.LoadServerHostKey(HostKey, true, key, kind) || !key.KeyMaterial()) {
    C.FailKex(SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, SSHErrorText::HostKeyNotVerifiable);
    return false;
  }
  // A validation handler may have closed the connection.
  return C.ConnectionRunning();
}

class TKvSSHKexRSA final : public TKvSSHKexAlgorithm {
 public:
  static constexpr TKvSSHKexMessage Messages[] = {{SSH_MSG_KEXRSA_PUBKEY, TKvSSHKexStep::RSAPubKey},
                                                  {SSH_MSG_KEXRSA_DONE, TKvSSHKexStep::RSADone}};

  explicit TKvSSHKexRSA(int KexIndex) : FKexIndex(KexIndex) {}

  // The server speaks first.
  void Start(TKvSSHKexContext&) override { FAwaitingPubKey = true; }

  void Handle(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) override {
    if (Step == TKvSSHKexStep::RSAPubKey)
      SSH2ParseKexRSAPubKey(Payload, Length, C);
    else
      SSH2ParseKexRSADone(Payload, Length, C);
  }

 private:
  void SSH2ParseKexRSAPubKey(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingPubKey, C)) return;
    FAwaitingPubKey = false;
    TKvKexRSAPubKey m = SSHReadKexRSAPubKey(Payload, Length);
    FHostKey = m.HostKey;
    if (!RSAHostKeyAccepted(FHostKey, C)) return;

    TKvKexRSAParams params;
    TKvRSAKeyMaterial transient(C.KexCryptoManager());
    if (!SSHKexRSAParams(FKexIndex, params) || !SSHLoadTransientRSAKey(m.TransientKey, params.MinModulusBits, transient))
      return C.FailKex(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    if (!SSHMakeKexRSASecret(transient, params, FSecret)) return kvkex::Failed(C);
    FH = SSHExchangeHashRSA(params.Hash, C.KexHashInput(FHostKey), m.TransientKey, FSecret.Encrypted, FSecret.K,
                            C.KexCryptoManager());
    if (FH.empty()) return kvkex::Failed(C);
    FAwaitingDone = true;
    C.SendKexMessage(TKvSSHWriter().Raw(SSHWriteKexRSASecret(FSecret.Encrypted)));
  }

  void SSH2ParseKexRSADone(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingDone, C)) return;
    FAwaitingDone = false;
    ByteArray signature = SSHReadKexRSADone(Payload, Length);
    TKvSSHKey key;
    int kind = SSH_HOSTKEY_KIND_NONE;
    TKvSSHHostKeyCheck check = C.LoadServerHostKey(FHostKey, false, key, kind);
    if (check) check = SSHVerifyHostKeySignature(kind, C.KexNegotiated().HostKey, key, signature, FH);
    // A signature that cannot be read is a bad packet; one that does not
    // verify fails the exchange.
    if (!check)
      return check.ErrorCode == SSH_ERROR_INVALID_PACKET ? C.FailKex(check.ErrorCode, check.ErrorText)
                                                         : kvkex::Failed(C);
    TKvSSHKexResult result;
    result.HostKey = FHostKey;
    result.Signature = signature;
    result.H = FH;
    result.K = FSecret.K;
    result.ServerProved = true;
    C.CompleteKeyExchange(result);
  }

  const int FKexIndex;
  bool FAwaitingPubKey = false, FAwaitingDone = false;
  ByteArray FHostKey;
  TKvKexRSASecret FSecret;
  ByteArray FH;
};

}  // namespace

void SSHParseForeignKexRSAPubKey(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
  TKvKexRSAPubKey m = SSHReadKexRSAPubKey(Payload, Length);
  if (!RSAHostKeyAccepted(m.HostKey, C)) return;
  // The exchange that runs has no transient key.
  C.FailKex(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
}

const TKvSSHKexFamily* SSHRSAKexFamily(TSSHKexKind Kind) {
  static constexpr TKvSSHKexFamily kRSA{TKvSSHKexRSA::Messages, SSHCreateRSAKex};
  return Kind == TSSHKexKind::RSA ? &kRSA : nullptr;
}

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateRSAKex(int KexIndex) {
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT || SSHKexes[KexIndex].Kind != TSSHKexKind::RSA) return nullptr;
  return std::make_unique<TKvSSHKexRSA>(KexIndex);
}
