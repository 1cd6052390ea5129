// "hostbased" (RFC 4252, 9): the client host's key, from the key storage,
// signs for the local user ClientUserName on host ClientHostName. The
// request goes out signed at once, one key after another; the key file is
// read by the application, so no helper program is run.
#include "ssh_client/KvSSHAuthKeys.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

class TKvSSHAuthHostBased final : public TKvSSHAuthMethod {
 public:
  int Type() const override { return SSH_AUTH_HOSTBASED; }

  bool Start(TKvSSHAuthContext& C, bool Fresh) override {
    if (Fresh) FWalk.Restart();
    const TKvSSHClientSettings& settings = C.AuthSettings();
    TKvSSHCustomKeyStorage* storage = settings.KeyStorage;
    // The keys that can sign: certificates and keys without their private
    // part are passed over.
    for (;;) {
      TKvSSHKey* key = nullptr;
      TKvSSHKeyOffer offer;
      bool found = storage && FWalk.Next([storage] { return storage->Count(); }, SSH_RSA_FORM_COUNT - 1,
                                         [storage](int Index) { return SSHStorageWalkKey(storage->Keys(Index)); },
                                         [&](int Index, int Pass, TKvSSHKeyOffer& Offer) {
                                           key = storage->Keys(Index);
                                           return key && key->IsPrivate() &&
                                                  SSHStorageKeyOffer(*key, Pass, false, true, Offer);
                                         },
                                         offer);
      if (!found) return SSHKeyWalkEnded(C, SSH_AUTH_HOSTBASED);
      C.AuthState().KeyIndex = offer.Index + 1;
      TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::HostBased);
      w.String(offer.Name).String(offer.Blob);
      // The host name goes as stored, the user name in the wire charset.
      w.String(BytesOf(settings.ClientHostName)).String(C.TextToWire(settings.ClientUserName));
      ByteArray signature = SSHSignWithClientKey(*key, offer.Name, SSHSignedData(C.SessionIdentifier(), w.Data()));
      if (signature.empty()) continue;
      w.String(signature);
      C.AuthenticationAttempt(SSH_AUTH_HOSTBASED, key);
      if (!C.AuthRunning()) return true;
      C.SetCurrentAuthType(SSH_AUTH_HOSTBASED);
      C.SendAuthMessage(w);
      return true;
    }
  }
  // The next key follows when the method is chosen again.
  void Failed(TKvSSHAuthContext&, bool) override {}
  void Handle(TKvSSHAuthStep, const uint8_t*, size_t, TKvSSHAuthContext&) override {}

 private:
  TKvSSHKeyWalk FWalk;
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreateHostBasedMethod() { return std::make_unique<TKvSSHAuthHostBased>(); }
