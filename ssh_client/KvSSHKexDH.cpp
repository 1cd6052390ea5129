// Diffie-Hellman key exchange: the fixed groups (RFC 4253, 8:
// diffie-hellman-group1-sha1 and -group14-sha1) and the group exchange
// (RFC 4419: diffie-hellman-group-exchange-sha1 and -sha256).
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKex.h"
#include "ssh_client/KvSSHMessageReader.h"

namespace {

// What both families share: the agreement, its key pair, and the reply
// K_S, f, signature with the range check of f (RFC 4253, 8: 1 < f < p - 1).
class TKvSSHKexDHBase : public TKvSSHKexAlgorithm {
 public:
  explicit TKvSSHKexDHBase(int KexIndex) : FKexIndex(KexIndex) {}

 protected:
  // The exponent size comes from the group's prime size and the negotiated hash's output size, so
  // this must run after FDH has its group.
  void GenerateKey() { FDH->GenerateKey(KvDHExponentBits(FDH->PrimeBits(), KvHashSize(SSHKexes[FKexIndex].Hash))); }
  // The reply's fields and K; false when f is out of range or no secret came
  // of it.
  bool ReadReply(const uint8_t* Payload, size_t Length, TKvSSHKexResult& Result, ByteArray& F) {
    // The reader is opened on the message whose number is the payload's first byte; K_S, f and the
    // signature follow in that order.
    TKvSSHReader r = SSHOpenMessage(Payload, Length, Payload[0]);
    Result.HostKey = r.String();
    // A failed read or range check of f is kept while the signature is still read; because of the
    // && below, no secret is computed for such an f.
    const bool inRange = SSHReadUnsignedMPInt(r, F);
    Result.Signature = r.String();
    return inRange && FDH->ComputeSharedSecret(F, Result.K);
  }

  // Index into SSHKexes, which supplies the hash and, for fixed groups, the group.
  const int FKexIndex;
  // Null until a subclass sets a group; GenerateKey and ReadReply both need it set.
  std::unique_ptr<TKvDHKeyAgreement> FDH;
  // The exchange waits for the server's reply (after its request went out).
  bool FAwaitingReply = false;
};

class TKvSSHKexDHGroup final : public TKvSSHKexDHBase {
 public:
  using TKvSSHKexDHBase::TKvSSHKexDHBase;
  static constexpr TKvSSHKexMessage Messages[] = {{SSH_MSG_KEXDH_REPLY, TKvSSHKexStep::DHReply}};

  // If SetupDHGroup fails, Failed ends the connection and the ConnectionRunning check keeps
  // KEXDH_INIT from going out.
  void Start(TKvSSHKexContext& C) override {
    SetupDHGroup(C);
    if (C.ConnectionRunning()) SSH2SendKexDHInit(C);
  }
  // The fixed-group family has only one step, so Step is not needed.
  void Handle(TKvSSHKexStep, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) override {
    SSH2ParseKexDHReply(Payload, Length, C);
  }

 private:
  void SetupDHGroup(TKvSSHKexContext& C) {
    FDH = std::make_unique<TKvDHKeyAgreement>(C.KexCryptoManager());
    if (!FDH->SetFixedGroup(SSHKexes[FKexIndex].Group)) return kvkex::Failed(C);
    GenerateKey();
  }
  void SSH2SendKexDHInit(TKvSSHKexContext& C) {
    // The flag is set before sending so that only a reply to this INIT is accepted.
    FAwaitingReply = true;
    C.SendKexMessage(TKvSSHWriter(SSH_MSG_KEXDH_INIT).MPInt(FDH->PublicValue()));
  }
  void SSH2ParseKexDHReply(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    // A reply with no INIT before it, or a second reply, is a protocol error; clearing the flag
    // makes any repeat one.
    if (!kvkex::Expect(FAwaitingReply, C)) return;
    FAwaitingReply = false;
    TKvSSHKexResult result;
    ByteArray f;
    if (!ReadReply(Payload, Length, result, f)) return kvkex::Failed(C);
    // H covers V_C, V_S, I_C, I_S, K_S, e, f and K; e is the public value that went out in our
    // INIT.
    result.H = SSHExchangeHashDH(SSHKexes[FKexIndex].Hash, C.KexHashInput(result.HostKey), FDH->PublicValue(), f,
                                 result.K, C.KexCryptoManager());
    // The host key and its signature over H are checked there, not here.
    C.CompleteKeyExchange(result);
  }
};

class TKvSSHKexDHGex final : public TKvSSHKexDHBase {
 public:
  using TKvSSHKexDHBase::TKvSSHKexDHBase;
  static constexpr TKvSSHKexMessage Messages[] = {{SSH_MSG_KEX_DH_GEX_GROUP, TKvSSHKexStep::GexGroup},
                                                  {SSH_MSG_KEX_DH_GEX_REPLY, TKvSSHKexStep::GexReply}};

