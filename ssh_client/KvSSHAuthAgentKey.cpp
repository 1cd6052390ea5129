// "publickey" with the keys an authentication agent holds: the private keys
// never leave the agent, which signs the request. An agent that cannot be
// reached or answers nonsense has no keys; a sign request it refuses or
// leaves unanswered passes over that key.
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHAuthKeys.h"
#include "ssh_client/KvSSHClient.h"

namespace {

// The agent's name of a key in Pass: RSA in the form of the pass, DSA and
// EC keys in the first pass only, any other kind never.
bool AgentKeyOffer(const TKvSSHAgentKey& Key, int Pass, TKvSSHKeyOffer& Offer) {
  const std::string name = StringOf(Key.AlgorithmName);
  if (name == "ssh-rsa") {
    if (Pass >= SSH_RSA_FORM_COUNT) return false;
    Offer.Name = SSH_RSA_SIGNATURE_FORMS[Pass];
  } else if (name == "ssh-dss" || name.rfind("ecdsa-sha2-", 0) == 0) {
    if (Pass != 0) return false;
    Offer.Name = name;
  } else {
    return false;
  }
  Offer.Blob = Key.KeyBlob;
  return !Offer.Blob.empty();
}

class TKvSSHAuthAgentKey final : public TKvSSHAuthMethod {
 public:
  explicit TKvSSHAuthAgentKey(TKvSSHAgentFactory Factory) : FFactory(std::move(Factory)) {}
  int Type() const override { return SSH_AUTH_PUBLICKEY_AGENT; }

  bool Start(TKvSSHAuthContext& C, bool Fresh) override {
    if (Fresh || !FAgentMade) {
      // The key list is fetched afresh each time the method is chosen anew.
      FAgent.reset();
      FAgentMade = true;
      try {
        FAgent = FFactory ? FFactory() : KvCreateAuthAgent();
      } catch (const std::exception&) {
        FAgent.reset();
      }
      FWalk.Restart();
    }
    return SSH2AuthenticateAgentKey(C);
  }
  void Failed(TKvSSHAuthContext&, bool) override { FQueryOutstanding = false; }
  void Handle(TKvSSHAuthStep Step, const uint8_t*, size_t, TKvSSHAuthContext& C) override {
    if (Step == TKvSSHAuthStep::PKOK) SSH2ParseAgentPublicKeyOK(C);
  }
  void Release() override {
    FAgent.reset();
    FAgentMade = false;
    FQueryOutstanding = false;
  }

 private:
  bool SSH2AuthenticateAgentKey(TKvSSHAuthContext& C) {
    TKvSSHClient& client = C.AuthClient();
    FQueryOutstanding = false;
    TKvSSHAuthAgent* agent = FAgent.get();
    bool found = agent && FWalk.Next([agent] { return agent->KeyCount(); }, SSH_RSA_FORM_COUNT - 1,
                                     [agent](int Index, int Pass, TKvSSHKeyOffer& Offer) {
                                       return AgentKeyOffer(agent->Keys(Index), Pass, Offer);
                                     },
                                     FOffer);
    if (!found) {
      C.AuthState().KeyIndex = 0;
      client.DoAuthenticationFailed(SSH_AUTH_PUBLICKEY_AGENT);
      return !C.AuthRunning();
    }
    C.AuthState().KeyIndex = FOffer.Index + 1;
    client.DoAuthenticationAttempt(SSH_AUTH_PUBLICKEY_AGENT, nullptr);
    if (!C.AuthRunning()) return true;
    C.SetCurrentAuthType(SSH_AUTH_PUBLICKEY_AGENT);
    FQueryOutstanding = true;
    C.SendAuthMessage(Request(C, false));
    return true;
  }

  TKvSSHWriter Request(TKvSSHAuthContext& C, bool Signed) const {
    TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::PublicKey);
    w.Boolean(Signed).String(FOffer.Name).String(FOffer.Blob);
    return w;
  }

  void SSH2ParseAgentPublicKeyOK(TKvSSHAuthContext& C) {
    if (!FQueryOutstanding || !FAgent) {
      C.FailAuth(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      return;
    }
    FQueryOutstanding = false;
    TKvSSHWriter w = Request(C, true);
    ByteArray signature =
        FAgent->SignData(FOffer.Index, SSHSignedData(C.AuthClient().SessionIdentifier(), w.Data()), FOffer.Name);
    if (!signature.empty()) {
      w.String(signature);
      C.SendAuthMessage(w);
      return;
    }
    // Refused or not answered in time: the next key.
    if (!SSH2AuthenticateAgentKey(C) && C.AuthRunning()) {
      C.AuthState().RemainingAuthTypes &= ~SSH_AUTH_PUBLICKEY_AGENT;
      C.ChooseNextMethod();
    }
  }

  TKvSSHAgentFactory FFactory;
  std::unique_ptr<TKvSSHAuthAgent> FAgent;
  bool FAgentMade = false;
  TKvSSHKeyWalk FWalk;
  TKvSSHKeyOffer FOffer;
  bool FQueryOutstanding = false;
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreateAgentKeyMethod(TKvSSHAgentFactory Factory) {
  return std::make_unique<TKvSSHAuthAgentKey>(std::move(Factory));
}
