// SSH-2 user authentication (RFC 4252, keyboard-interactive after RFC 4256):
// the "none" probe, the choice of the next method by the fixed orders or by
// priorities, attempt counting, the keyboard-interactive and password
// methods with the password-change request, the banner and the success
// step. The key methods and GSS-API plug in through the start hooks; until
// they are built they refuse, and the driver goes on without them.
//
// No text built here ever carries the password: failures are reported with
// fixed texts, and a password the wire charset cannot hold stops the
// connection (error 200) before anything is sent.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ssh_client/KvSSHClient.h"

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

// Clears a copy of a secret before its memory goes back.
void Wipe(ByteArray& Secret) {
  if (!Secret.empty()) {
    volatile uint8_t* p = Secret.data();
    for (size_t i = 0; i < Secret.size(); ++i) p[i] = 0;
  }
  Secret.clear();
}

// Smallest wire size of one prompt of an INFO_REQUEST: an empty string and
// the echo flag.
constexpr size_t kMinPromptSize = 5;

// INFO_REQUESTs answered for one keyboard-interactive request. A real
// conversation (password, a one-time code, a password change) takes a few;
// a server that goes on asking is left for the next method.
constexpr int kMaxKeyboardRounds = 16;

}  // namespace

// ---- Start ----

void TKvSSHClient::SSH2ParseServiceAccept(const uint8_t* Payload, size_t Length) {
  // The dispatch passes only the answer to our own SERVICE_REQUEST.
  TKvSSHReader r(Payload + 1, Length - 1);
  if (r.String() != SSHStr::UserAuth) return;
  SSH2StartAuthentication();
}

void TKvSSHClient::SSH2StartAuthentication() {
  FKeyIndex = 0;
  FRemainingAuthTypes = -1;
  FAuthAttemptCount = 0;
  FPasswordChangeAsked = false;
  FLastAuthMethods.clear();
  FLastUserAuthFailure.clear();
  FKeyboardName.clear();
  FKeyboardInstruction.clear();
  SSH2SendUserAuthNone();
}

void TKvSSHClient::SSH2SendUserAuthNone() {
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  w.String(TextToWire(FUserName)).String(SSHStr::Connection).String("none");
  FCurrentAuthType = -1;
  SSH2SendMessage(w);
}

// ---- Failure and the choice of the next method ----

void TKvSSHClient::SSH2ParseUserAuthFailure(const uint8_t* Payload, size_t Length) {
  ByteArray payload(Payload, Payload + Length);
  SSH2HandleUserAuthFailure(payload);
}

void TKvSSHClient::SSH2HandleUserAuthFailure(const ByteArray& Payload) {
  // Read before anything changes: a malformed message leaves the state as
  // it was and ends in error 6.
  TKvSSHReader r(Payload.data() + 1, Payload.size() - 1);
  std::string methods = StringOf(r.String());
  bool partial = r.Boolean();
  if (&Payload != &FLastUserAuthFailure) FLastUserAuthFailure = Payload;

  switch (FCurrentAuthType) {
    case SSH_AUTH_PASSWORD:
    case SSH_AUTH_KEYBOARD:
      // One counter serves both methods; AuthAttempts 0 acts as 1.
      if (++FAuthAttemptCount >= FAuthAttempts) {
        FRemainingAuthTypes &= ~FCurrentAuthType;
        FAuthAttemptCount = 0;
      }
      if (!partial) DoAuthenticationFailed(FCurrentAuthType);
      break;
    case SSH_AUTH_PUBLICKEY:
    case SSH_AUTH_HOSTBASED:
      // Kept while keys remain to be offered.
      if (!FKeyStorage || FKeyStorage->Count() < FKeyIndex) FRemainingAuthTypes &= ~FCurrentAuthType;
      break;
    case SSH_AUTH_PUBLICKEY_AGENT:
      if (AgentKeyCount() < FKeyIndex) FRemainingAuthTypes &= ~SSH_AUTH_PUBLICKEY_AGENT;
      break;
    case SSH_AUTH_GSSAPI_KEYEX:
      FRemainingAuthTypes &= ~SSH_AUTH_GSSAPI_KEYEX;
      DoAuthenticationFailed(SSH_AUTH_GSSAPI_KEYEX);
      break;
    case SSH_AUTH_GSSAPI_WITH_MIC:
      FRemainingAuthTypes &= ~SSH_AUTH_GSSAPI_WITH_MIC;
      DoAuthenticationFailed(SSH_AUTH_GSSAPI_WITH_MIC);
      ReleaseGSSAuthHandles();
      break;
    case -1: {
      // The answer to "none": what the server offers, whatever the client
      // itself allows.
      int supported = 0;
      for (const auto& row : kAuthMethods)
        if (Listed(methods, row.Bit)) supported |= row.Bit;
      DoAuthenticationStart(supported);
      break;
    }
    default:
      break;
  }
  // A handler may have closed the client.
  if (!PumpRunning()) return;
  FLastAuthMethods = methods;
  SSH2ChooseNextAuthMethod(methods);
}

