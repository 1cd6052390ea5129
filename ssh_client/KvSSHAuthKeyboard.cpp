// The keyboard-interactive method (RFC 4256): each INFO_REQUEST goes to
// OnAuthenticationKeyboard; a single prompt nobody answered is taken as the
// password prompt.
#include "platform/crypto/KvBigInt.h"
#include "ssh_client/KvSSHAuthMethod.h"
#include "ssh_client/KvSSHClientSettings.h"

namespace {

// Smallest wire size of one prompt of an INFO_REQUEST: an empty string and
// the echo flag.
constexpr size_t kMinPromptSize = 5;

// INFO_REQUESTs answered for one keyboard-interactive request. A real
// conversation (password, a one-time code, a password change) takes a few;
// a server that goes on asking is left for the next method.
constexpr int kMaxKeyboardRounds = 16;

class TKvSSHAuthKeyboard final : public TKvSSHAuthMethod {
 public:
  int Type() const override { return SSH_AUTH_KEYBOARD; }
  bool Start(TKvSSHAuthContext& C, bool) override {
    SSH2SendUserAuthKeyboard(C);
    return true;
  }
  void Failed(TKvSSHAuthContext& C, bool Partial) override { SSHCountFailedAttempt(C, Type(), Partial); }
  void Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) override {
    if (Step == TKvSSHAuthStep::InfoRequest) SSH2ParseKeyboardInfoRequest(Payload, Length, C);
  }

 private:
  void SSH2SendUserAuthKeyboard(TKvSSHAuthContext& C) {
    TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::KeyboardInteractive);
    w.String("").String("");  // language tag, submethods
    C.AuthenticationAttempt(SSH_AUTH_KEYBOARD, nullptr);
    if (!C.AuthRunning()) return;
    C.SetCurrentAuthType(SSH_AUTH_KEYBOARD);
    C.AuthState().KeyboardRounds = 0;
    C.SendAuthMessage(w);
  }

  void SSH2ParseKeyboardInfoRequest(const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) {
    TKvSSHAuthState& state = C.AuthState();
    if (++state.KeyboardRounds > kMaxKeyboardRounds) {
      // Nothing more is answered: the method fails as after a FAILURE, and a
      // new request (RFC 4252, 5) ends the server's conversation.
      state.RemainingAuthTypes &= ~SSH_AUTH_KEYBOARD;
      state.AuthAttemptCount = 0;
      C.AuthenticationFailed(SSH_AUTH_KEYBOARD);
      if (C.AuthRunning()) C.ChooseNextMethod();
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
      prompts.push_back(C.WireToText(prompt));
    }
    state.KeyboardName = C.WireToText(name);
    state.KeyboardInstruction = C.WireToText(instruction);

    std::vector<std::string> responses;
    C.AuthenticationKeyboard(prompts, echo, responses);
    if (!C.AuthRunning()) return;
    // One prompt that nobody answered is the password prompt.
    if (prompts.size() == 1 && responses.empty()) responses.push_back(C.AuthSettings().Password);
    SSH2SendUserAuthInfoResponse(C, responses, count);
    for (std::string& response : responses) KvSecureWipe(response);
  }

  // Count responses go out: Responses[i] where it exists, else "".
  void SSH2SendUserAuthInfoResponse(TKvSSHAuthContext& C, const std::vector<std::string>& Responses, uint32_t Count) {
    TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_RESPONSE);
    w.UInt32(Count);
    for (uint32_t i = 0; i < Count; ++i) {
      if (i < Responses.size()) {
        ByteArray wire = C.TextToWire(Responses[i]);
        w.String(wire);
        KvSecureWipe(wire);
      } else {
        w.String("");
      }
    }
    C.SendAuthMessage(w);
    KvSecureWipe(w.Data());
  }
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreateKeyboardMethod() { return std::make_unique<TKvSSHAuthKeyboard>(); }
