// The user-authentication driver (RFC 4252): the "none" probe, the choice of
// the next method by the fixed orders or by priorities, the method objects
// started in turn, the failure and success steps and the banner. The methods
// themselves are objects (KvSSHAuthMethod.h).
#include "ssh_client/KvSSHClientAuth.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/crypto/KvBigInt.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHGSSSession.h"

namespace {

// The methods in table order: the default order's ranks and the custom
// order's tie-break both come from it.
struct TAuthMethodRow {
  const char* Name;
  int Bit;
};
constexpr TAuthMethodRow kAuthMethods[] = {
    {"gssapi-keyex", SSH_AUTH_GSSAPI_KEYEX}, {"gssapi-with-mic", SSH_AUTH_GSSAPI_WITH_MIC},
    {"keyboard-interactive", SSH_AUTH_KEYBOARD}, {"publickey", SSH_AUTH_PUBLICKEY},
    {"password", SSH_AUTH_PASSWORD},         {"hostbased", SSH_AUTH_HOSTBASED},
    {"publickey", SSH_AUTH_PUBLICKEY_AGENT},
};

const char* MethodName(int Bit) {
  for (const auto& row : kAuthMethods)
    if (row.Bit == Bit) return row.Name;
  return "";
}

// The name-list test is a plain substring test: "publickey" stands for both
// the key storage and the agent.
bool Listed(const std::string& Methods, int Bit) { return Methods.find(MethodName(Bit)) != std::string::npos; }

}  // namespace

// ---- Helpers of the methods ----

TKvSSHWriter SSHUserAuthRequest(TKvSSHAuthContext& C, const ByteArray& Method) {
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  w.String(C.TextToWire(C.AuthSettings().UserName)).String(SSHStr::Connection).String(Method);
  return w;
}

void SSHCountFailedAttempt(TKvSSHAuthContext& C, int Type, bool Partial) {
  TKvSSHAuthState& state = C.AuthState();
  if (++state.AuthAttemptCount >= C.AuthSettings().AuthAttempts) {
    state.RemainingAuthTypes &= ~Type;
    state.AuthAttemptCount = 0;
  }
  if (!Partial) C.AuthenticationFailed(Type);
}

// ---- The methods and their context ----

TKvSSHClientAuth::TKvSSHClientAuth(TKvSSHClient& Client) : FClient(Client) {
  FMethods.push_back(SSHCreateKeyboardMethod());
  FMethods.push_back(std::make_unique<TKvSSHAuthPassword>());
  FMethods.push_back(SSHCreatePublicKeyMethod());
  FMethods.push_back(SSHCreateAgentKeyMethod([this] { return AgentFactory ? AgentFactory() : KvCreateAuthAgent(); }));
  FMethods.push_back(SSHCreateHostBasedMethod());
  FMethods.push_back(SSHCreateGSSAPIWithMicMethod());
  FMethods.push_back(SSHCreateGSSKeyexMethod());
}

TKvSSHAuthMethod* TKvSSHClientAuth::Method(int Type) const {
  for (const auto& m : FMethods)
    if (m->Type() == Type) return m.get();
  return nullptr;
}

void TKvSSHClientAuth::ReleaseMethods() {
  for (const auto& m : FMethods) m->Release();
}

const TKvSSHClientSettings& TKvSSHClientAuth::AuthSettings() const { return FClient.Settings(); }
const ByteArray& TKvSSHClientAuth::SessionIdentifier() const { return FClient.SessionIdentifier(); }
const TKvSSHServerQuirks& TKvSSHClientAuth::ServerQuirks() const { return FClient.ServerQuirks(); }
TKvSSHGSSSession& TKvSSHClientAuth::GSSSession() { return FClient.GSSSession(); }
ByteArray TKvSSHClientAuth::TextToWire(const std::string& Text) { return FClient.TextToWire(Text); }
std::string TKvSSHClientAuth::WireToText(const ByteArray& Bytes) { return FClient.WireToText(Bytes); }
void TKvSSHClientAuth::SendAuthMessage(const TKvSSHWriter& Message) { FClient.SSH2SendMessage(Message); }
void TKvSSHClientAuth::FailAuth(int Code, const std::string& Text) { FClient.Fail(Code, Text); }
bool TKvSSHClientAuth::AuthRunning() const { return FClient.PumpRunning(); }
void TKvSSHClientAuth::ChooseNextMethod() { FClient.SSH2ChooseNextAuthMethod(State.LastAuthMethods); }
void TKvSSHClientAuth::SetCurrentAuthType(int Type) { FClient.FState.CurrentAuthType = Type; }
void TKvSSHClientAuth::AuthenticationAttempt(int Type, TKvSSHKey* Key) { FClient.DoAuthenticationAttempt(Type, Key); }
void TKvSSHClientAuth::AuthenticationFailed(int Type) { FClient.DoAuthenticationFailed(Type); }

