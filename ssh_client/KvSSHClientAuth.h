#pragma once
// The client's side of user authentication, private to the client's files:
// the driver's state, the method objects it walks, and the one context they
// all see (TKvSSHAuthContext), which passes on only what a method may use of
// the connection.
#include <memory>
#include <vector>

#include "ssh_client/KvSSHAuthKeys.h"
#include "ssh_client/KvSSHAuthMethod.h"

class TKvSSHClient;

class TKvSSHClientAuth final : public TKvSSHAuthContext {
 public:
  explicit TKvSSHClientAuth(TKvSSHClient& Client);

  TKvSSHAuthState State;
  // The agent of "publickey" with an agent's keys; none: the system's.
  TKvSSHAgentFactory AgentFactory;
  // The method object of a bit, none when the client has none for it.
  TKvSSHAuthMethod* Method(int Type) const;
  // Every method lets go of what it holds.
  void ReleaseMethods();

  // TKvSSHAuthContext.
  const TKvSSHClientSettings& AuthSettings() const override;
  TKvSSHAuthState& AuthState() override { return State; }
  const ByteArray& SessionIdentifier() const override;
  const TKvSSHServerQuirks& ServerQuirks() const override;
  TKvSSHGSSSession& GSSSession() override;
  ByteArray TextToWire(const std::string& Text) override;
  std::string WireToText(const ByteArray& Bytes) override;
  void SendAuthMessage(const TKvSSHWriter& Message) override;
  void FailAuth(int Code, const std::string& Text) override;
  bool AuthRunning() const override;
  void ChooseNextMethod() override;
  void SetCurrentAuthType(int Type) override;
  void AuthenticationAttempt(int Type, TKvSSHKey* Key) override;
  void AuthenticationFailed(int Type) override;
  void AuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                              std::vector<std::string>& Responses) override;
  bool PrivateKeyNeeded(TKvSSHKey& Key) override;
  bool PasswordChangeRequest(const std::string& Prompt, std::string& NewPassword) override;
  void GSSError(int Code, const TKvGSSErrorMessage& Error) override;

 private:
  TKvSSHClient& FClient;
  std::vector<std::unique_ptr<TKvSSHAuthMethod>> FMethods;
};