  // No key exists yet: it is made only once the server's group arrives.
  void Start(TKvSSHKexContext& C) override { SSH2SendKexDHGexRequest(C); }
  void Handle(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) override {
    if (Step == TKvSSHKexStep::GexGroup)
      SSH2ParseKexDHGexGroup(Payload, Length, C);
    else
      SSH2ParseKexDHGexReply(Payload, Length, C);
  }

 private:
  void SSH2SendKexDHGexRequest(TKvSSHKexContext& C) {
    const TKvSSHNegotiated& n = C.KexNegotiated();
    // A fresh request keeps its default Min and Max; only Preferred is worked out from the
    // negotiated ciphers and MACs.
    FRequest = TKvSSHDHGexRequest();
    FRequest.Preferred = SSHDHGexPreferredBits(n.CipherC2S, n.CipherS2C, n.MacC2S, n.MacS2C);
    FAwaitingGroup = true;
    C.SendKexMessage(
        TKvSSHWriter(SSH_MSG_KEX_DH_GEX_REQUEST).UInt32(FRequest.Min).UInt32(FRequest.Preferred).UInt32(FRequest.Max));
  }
  void SSH2ParseKexDHGexGroup(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    // The group is accepted once, and only after our request.
    if (!kvkex::Expect(FAwaitingGroup, C)) return;
    FAwaitingGroup = false;
    TKvSSHReader r = SSHOpenMessage(Payload, Length, Payload[0]);
    ByteArray p = r.MPInt();
    ByteArray g = r.MPInt();
    FDH = std::make_unique<TKvDHKeyAgreement>(C.KexCryptoManager());
    // A group outside what we asked for (RFC 4419, 3) is refused, as is an
    // even prime or a generator outside 2 .. p - 2.
    if (!FDH->SetGroup(p, g, int(FRequest.Min), int(FRequest.Max))) return kvkex::Failed(C);
    // Copies of the accepted group are kept because the GEX exchange hash includes p and g.
    FPrime = FDH->Prime();
    FGenerator = FDH->Generator();
    GenerateKey();
    // The key is made from the new group before the INIT, so its public value belongs to that
    // group.
    SSH2SendKexDHGexInit(C);
  }
  void SSH2SendKexDHGexInit(TKvSSHKexContext& C) {
    FAwaitingReply = true;
    C.SendKexMessage(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_INIT).MPInt(FDH->PublicValue()));
  }
  void SSH2ParseKexDHGexReply(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) {
    if (!kvkex::Expect(FAwaitingReply, C)) return;
    FAwaitingReply = false;
    TKvSSHKexResult result;
    ByteArray f;
    if (!ReadReply(Payload, Length, result, f)) return kvkex::Failed(C);
    // FRequest must still hold the values sent in the request, because the hash covers min, n and
    // max as they went out.
    result.H = SSHExchangeHashDHGex(SSHKexes[FKexIndex].Hash, C.KexHashInput(result.HostKey), FRequest, FPrime,
                                    FGenerator, FDH->PublicValue(), f, result.K, C.KexCryptoManager());
    C.CompleteKeyExchange(result);
  }

  TKvSSHDHGexRequest FRequest;
  ByteArray FPrime, FGenerator;
  bool FAwaitingGroup = false;
};

}  // namespace

const TKvSSHKexFamily* SSHDHKexFamily(TSSHKexKind Kind) {
  // Both families use the same factory, which picks the class from the kind in SSHKexes.
  static constexpr TKvSSHKexFamily kGroup{TKvSSHKexDHGroup::Messages, SSHCreateDHKex};
  static constexpr TKvSSHKexFamily kGex{TKvSSHKexDHGex::Messages, SSHCreateDHKex};
  switch (Kind) {
    case TSSHKexKind::DHFixedGroup: return &kGroup;
    case TSSHKexKind::DHGroupExchange: return &kGex;
    // Other kinds get null, so a caller can try another family.
    default: return nullptr;
  }
}

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateDHKex(int KexIndex) {
  // Out-of-range indexes give null rather than reading past SSHKexes.
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT) return nullptr;
  switch (SSHKexes[KexIndex].Kind) {
    case TSSHKexKind::DHFixedGroup:
      return std::make_unique<TKvSSHKexDHGroup>(KexIndex);
    case TSSHKexKind::DHGroupExchange:
      return std::make_unique<TKvSSHKexDHGex>(KexIndex);
    default:
      return nullptr;
  }
}