void TKvSSHClientAuth::AuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                                              std::vector<std::string>& Responses) {
  FClient.DoAuthenticationKeyboard(Prompts, Echo, Responses);
}

bool TKvSSHClientAuth::PrivateKeyNeeded(TKvSSHKey& Key) { return FClient.DoPrivateKeyNeeded(Key); }

bool TKvSSHClientAuth::PasswordChangeRequest(const std::string& Prompt, std::string& NewPassword) {
  return FClient.OnPasswordChangeRequest && FClient.DoPasswordChangeRequest(Prompt, NewPassword);
}

void TKvSSHClientAuth::GSSError(int Code, const TKvGSSErrorMessage& Error) { FClient.ReportGSSError(Code, Error); }

// ---- The client's side ----

int TKvSSHClient::RemainingAuthTypes() const { return FAuth->State.RemainingAuthTypes; }
int TKvSSHClient::AuthAttemptCount() const { return FAuth->State.AuthAttemptCount; }
const std::string& TKvSSHClient::LastAuthMethods() const { return FAuth->State.LastAuthMethods; }
const std::string& TKvSSHClient::KeyboardName() const { return FAuth->State.KeyboardName; }
const std::string& TKvSSHClient::KeyboardInstruction() const { return FAuth->State.KeyboardInstruction; }

void TKvSSHClient::SetAuthAgentFactory(TKvSSHAgentFactory Value) { FAuth->AgentFactory = std::move(Value); }

void TKvSSHClient::ReleaseAuthMethods() {
  FAuth->ReleaseMethods();
  // The key exchange's context too: "gssapi-keyex" was its only use.
  FGSS->ReleaseAll();
}

void TKvSSHClient::SetGSSMechanism(TKvGSSBaseMechanism* Value) {
  // The handles an earlier mechanism made go back through it.
  if (FSettings.GSSMechanism != Value) FGSS->ReleaseAll();
  FSettings.GSSMechanism = Value;
  for (int bit : {SSH_AUTH_GSSAPI_KEYEX, SSH_AUTH_GSSAPI_WITH_MIC})
    if (FSettings.AuthenticationTypes & bit) FAuth->State.RemainingAuthTypes |= bit;
}

void TKvSSHClient::SetSettings(const TKvSSHClientSettings& Value) {
  TKvSSHClientSettings next = Value;
  next.GSSMechanism = FSettings.GSSMechanism;
  TKvSSHClass::SetSettings(next);
  SetGSSMechanism(Value.GSSMechanism);
}

// ---- Start ----

void TKvSSHClient::SSH2ParseServiceAccept(const uint8_t* Payload, size_t Length) {
  // The dispatch passes only the answer to our own SERVICE_REQUEST.
  TKvSSHReader r(Payload + 1, Length - 1);
  if (r.String() != SSHStr::UserAuth) return;
  SSH2StartAuthentication();
}

void TKvSSHClient::SSH2StartAuthentication() {
  FAuth->State = TKvSSHAuthState();
  SSH2SendUserAuthNone();
}

void TKvSSHClient::SSH2SendUserAuthNone() {
  TKvSSHWriter w = SSHUserAuthRequest(*FAuth, BytesOf("none"));
  FState.CurrentAuthType = -1;
  SSH2SendMessage(w);
}

// ---- Failure and the choice of the next method ----

void TKvSSHClient::SSH2ParseUserAuthFailure(const uint8_t* Payload, size_t Length) {
  SSH2HandleUserAuthFailure(ByteArray(Payload, Payload + Length));
}

void TKvSSHClient::SSH2HandleUserAuthFailure(const ByteArray& Payload) {
  // Read before anything changes: a malformed message leaves the state as
  // it was and ends in error 6.
  TKvSSHReader r(Payload.data() + 1, Payload.size() - 1);
  std::string methods = StringOf(r.String());
  bool partial = r.Boolean();
  TKvSSHAuthState& state = FAuth->State;
  state.LastUserAuthFailure = Payload;

  const int current = FState.CurrentAuthType;
  if (current == -1) {
    // The answer to "none": what the server offers, whatever the client
    // itself allows.
    int supported = 0;
    for (const auto& row : kAuthMethods)
      if (Listed(methods, row.Bit)) supported |= row.Bit;
    DoAuthenticationStart(supported);
  } else if (TKvSSHAuthMethod* method = FAuth->Method(current)) {
    method->Failed(*FAuth, partial);
  } else {
    state.RemainingAuthTypes &= ~current;
  }
  // A handler may have closed the client.
  if (!PumpRunning()) return;
  state.LastAuthMethods = methods;
  SSH2ChooseNextAuthMethod(methods);
}

