#pragma once
// User authentication (RFC 4252) as method objects that one driver walks:
// the driver sends the "none" probe, chooses the next method from the
// server's name-list (by the fixed orders or by priorities), counts what the
// methods report and ends with success or error 114. A method sends its
// request, reads the messages 60-65 that answer it while it is outstanding,
// and says what a USERAUTH_FAILURE does to it.
//
// Methods: keyboard-interactive (KvSSHAuthKeyboard.cpp), password
// (KvSSHAuthPassword.cpp), gssapi-with-mic and gssapi-keyex
// (KvSSHAuthGSS.cpp), and the key methods of KvSSHAuthKeys.h (publickey
// with the key storage or an agent, hostbased). In the default order a
// method that is not ready (no key, no mechanism) is passed over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "ssh_client/KvSSHDispatch.h"
#include "ssh_client/KvSSHUtils.h"

class TKvSSHGSSSession;
class TKvSSHKey;
struct TKvSSHClientSettings;
struct TKvGSSErrorMessage;

// The driver's state of the authentication in progress (reset when it
// starts).
struct TKvSSHAuthState {
  int RemainingAuthTypes = -1;
  // Failures of password / keyboard-interactive since the last drop.
  int AuthAttemptCount = 0;
  // 1 + the key offered by a key method.
  int KeyIndex = 0;
  // The name-list and the whole payload of the last USERAUTH_FAILURE.
  std::string LastAuthMethods;
  ByteArray LastUserAuthFailure;
  bool PasswordChangeAsked = false;
  // Name and instruction of the last keyboard-interactive INFO_REQUEST.
  std::string KeyboardName, KeyboardInstruction;
  // INFO_REQUESTs of the keyboard-interactive request outstanding.
  int KeyboardRounds = 0;
};

// What a method sees of the connection: the settings, the text conversion,
// sending, the events it raises, and the session it signs for. Nothing
// else of the client.
class TKvSSHAuthContext {
 public:
  virtual ~TKvSSHAuthContext() = default;
  // The client's settings (user, password, key storage, GSS-API ...).
  virtual const TKvSSHClientSettings& AuthSettings() const = 0;
  virtual TKvSSHAuthState& AuthState() = 0;
  // The exchange hash of the first key exchange, which signatures cover.
  virtual const ByteArray& SessionIdentifier() const = 0;
  virtual const TKvSSHServerQuirks& ServerQuirks() const = 0;
  // The GSS-API handles of the connection.
  virtual TKvSSHGSSSession& GSSSession() = 0;

  // Local text to wire bytes and back (may raise EKvCharsetError).
  virtual ByteArray TextToWire(const std::string& Text) = 0;
  virtual std::string WireToText(const ByteArray& Bytes) = 0;

  // The request goes out; the dispatch then takes its answer.
  virtual void SendAuthMessage(const TKvSSHWriter& Message) = 0;
  virtual void FailAuth(int Code, const std::string& Text) = 0;
  // False once a handler or a failure has ended the connection.
  virtual bool AuthRunning() const = 0;
  // The method gave up on its own (the server asks too often, a change was
  // refused): the driver drops nothing more and chooses again from the last
  // name-list.
  virtual void ChooseNextMethod() = 0;
  // The method of the request outstanding is about to be Type.
  virtual void SetCurrentAuthType(int Type) = 0;

  // Events (each does nothing without a handler).
  virtual void AuthenticationAttempt(int Type, TKvSSHKey* Key) = 0;
  virtual void AuthenticationFailed(int Type) = 0;
  virtual void AuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                                      std::vector<std::string>& Responses) = 0;
  // True when a handler is assigned and left Skip False.
  virtual bool PrivateKeyNeeded(TKvSSHKey& Key) = 0;
  // OnPasswordChangeRequest: true when a handler is assigned and did not
  // cancel (NewPassword may still be empty).
  virtual bool PasswordChangeRequest(const std::string& Prompt, std::string& NewPassword) = 0;
  // The server's GSS-API failure: reported, the connection stays.
  virtual void GSSError(int Code, const TKvGSSErrorMessage& Error) = 0;
};

class TKvSSHAuthMethod {
 public:
  virtual ~TKvSSHAuthMethod() = default;
  // Its bit (SSH_AUTH_*).
  virtual int Type() const = 0;
  // It can be chosen in the fixed orders now (a GSS-API method needs its
  // mechanism).
  virtual bool Ready(TKvSSHAuthContext&) { return true; }
  // Sends its request. Fresh: chosen after another method (a key method
  // starts its pass over the keys again). False when it cannot be used now:
  // the driver drops it and chooses again.
  virtual bool Start(TKvSSHAuthContext& C, bool Fresh) = 0;
  // A USERAUTH_FAILURE answered its request: drops the method from the
  // remaining ones once it is used up and raises what it raises.
  virtual void Failed(TKvSSHAuthContext& C, bool Partial) = 0;
  // A message 60-65 while its request is outstanding.
  virtual void Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) = 0;
  // The authentication ended or the connection closes: what it holds goes.
  virtual void Release() {}
};

// The request header of a method: USERAUTH_REQUEST, the user name in the
// wire charset, "ssh-connection", the method name.
TKvSSHWriter SSHUserAuthRequest(TKvSSHAuthContext& C, const ByteArray& Method);
// A failure of password or keyboard-interactive: one counter serves both
// (AuthAttempts 0 acts as 1); the method is dropped once they are used up,
// and a failure that is not a partial success is reported.
void SSHCountFailedAttempt(TKvSSHAuthContext& C, int Type, bool Partial);

// keyboard-interactive (RFC 4256).
std::unique_ptr<TKvSSHAuthMethod> SSHCreateKeyboardMethod();

// gssapi-with-mic and gssapi-keyex (RFC 4462, 3 and 4), on the client's
// GSS-API session; neither is ready without a mechanism.
std::unique_ptr<TKvSSHAuthMethod> SSHCreateGSSAPIWithMicMethod();
std::unique_ptr<TKvSSHAuthMethod> SSHCreateGSSKeyexMethod();

// password, with the change the server asks for (RFC 4252, 8).
class TKvSSHAuthPassword final : public TKvSSHAuthMethod {
 public:
  int Type() const override;
  bool Start(TKvSSHAuthContext& C, bool Fresh) override;
  void Failed(TKvSSHAuthContext& C, bool Partial) override;
  void Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) override;
  // The request, with a new password when Change.
  void SSH2SendUserAuthPassword(TKvSSHAuthContext& C, bool Change, const std::string& NewPassword);

 private:
  void SSH2ParsePasswordChangeRequest(const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C);
  // The password (or up-front change) could not be used: password is
  // dropped and the choice runs again on the last name-list.
  void SSH2PasswordChangeCancelled(TKvSSHAuthContext& C);
};