void TKvSSHClient::SSH2ChooseNextAuthMethod(const std::string& Methods) {
  if (FRequestPasswordChange && !FPasswordChangeAsked) {
    FPasswordChangeAsked = true;
    std::string newPassword;
    // With no handler nothing asks for a new password: never ask the server
    // to change it to an empty one.
    if (OnPasswordChangeRequest && DoPasswordChangeRequest("New password needed", newPassword) &&
        !newPassword.empty()) {
      SSH2SendUserAuthPassword(true, newPassword);
      return;
    }
    if (!PumpRunning()) return;
  }

  auto eligible = [&](int Bit) {
    return (FRemainingAuthTypes & Bit) && (FAuthenticationTypes & Bit) && Listed(Methods, Bit);
  };
  // A start hook that cannot use its method drops it; each round drops one
  // bit at most, so this ends.
  for (;;) {
    if (!PumpRunning()) return;
    int chosen = 0;
    if (FSSHAuthOrder == aoCustom) {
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
        if (!eligible(bit)) continue;
        if (bit == SSH_AUTH_GSSAPI_KEYEX && !(HasGSSMechanism() && HasGSSKeyexContext())) continue;
        if (bit == SSH_AUTH_GSSAPI_WITH_MIC && !HasGSSMechanism()) continue;
        // Keyboard-interactive comes first by default, last with aoKbdIntLast.
        if (bit == SSH_AUTH_KEYBOARD && (i == 2) != (FSSHAuthOrder == aoDefault)) continue;
        chosen = bit;
      }
    }
    if (!chosen) {
      Fail(SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE, SSHErrorText::NoMoreAuthMethods);
      return;
    }

    bool started = false;
    switch (chosen) {
      case SSH_AUTH_GSSAPI_KEYEX:
        started = SSH2AuthenticateGSSKeyex();
        break;
      case SSH_AUTH_GSSAPI_WITH_MIC:
        started = SSH2AuthenticateGSSAPI();
        break;
      case SSH_AUTH_KEYBOARD:
        SSH2AuthenticateKeyboard();
        started = true;
        break;
      case SSH_AUTH_PUBLICKEY:
        if (FCurrentAuthType != SSH_AUTH_PUBLICKEY) {
          FKeyIndex = 0;
          ResetPublicKeyPass();
        }
        started = SSH2AuthenticatePublicKey(FKeyIndex);
        break;
      case SSH_AUTH_PUBLICKEY_AGENT:
        if (FCurrentAuthType != SSH_AUTH_PUBLICKEY_AGENT) {
          FKeyIndex = 0;
          ReleaseAgentKeys();
        }
        started = SSH2AuthenticateAgentKey(FKeyIndex);
        break;
      case SSH_AUTH_PASSWORD:
        SSH2SendUserAuthPassword(false, std::string());
        started = true;
        break;
      case SSH_AUTH_HOSTBASED:
        if (FCurrentAuthType != SSH_AUTH_HOSTBASED) FKeyIndex = 0;
        started = SSH2AuthenticateHostBased(FKeyIndex);
        break;
    }
    if (started) return;
    FRemainingAuthTypes &= ~chosen;
  }
}

// ---- Keyboard-interactive ----

void TKvSSHClient::SSH2AuthenticateKeyboard() { SSH2SendUserAuthKeyboard(); }

void TKvSSHClient::SSH2SendUserAuthKeyboard() {
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  w.String(TextToWire(FUserName)).String(SSHStr::Connection).String(SSHStr::KeyboardInteractive);
  w.String("").String("");  // language tag, submethods
  DoAuthenticationAttempt(SSH_AUTH_KEYBOARD, nullptr);
  if (!PumpRunning()) return;
  FCurrentAuthType = SSH_AUTH_KEYBOARD;
  FKeyboardRounds = 0;
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2ParseKeyboardInfoRequest(const uint8_t* Payload, size_t Length) {
  if (++FKeyboardRounds > kMaxKeyboardRounds) {
    // Nothing more is answered: the method fails as after a FAILURE, and a
    // new request (RFC 4252, 5) ends the server's conversation.
    FRemainingAuthTypes &= ~SSH_AUTH_KEYBOARD;
    FAuthAttemptCount = 0;
    DoAuthenticationFailed(SSH_AUTH_KEYBOARD);
    if (PumpRunning()) SSH2ChooseNextAuthMethod(FLastAuthMethods);
    return;
  }
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray name = r.String();
  ByteArray instruction = r.String();
  r.String();  // language tag
  uint32_t count = r.UInt32();
  // Nothing is sized from the count before the message is known to hold
  // that many prompts.
  if (count > r.Remaining() / kMinPromptSize) throw EKvSSHError("Invalid size");
  std::vector<std::string> prompts;
  std::vector<bool> echo(count);
  prompts.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ByteArray prompt = r.String();
    echo[i] = r.Boolean();
    prompts.push_back(WireToText(prompt));
  }
  FKeyboardName = WireToText(name);
  FKeyboardInstruction = WireToText(instruction);

  std::vector<std::string> responses;
  DoAuthenticationKeyboard(prompts, echo, responses);
  if (!PumpRunning()) return;
  // One prompt that nobody answered is the password prompt.
  if (prompts.size() == 1 && responses.empty()) responses.push_back(FPassword);
  SSH2SendUserAuthInfoResponse(responses, count);
}

