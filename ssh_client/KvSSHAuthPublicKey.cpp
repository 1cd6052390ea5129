// "publickey" with the keys of the key storage (RFC 4252, 7): each key is
// offered by a query; a PK_OK is answered with the signed request, after
// OnPrivateKeyNeeded when the key has no private part yet. Also the key walk,
// the offers and the query steps that the key methods share.
#include <algorithm>
#include <vector>

#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHAuthKeys.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHTransportState.h"

// ---- The walk ----

bool TKvSSHKeyWalk::Next(const std::function<int()>& Count, int LastPass, const TIdentity& Identity,
                         const TBuild& Build, TKvSSHKeyOffer& Offer) {
  for (; FPass <= LastPass; ++FPass, ForgetVisited()) {
    for (int index = 0; index < Count(); ++index) {
      TKvSSHWalkKey key = Identity(index);
      if (key.Blob.empty() || (key.Object && FVisitedObjects.count(key.Object))) continue;
      if (!FVisitedBlobs.insert(std::move(key.Blob)).second) continue;
      if (key.Object) FVisitedObjects.insert(key.Object);
      Offer = TKvSSHKeyOffer();
      Offer.Index = index;
      Offer.Pass = FPass;
      if (Build(index, FPass, Offer)) return true;
    }
  }
  return false;
}

TKvSSHWalkKey SSHStorageWalkKey(const TKvSSHKey* Key) {
  TKvSSHWalkKey k;
  if (!Key) return k;
  k.Object = Key;
  k.Blob = Key->ComputePublicKeyBlob();
  if (const TKvX509Certificate* cert = Key->Certificate()) {
    const ByteArray der = cert->SaveToBuffer();
    k.Blob.insert(k.Blob.end(), der.begin(), der.end());
  }
  return k;
}

bool SSHKeyWalkEnded(TKvSSHAuthContext& C, int Type) {
  C.AuthState().KeyIndex = 0;
  C.AuthenticationFailed(Type);
  return !C.AuthRunning();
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

// ---- Query and signed request ----

bool TKvSSHAuthKeyQuery::Start(TKvSSHAuthContext& C, bool Fresh) {
  if (Fresh) Restart(C);
  return OfferNext(C);
}

void TKvSSHAuthKeyQuery::Handle(TKvSSHAuthStep Step, const uint8_t*, size_t, TKvSSHAuthContext& C) {
  if (Step == TKvSSHAuthStep::PKOK) SSH2ParsePublicKeyOK(C);
}

void TKvSSHAuthKeyQuery::Release() {
  FQueryOutstanding = false;
  FOffer = TKvSSHKeyOffer();
}

bool TKvSSHAuthKeyQuery::OfferNext(TKvSSHAuthContext& C) {
  FQueryOutstanding = false;
  TKvSSHKey* key = nullptr;
  if (!NextOffer(C, key)) return SSHKeyWalkEnded(C, Type());
  C.AuthState().KeyIndex = FOffer.Index + 1;
  C.AuthenticationAttempt(Type(), key);
  if (!C.AuthRunning()) return true;
  C.SetCurrentAuthType(Type());
  FQueryOutstanding = true;
  C.SendAuthMessage(Request(C, false));
  return true;
}

TKvSSHWriter TKvSSHAuthKeyQuery::Request(TKvSSHAuthContext& C, bool Signed) const {
  TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::PublicKey);
  w.Boolean(Signed).String(FOffer.Name).String(FOffer.Blob);
  return w;
}

