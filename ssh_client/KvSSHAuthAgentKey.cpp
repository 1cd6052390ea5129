// "publickey" with the keys an authentication agent holds: the private keys
// never leave the agent, which signs the request. An agent that cannot be
// reached or answers nonsense has no keys; a sign request it refuses or
// leaves unanswered passes over that key.
#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHAuthKeys.h"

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

class TKvSSHAuthAgentKey final : public TKvSSHAuthKeyQuery {
 public:
  explicit TKvSSHAuthAgentKey(TKvSSHAgentFactory Factory) : FFactory(std::move(Factory)) {}
  int Type() const override { return SSH_AUTH_PUBLICKEY_AGENT; }
  void Release() override {
    TKvSSHAuthKeyQuery::Release();
    FAgent.reset();
  }

 protected:
  // The agent and its key list are made afresh each time the method is
  // chosen anew.
  void Restart(TKvSSHAuthContext& C) override {
    TKvSSHAuthKeyQuery::Restart(C);
    FAgent.reset();
    // An agent that cannot be made offers no key.
    KvGuard([&] { FAgent = FFactory ? FFactory() : KvCreateAuthAgent(); });
  }

  bool NextOffer(TKvSSHAuthContext&, TKvSSHKey*&) override {
    TKvSSHAuthAgent* agent = FAgent.get();
    return agent && FWalk.Next([agent] { return agent->KeyCount(); }, SSH_RSA_FORM_COUNT - 1,
                               [agent](int Index) { return TKvSSHWalkKey{nullptr, agent->Keys(Index).KeyBlob}; },
                               [agent](int Index, int Pass, TKvSSHKeyOffer& Offer) {
                                 return AgentKeyOffer(agent->Keys(Index), Pass, Offer);
                               },
                               FOffer);
  }

  ByteArray Sign(TKvSSHAuthContext&, const ByteArray& Data) override {
    return FAgent ? FAgent->SignData(FOffer.Index, Data, FOffer.Name) : ByteArray();
  }

 private:
  TKvSSHAgentFactory FFactory;
  std::unique_ptr<TKvSSHAuthAgent> FAgent;
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreateAgentKeyMethod(TKvSSHAgentFactory Factory) {
  return std::make_unique<TKvSSHAuthAgentKey>(std::move(Factory));
}
