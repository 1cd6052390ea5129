// Elliptic-curve key exchange: ecdh-sha2-* on the curves of the curve table
// (RFC 5656) and curve25519-sha256@libssh.org (RFC 8731). Both have one
// shape: an ephemeral public value out, the server's in, a check of its
// form, the shared secret, and the hash over both values as strings; they
// differ only in their agreement.
#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKex.h"

namespace {

// The agreement of one exchange: its ephemeral key, its public value as it
// goes on the wire, and the secret of the server's value.
class TKvSSHPointAgreement {
 public:
  virtual ~TKvSSHPointAgreement() = default;
  // False when the agreement cannot be made (a curve the libraries lack).
  virtual bool Setup(int KexIndex, const TKvCryptoProviderManager* Manager) = 0;
  virtual const ByteArray& PublicValue() const = 0;
  // The server's value has the form of one: error 6 otherwise.
  virtual bool WellFormed(const ByteArray& ServerValue) const = 0;
  // False for a value of another size, off the curve, outside its subgroup
  // or of low order (error 103).
  virtual bool Compute(const ByteArray& ServerValue, TKvSecretBytes& K) const = 0;
};

class TKvSSHCurveAgreement final : public TKvSSHPointAgreement {
 public:
  bool Setup(int KexIndex, const TKvCryptoProviderManager* Manager) override {
    FECDH = std::make_unique<TKvECDHKeyAgreement>(Manager);
    const int curve = SSHKexes[KexIndex].Curve;
    if (curve < 0 || curve >= SSH_CURVE_COUNT || !FECDH->SetCurve(SSHCurves[curve].Curve)) return false;
    FECDH->GenerateKey();
    return true;
  }
  const ByteArray& PublicValue() const override { return FECDH->PublicPoint(); }
  // An uncompressed point.
  bool WellFormed(const ByteArray& Q) const override { return !Q.empty() && Q[0] == 4; }
  bool Compute(const ByteArray& Q, TKvSecretBytes& K) const override { return FECDH->ComputeSharedSecret(Q, K); }

 private:
  std::unique_ptr<TKvECDHKeyAgreement> FECDH;
};

class TKvSSHX25519Agreement final : public TKvSSHPointAgreement {
 public:
  bool Setup(int, const TKvCryptoProviderManager* Manager) override {
    FX25519 = std::make_unique<TKvX25519KeyAgreement>(Manager);
    FX25519->GenerateKey();
    return true;
  }
  const ByteArray& PublicValue() const override { return FX25519->PublicKey(); }
  bool WellFormed(const ByteArray& Q) const override { return Q.size() == TKvX25519KeyAgreement::KeySize; }
  // A low-order value gives an all-zero secret (RFC 7748, 6.1).
  bool Compute(const ByteArray& Q, TKvSecretBytes& K) const override { return FX25519->ComputeSharedSecret(Q, K); }

 private:
  std::unique_ptr<TKvX25519KeyAgreement> FX25519;
};

class TKvSSHKexECDH final : public TKvSSHKexAlgorithm {
 public:
  static constexpr TKvSSHKexMessage CurveMessages[] = {{SSH_MSG_KEX_ECDH_REPLY, TKvSSHKexStep::ECDHReply}};
  static constexpr TKvSSHKexMessage X25519Messages[] = {{SSH_MSG_KEX_ECDH_REPLY, TKvSSHKexStep::Curve25519Reply}};

  TKvSSHKexECDH(int KexIndex, std::unique_ptr<TKvSSHPointAgreement> Agreement)
      : FKexIndex(KexIndex), FAgreement(std::move(Agreement)) {}

  void Start(TKvSSHKexContext& C) override {
    if (!FAgreement->Setup(FKexIndex, C.KexCryptoManager())) return kvkex::Failed(C);
    FAwaitingReply = true;
    C.SendKexMessage(TKvSSHWriter(SSH_MSG_KEX_ECDH_INIT).String(FAgreement->PublicValue()));
  }

  void Handle(TKvSSHKexStep, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) override {
    if (!kvkex::Expect(FAwaitingReply, C)) return;
    FAwaitingReply = false;
    TKvSSHReader r(Payload + 1, Length - 1);
    TKvSSHKexResult result;
    result.HostKey = r.String();
    ByteArray qs = r.String();
    result.Signature = r.String();
    if (!FAgreement->WellFormed(qs)) return C.FailKex(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    if (!FAgreement->Compute(qs, result.K)) return kvkex::Failed(C);
    result.H = SSHExchangeHashECDH(SSHKexes[FKexIndex].Hash, C.KexHashInput(result.HostKey),
                                   FAgreement->PublicValue(), qs, result.K, C.KexCryptoManager());
    C.CompleteKeyExchange(result);
  }

 private:
  const int FKexIndex;
  std::unique_ptr<TKvSSHPointAgreement> FAgreement;
  bool FAwaitingReply = false;
};

}  // namespace

const TKvSSHKexFamily* SSHECDHKexFamily(TSSHKexKind Kind) {
  static constexpr TKvSSHKexFamily kCurve{TKvSSHKexECDH::CurveMessages, SSHCreateECDHKex};
  static constexpr TKvSSHKexFamily kX25519{TKvSSHKexECDH::X25519Messages, SSHCreateECDHKex};
  switch (Kind) {
    case TSSHKexKind::ECDH: return &kCurve;
    case TSSHKexKind::Curve25519: return &kX25519;
    default: return nullptr;
  }
}

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateECDHKex(int KexIndex) {
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT) return nullptr;
  switch (SSHKexes[KexIndex].Kind) {
    case TSSHKexKind::ECDH:
      return std::make_unique<TKvSSHKexECDH>(KexIndex, std::make_unique<TKvSSHCurveAgreement>());
    case TSSHKexKind::Curve25519:
      return std::make_unique<TKvSSHKexECDH>(KexIndex, std::make_unique<TKvSSHX25519Agreement>());
    default:
      return nullptr;
  }
}