void TKvSSHClient::SSH2ChooseNextAuthMethod(const std::string& Methods) {
  TKvSSHAuthState& state = FAuth->State;
  if (FSettings.RequestPasswordChange && !state.PasswordChangeAsked) {
    state.PasswordChangeAsked = true;
    std::string newPassword;
    // With no handler nothing asks for a new password: never ask the server
    // to change it to an empty one.
    if (FAuth->PasswordChangeRequest(SSHErrorText::NewPasswordNeeded, newPassword) && !newPassword.empty()) {
      if (auto* password = static_cast<TKvSSHAuthPassword*>(FAuth->Method(SSH_AUTH_PASSWORD)))
        password->SSH2SendUserAuthPassword(*FAuth, true, newPassword);
      KvSecureWipe(newPassword);
      return;
    }
    if (!PumpRunning()) return;
  }

  // A method is a candidate when the client has an object for it, allows
  // it, has not dropped it, and the server names it.
  auto eligible = [&](int Bit) {
    return (state.RemainingAuthTypes & Bit) && (FSettings.AuthenticationTypes & Bit) && Listed(Methods, Bit) &&
           FAuth->Method(Bit) != nullptr;
  };
  // A method that cannot start now is dropped; each round drops one bit at
  // most, so this ends.
  for (;;) {
    if (!PumpRunning()) return;
    int chosen = 0;
    if (FSettings.SSHAuthOrder == aoCustom) {
      // From the last row to the first; the last candidate met wins, so
      // equal priorities go to the row nearer the top, and a negative
      // priority never wins.
      int best = 0;
      for (int i = int(std::size(kAuthMethods)) - 1; i >= 0; --i) {
        int bit = kAuthMethods[i].Bit;
        int priority = GetAuthTypePriority(bit);
        if (eligible(bit) && priority >= best) {
          best = priority;
          chosen = bit;
        }
      }
    } else {
      const int order[] = {SSH_AUTH_GSSAPI_KEYEX, SSH_AUTH_GSSAPI_WITH_MIC, SSH_AUTH_KEYBOARD,
                           SSH_AUTH_PUBLICKEY,    SSH_AUTH_PUBLICKEY_AGENT, SSH_AUTH_PASSWORD,
                           SSH_AUTH_HOSTBASED,    SSH_AUTH_KEYBOARD};
      for (size_t i = 0; i < std::size(order) && !chosen; ++i) {
        int bit = order[i];
        if (!eligible(bit) || !FAuth->Method(bit)->Ready(*FAuth)) continue;
        // Keyboard-interactive comes first by default, last with aoKbdIntLast.
        if (bit == SSH_AUTH_KEYBOARD && (i == 2) != (FSettings.SSHAuthOrder == aoDefault)) continue;
        chosen = bit;
      }
    }
    if (!chosen) {
      Fail(SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE, SSHErrorText::NoMoreAuthMethods);
      return;
    }
    const bool fresh = FState.CurrentAuthType != chosen;
    if (fresh) state.KeyIndex = 0;
    if (FAuth->Method(chosen)->Start(*FAuth, fresh)) return;
    state.RemainingAuthTypes &= ~chosen;
  }
}

void TKvSSHClient::SSH2HandleAuthStep(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length) {
  // The step of a method the client did not start answers nothing.
  if (TKvSSHAuthMethod* method = FAuth->Method(FState.CurrentAuthType)) method->Handle(Step, Payload, Length, *FAuth);
}

// ---- Success and banner ----

void TKvSSHClient::SSH2ParseUserAuthSuccess(const uint8_t*, size_t) {
  ReleaseAuthMethods();
  FState.Authenticated = true;
  // "zlib@openssh.com" starts in each direction that negotiated it.
  StartDelayedCompression();
  DoAuthenticationSuccess();
  if (!PumpRunning()) return;
  DoOpenConnection();
  if (!PumpRunning()) return;
  OpenTunnels();
}

void TKvSSHClient::SSH2ParseUserAuthBanner(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray text = r.String();
  ByteArray language = r.String();
  if (FSettings.UseUTF8) {
    text = BytesOf(WireToText(text));
    language = BytesOf(WireToText(language));
  }
  DoBanner(text, language);
}