// PK_OK: the server takes the key offered; it signs now, when it can.
void TKvSSHAuthKeyQuery::SSH2ParsePublicKeyOK(TKvSSHAuthContext& C) {
  if (!FQueryOutstanding) {
    C.FailAuth(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  FQueryOutstanding = false;
  TKvSSHWriter w = Request(C, true);
  ByteArray signature = Sign(C, SSHSignedData(C.SessionIdentifier(), w.Data()));
  if (!C.AuthRunning()) return;
  if (!signature.empty()) {
    w.String(signature);
    C.SendAuthMessage(w);
    return;
  }
  // No signature: the next key, never a request without one.
  if (!OfferNext(C) && C.AuthRunning()) {
    C.AuthState().RemainingAuthTypes &= ~Type();
    C.ChooseNextMethod();
  }
}

// ---- The key storage's keys ----

namespace {

class TKvSSHAuthPublicKey final : public TKvSSHAuthKeyQuery {
 public:
  int Type() const override { return SSH_AUTH_PUBLICKEY; }

 protected:
  void Restart(TKvSSHAuthContext& C) override {
    TKvSSHAuthKeyQuery::Restart(C);
    FNotUnlocked.clear();
  }

  bool NextOffer(TKvSSHAuthContext& C, TKvSSHKey*& Key) override {
    TKvSSHCustomKeyStorage* storage = C.AuthSettings().KeyStorage;
    if (!storage) return false;
    const bool raw = C.AuthSettings().CertAuthMode == camRawPublicKey;
    return FWalk.Next([storage] { return storage->Count(); }, LastPass(C),
                      [storage](int Index) { return SSHStorageWalkKey(storage->Keys(Index)); },
                      [&](int Index, int Pass, TKvSSHKeyOffer& Offer) {
                        Key = storage->Keys(Index);
                        // A key whose private part was asked for in vain is
                        // not offered in its other forms.
                        return Key && (Key->IsPrivate() || !NotUnlocked(*Key)) &&
                               SSHStorageKeyOffer(*Key, Pass, raw, false, Offer);
                      },
                      FOffer);
  }

  ByteArray Sign(TKvSSHAuthContext& C, const ByteArray& Data) override {
    TKvSSHKey* key = OfferedKey(C);
    if (!key) return {};
    if (!key->IsPrivate()) {
      // Asked once per key, however many forms the walk tries.
      if (NotUnlocked(*key)) return {};
      const ByteArray asked = key->ComputePublicKeyBlob();
      // The handler may load the private part into the key, or put another
      // key in its place in the storage (the one it was given is then
      // freed): the key to sign with is looked up again by what was offered.
      const bool answered = C.PrivateKeyNeeded(*key);
      if (!C.AuthRunning()) return {};
      key = answered ? OfferedKey(C) : nullptr;
      if (!key || !key->IsPrivate()) {
        FNotUnlocked.push_back(asked);
        return {};
      }
    }
    return SSHSignWithClientKey(*key, FOffer.Name, Data);
  }

 private:
  // The certificate pass runs against the servers that take certificates
  // bare.
  static int LastPass(TKvSSHAuthContext& C) {
    const TKvSSHServerQuirks& q = C.ServerQuirks();
    TKvSSHCertAuthMode mode = C.AuthSettings().CertAuthMode;
    bool certificates = mode == camTectia || (mode == camAuto && (q.TectiaFamily || q.OpenSSH));
    return certificates ? SSH_KEY_PASS_CERTIFICATES : SSH_KEY_PASS_CERTIFICATES - 1;
  }

  // The key of the storage whose offer in this pass is the one made, one
  // with its private part first; none when no key gives that offer.
  TKvSSHKey* OfferedKey(TKvSSHAuthContext& C) const {
    TKvSSHCustomKeyStorage* storage = C.AuthSettings().KeyStorage;
    if (!storage) return nullptr;
    const bool raw = C.AuthSettings().CertAuthMode == camRawPublicKey;
    auto offered = [&](TKvSSHKey* K) {
      TKvSSHKeyOffer o;
      return K && SSHStorageKeyOffer(*K, FOffer.Pass, raw, false, o) && o.Name == FOffer.Name && o.Blob == FOffer.Blob;
    };
    if (TKvSSHKey* k = storage->Keys(FOffer.Index); offered(k) && k->IsPrivate()) return k;
    TKvSSHKey* found = nullptr;
    for (int i = 0; i < storage->Count(); ++i) {
      TKvSSHKey* k = storage->Keys(i);
      if (!offered(k)) continue;
      if (k->IsPrivate()) return k;
      if (!found) found = k;
    }
    return found;
  }

  bool NotUnlocked(const TKvSSHKey& Key) const {
    if (FNotUnlocked.empty()) return false;
    return std::find(FNotUnlocked.begin(), FNotUnlocked.end(), Key.ComputePublicKeyBlob()) != FNotUnlocked.end();
  }

  // The public blobs of the keys whose private part the handler did not
  // give since publickey was chosen.
  std::vector<ByteArray> FNotUnlocked;
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreatePublicKeyMethod() { return std::make_unique<TKvSSHAuthPublicKey>(); }
