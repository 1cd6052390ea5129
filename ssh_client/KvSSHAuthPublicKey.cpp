// "publickey" with the keys of the key storage (RFC 4252, 7): each key is
// offered by a query; a PK_OK is answered with the signed request, after
// OnPrivateKeyNeeded when the key has no private part yet. Also the key walk
// and the offers that the key methods share.
#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHAuthKeys.h"
#include "ssh_client/KvSSHClient.h"

// ---- The walk ----

bool TKvSSHKeyWalk::Next(const std::function<int()>& Count, int LastPass, const TBuild& Build,
                         TKvSSHKeyOffer& Offer) {
  for (; FPass <= LastPass; ++FPass, FNext = 0) {
    while (FNext < Count()) {
      int index = FNext++;
      Offer = TKvSSHKeyOffer();
      Offer.Index = index;
      Offer.Pass = FPass;
      if (Build(index, FPass, Offer)) return true;
    }
  }
  return false;
}

bool SSHStorageKeyOffer(const TKvSSHKey& Key, int Pass, bool RawCertificates, bool NoCertificates,
                        TKvSSHKeyOffer& Offer) {
  const TKvX509Certificate* cert = Key.Certificate();
  if (cert && !RawCertificates) {
    if (NoCertificates || (Pass != 0 && Pass != SSH_KEY_PASS_CERTIFICATES)) return false;
    const ByteArray* name = Key.Algorithm() == SSH_KEY_RSA   ? &SSHStr::X509SignRsa
                            : Key.Algorithm() == SSH_KEY_DSA ? &SSHStr::X509SignDss
                                                             : nullptr;
    if (!name) return false;
    ByteArray der = cert->SaveToBuffer();
    if (der.empty()) return false;
    Offer.Name = StringOf(*name);
    TKvSSHWriter blob;
    // The first framing names the algorithm; the certificate pass sends the
    // certificate alone.
    if (Pass == 0) blob.String(*name);
    blob.Raw(der);
    Offer.Blob = blob.Take();
    return true;
  }
  if (cert && NoCertificates) return false;
  if (Pass == SSH_KEY_PASS_CERTIFICATES) return false;
  switch (Key.Algorithm()) {
    case SSH_KEY_RSA: Offer.Name = SSH_RSA_SIGNATURE_FORMS[Pass]; break;
    case SSH_KEY_DSA:
    case SSH_KEY_EC:
      if (Pass != 0) return false;
      Offer.Name = Key.KeyTypeName();
      break;
    default: return false;
  }
  Offer.Blob = Key.ComputePublicKeyBlob();
  return !Offer.Name.empty() && !Offer.Blob.empty();
}

ByteArray SSHSignWithClientKey(const TKvSSHKey& Key, const std::string& Name, const ByteArray& Data) {
  ByteArray signature;
  const TKvX509Certificate* cert = Key.Certificate();
  if (cert && cert->PrivateKey() && !(Key.KeyMaterial() && Key.KeyMaterial()->IsSecret())) {
    TKvSSHKey signer;
    Key.CopyTo(signer);
    signer.SetKeyMaterial(cert->PrivateKey()->Clone());
    if (signer.SignData(Name, Data, signature) != 0) signature.clear();
    return signature;
  }
  if (Key.SignData(Name, Data, signature) != 0) signature.clear();
  return signature;
}

ByteArray SSHSignedData(const ByteArray& SessionId, const ByteArray& Request) {
  TKvSSHWriter w;
  w.String(SessionId).Raw(Request);
  return w.Take();
}

// ---- The key storage's keys ----

namespace {

class TKvSSHAuthPublicKey final : public TKvSSHAuthMethod {
 public:
  int Type() const override { return SSH_AUTH_PUBLICKEY; }

  bool Start(TKvSSHAuthContext& C, bool Fresh) override {
    if (Fresh) FWalk.Restart();
    return SSH2AuthenticatePublicKey(C);
  }
  // The next key follows when the method is chosen again.
  void Failed(TKvSSHAuthContext&, bool) override { FQueryOutstanding = false; }
  void Handle(TKvSSHAuthStep Step, const uint8_t*, size_t, TKvSSHAuthContext& C) override {
    if (Step == TKvSSHAuthStep::PKOK) SSH2ParsePublicKeyOK(C);
  }
  void Release() override {
    FQueryOutstanding = false;
    FOffer = TKvSSHKeyOffer();
  }