void TKvSSHClient::SSH2SendUserAuthInfoResponse(const std::vector<std::string>& Responses, uint32_t Count) {
  TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_RESPONSE);
  w.UInt32(Count);
  for (uint32_t i = 0; i < Count; ++i) {
    if (i < Responses.size()) {
      ByteArray wire = TextToWire(Responses[i]);
      w.String(wire);
      Wipe(wire);
    } else {
      w.String("");
    }
  }
  SSH2SendMessage(w);
  Wipe(w.Data());
}

// ---- Password ----

void TKvSSHClient::SSH2SendUserAuthPassword(bool Change, const std::string& NewPassword) {
  // Every text is converted before anything is reported or sent.
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  w.String(TextToWire(FUserName)).String(SSHStr::Connection).String(SSHStr::Password);
  w.Boolean(Change);
  ByteArray wire = TextToWire(FPassword);
  w.String(wire);
  Wipe(wire);
  if (Change) {
    wire = TextToWire(NewPassword);
    w.String(wire);
    Wipe(wire);
  }
  DoAuthenticationAttempt(SSH_AUTH_PASSWORD, nullptr);
  if (PumpRunning()) {
    FCurrentAuthType = SSH_AUTH_PASSWORD;
    SSH2SendMessage(w);
  }
  Wipe(w.Data());
}

void TKvSSHClient::SSH2ParsePasswordChangeRequest(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  std::string prompt = WireToText(r.String());
  std::string newPassword;
  // No handler, a cancel, or no new password: nothing is changed.
  if (OnPasswordChangeRequest && DoPasswordChangeRequest(prompt, newPassword) && !newPassword.empty()) {
    if (PumpRunning()) SSH2SendUserAuthPassword(true, newPassword);
    return;
  }
  if (PumpRunning()) SSH2PasswordChangeCancelled();
}

void TKvSSHClient::SSH2PasswordChangeCancelled() {
  FRemainingAuthTypes &= ~SSH_AUTH_PASSWORD;
  SSH2ChooseNextAuthMethod(FLastAuthMethods);
}

// ---- Success and banner ----

void TKvSSHClient::SSH2ParseUserAuthSuccess(const uint8_t*, size_t) {
  if (FCurrentAuthType == SSH_AUTH_GSSAPI_WITH_MIC) ReleaseGSSAPIHandles();
  FAuthenticated = true;
  // "zlib@openssh.com" starts in each direction that negotiated it.
  StartDelayedCompression();
  DoAuthenticationSuccess();
  if (!PumpRunning()) return;
  DoOpenConnection();
  if (!PumpRunning()) return;
  OpenTunnelsAfterAuthentication();
}

void TKvSSHClient::SSH2ParseUserAuthBanner(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray text = r.String();
  ByteArray language = r.String();
  if (FUseUTF8) {
    text = BytesOf(WireToText(text));
    language = BytesOf(WireToText(language));
  }
  DoBanner(text, language);
}

// ---- Hooks of the methods built elsewhere ----
// Not built yet: each refuses, so the driver skips the method.

bool TKvSSHClient::SSH2AuthenticatePublicKey(int) { return false; }
bool TKvSSHClient::SSH2AuthenticateAgentKey(int) { return false; }
bool TKvSSHClient::SSH2AuthenticateHostBased(int) { return false; }
bool TKvSSHClient::SSH2AuthenticateGSSAPI() { return false; }
bool TKvSSHClient::SSH2AuthenticateGSSKeyex() { return false; }
bool TKvSSHClient::HasGSSMechanism() const { return false; }
bool TKvSSHClient::HasGSSKeyexContext() const { return false; }
void TKvSSHClient::ResetPublicKeyPass() {}
void TKvSSHClient::ReleaseAgentKeys() {}
int TKvSSHClient::AgentKeyCount() { return -1; }
void TKvSSHClient::ReleaseGSSAuthHandles() {}

// No key was offered, so a PK_OK answers nothing.
void TKvSSHClient::SSH2ParseUserAuthPKOK(const uint8_t*, size_t) {
  Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
}

// gssapi-with-mic is never started without a mechanism: its messages
// belong to no exchange of ours and are ignored.
void TKvSSHClient::SSH2ParseGSSAPIResponse(const uint8_t*, size_t) {}
void TKvSSHClient::SSH2ParseGSSAPIToken(const uint8_t*, size_t) {}
void TKvSSHClient::SSH2ParseGSSAPIError(const uint8_t*, size_t) {}
void TKvSSHClient::SSH2ParseGSSAPIErrTok(const uint8_t*, size_t) {}

// No GSS-API mechanism, so no handle to release.
void TKvSSHClient::ReleaseGSSAPIHandles() {}
