// The password method, with the change the server asks for. No text built
// here ever carries the password: every copy of it is wiped, and a password
// the wire charset cannot hold stops the connection before anything is
// sent.
#include "platform/crypto/KvBigInt.h"
#include "ssh_client/KvSSHAuthMethod.h"
#include "ssh_client/KvSSHClientSettings.h"

int TKvSSHAuthPassword::Type() const { return SSH_AUTH_PASSWORD; }

bool TKvSSHAuthPassword::Start(TKvSSHAuthContext& C, bool) {
  SSH2SendUserAuthPassword(C, false, std::string());
  return true;
}

void TKvSSHAuthPassword::Failed(TKvSSHAuthContext& C, bool Partial) { SSHCountFailedAttempt(C, Type(), Partial); }

void TKvSSHAuthPassword::Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) {
  if (Step == TKvSSHAuthStep::PasswordChange) SSH2ParsePasswordChangeRequest(Payload, Length, C);
}

void TKvSSHAuthPassword::SSH2SendUserAuthPassword(TKvSSHAuthContext& C, bool Change, const std::string& NewPassword) {
  // Every text is converted before anything is reported or sent.
  TKvSSHWriter w = SSHUserAuthRequest(C, SSHStr::Password);
  w.Boolean(Change);
  ByteArray wire = C.TextToWire(C.AuthSettings().Password);
  w.String(wire);
  KvSecureWipe(wire);
  if (Change) {
    wire = C.TextToWire(NewPassword);
    w.String(wire);
    KvSecureWipe(wire);
  }
  C.AuthenticationAttempt(SSH_AUTH_PASSWORD, nullptr);
  if (C.AuthRunning()) {
    C.SetCurrentAuthType(SSH_AUTH_PASSWORD);
    C.SendAuthMessage(w);
  }
  KvSecureWipe(w.Data());
}

void TKvSSHAuthPassword::SSH2ParsePasswordChangeRequest(const uint8_t* Payload, size_t Length,
                                                        TKvSSHAuthContext& C) {
  TKvSSHReader r(Payload + 1, Length - 1);
  std::string prompt = C.WireToText(r.String());
  std::string newPassword;
  // No handler, a cancel, or no new password: nothing is changed.
  if (C.PasswordChangeRequest(prompt, newPassword) && !newPassword.empty()) {
    if (C.AuthRunning()) SSH2SendUserAuthPassword(C, true, newPassword);
    KvSecureWipe(newPassword);
    return;
  }
  if (C.AuthRunning()) SSH2PasswordChangeCancelled(C);
}

void TKvSSHAuthPassword::SSH2PasswordChangeCancelled(TKvSSHAuthContext& C) {
  C.AuthState().RemainingAuthTypes &= ~SSH_AUTH_PASSWORD;
  C.ChooseNextMethod();
}