 private:
  // The certificate pass runs against the servers that take certificates
  // bare.
  static bool CertificatePass(TKvSSHClient& Client) {
    const TKvSSHServerQuirks& q = Client.ServerQuirks();
    TKvSSHCertAuthMode mode = Client.CertAuthMode();
    return mode == camTectia || (mode == camAuto && (q.TectiaFamily || q.OpenSSH));
  }

  // Offers the next key that can be offered; false when none is left (the
  // failure is reported, the driver drops the method).
  bool SSH2AuthenticatePublicKey(TKvSSHAuthContext& C) {
    TKvSSHClient& client = C.AuthClient();
    TKvSSHCustomKeyStorage* storage = client.KeyStorage();
    const bool raw = client.CertAuthMode() == camRawPublicKey;
    const int lastPass = CertificatePass(client) ? SSH_KEY_PASS_CERTIFICATES : SSH_KEY_PASS_CERTIFICATES - 1;
    FQueryOutstanding = false;
    TKvSSHKey* offered = nullptr;
    bool found = storage && FWalk.Next([storage] { return storage->Count(); }, lastPass,
                                       [&](int Index, int Pass, TKvSSHKeyOffer& Offer) {
                                         offered = storage->Keys(Index);
                                         return offered && SSHStorageKeyOffer(*offered, Pass, raw, false, Offer);
                                       },
                                       FOffer);
    if (!found) {
      C.AuthState().KeyIndex = 0;
      client.DoAuthenticationFailed(SSH_AUTH_PUBLICKEY);
      return !C.AuthRunning();
    }
    C.AuthState().KeyIndex = FOffer.Index + 1;
    client.DoAuthenticationAttempt(SSH_AUTH_PUBLICKEY, offered);
    if (!C.AuthRunning()) return true;
    SSH2SendUserAuthPublicKeyQuery(C);
    return true;
  }

  TKvSSHWriter Request(TKvSSHAuthContext& C, bool Signed) const {
    TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::PublicKey);
    w.Boolean(Signed).String(FOffer.Name).String(FOffer.Blob);
    return w;
  }

  void SSH2SendUserAuthPublicKeyQuery(TKvSSHAuthContext& C) {
    C.SetCurrentAuthType(SSH_AUTH_PUBLICKEY);
    FQueryOutstanding = true;
    C.SendAuthMessage(Request(C, false));
  }

  // PK_OK: the server takes the key offered; it signs now, when it can.
  void SSH2ParsePublicKeyOK(TKvSSHAuthContext& C) {
    TKvSSHClient& client = C.AuthClient();
    if (!FQueryOutstanding) {
      C.FailAuth(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      return;
    }
    FQueryOutstanding = false;
    TKvSSHCustomKeyStorage* storage = client.KeyStorage();
    TKvSSHKey* key = storage ? storage->Keys(FOffer.Index) : nullptr;
    if (key && !key->IsPrivate()) {
      // The handler may load the private part; a key that no longer is the
      // one offered is not signed with.
      TKvSSHKeyOffer before = FOffer;
      if (client.DoPrivateKeyNeeded(*key)) {
        if (!C.AuthRunning()) return;
        TKvSSHKeyOffer now;
        if (!SSHStorageKeyOffer(*key, FOffer.Pass, client.CertAuthMode() == camRawPublicKey, false, now) ||
            now.Blob != before.Blob)
          key = nullptr;
      }
      if (!C.AuthRunning()) return;
    }
    if (key && key->IsPrivate() && SSH2SendUserAuthPublicKeySigned(C, *key)) return;
    // No private part, or no signature: the next key.
    if (!SSH2AuthenticatePublicKey(C) && C.AuthRunning()) {
      C.AuthState().RemainingAuthTypes &= ~SSH_AUTH_PUBLICKEY;
      C.ChooseNextMethod();
    }
  }

  bool SSH2SendUserAuthPublicKeySigned(TKvSSHAuthContext& C, const TKvSSHKey& Key) {
    TKvSSHWriter w = Request(C, true);
    ByteArray signature = SSHSignWithClientKey(Key, FOffer.Name, SSHSignedData(C.AuthClient().SessionIdentifier(), w.Data()));
    if (signature.empty()) return false;
    w.String(signature);
    C.SetCurrentAuthType(SSH_AUTH_PUBLICKEY);
    C.SendAuthMessage(w);
    return true;
  }

  TKvSSHKeyWalk FWalk;
  TKvSSHKeyOffer FOffer;
  bool FQueryOutstanding = false;
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreatePublicKeyMethod() { return std::make_unique<TKvSSHAuthPublicKey>(); }
