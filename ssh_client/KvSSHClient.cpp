/*
 * Builds the client with its default authentication types and no close when the last tunnel goes,
 * drops its channels on destruction, maps an authentication method bit to a slot of the priority
 * table, and raises the authentication and banner events, each only when a handler is assigned.
 */
#include "ssh_client/KvSSHClient.h"

TKvSSHClient::TKvSSHClient(TKvComponent* AOwner) : TKvSSHClass(AOwner) {
  FAuthenticationTypes = SSH_CLIENT_DEFAULT_AUTH_TYPES;
  FCloseIfNoActiveTunnels = false;
}

TKvSSHClient::~TKvSSHClient() {
  // Virtual calls from the base destructor would not reach this class's
  // overrides: drop the channels here.
  DropChannels();
}

namespace {

// Entry of an authentication bit in the priority table, -1 when it has none.
int AuthTypeSlot(int AuthType) {
  // The slot is the position of the highest set bit, with values under 2 counted as 1: 8 gives 3,
  // 12 also gives 3, 0 and 1 give 0, and 32 gives 5, which is past the five entries and so returns
  // -1.
  int slot = 0;
  for (unsigned v = AuthType < 2 ? 1u : unsigned(AuthType); v > 1; v >>= 1) ++slot;
  return slot < 5 ? slot : -1;
}

}  // namespace

int TKvSSHClient::GetAuthTypePriority(int AuthType) const {
  int s = AuthTypeSlot(AuthType);
  // A bit with no slot reads as priority 0.
  return s >= 0 ? FAuthTypePriorities[size_t(s)] : 0;
}

void TKvSSHClient::SetAuthTypePriority(int AuthType, int Value) {
  int s = AuthTypeSlot(AuthType);
  // A bit with no slot is ignored, so nothing outside the table is written.
  if (s >= 0) FAuthTypePriorities[size_t(s)] = Value;
}

// ---- Raisers ----

void TKvSSHClient::DoAuthenticationStart(int SupportedAuths) {
  if (OnAuthenticationStart) OnAuthenticationStart(this, SupportedAuths);
}

void TKvSSHClient::DoAuthenticationAttempt(int AuthType, TKvSSHKey* AuthParam) {
  if (OnAuthenticationAttempt) OnAuthenticationAttempt(this, AuthType, AuthParam);
}

void TKvSSHClient::DoAuthenticationFailed(int AuthenticationType) {
  if (OnAuthenticationFailed) OnAuthenticationFailed(this, AuthenticationType);
}

void TKvSSHClient::DoAuthenticationSuccess() {
  if (OnAuthenticationSuccess) OnAuthenticationSuccess(this);
}

void TKvSSHClient::DoAuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                                            std::vector<std::string>& Responses) {
  if (OnAuthenticationKeyboard) OnAuthenticationKeyboard(this, Prompts, Echo, Responses);
}

void TKvSSHClient::DoBanner(const ByteArray& Text, const ByteArray& Language) {
  if (OnBanner) OnBanner(this, Text, Language);
}

bool TKvSSHClient::DoPrivateKeyNeeded(TKvSSHKey& Key) {
  if (!OnPrivateKeyNeeded) return false;
  // Skip starts False, so a handler that leaves it untouched accepts the key.
  bool skip = false;
  OnPrivateKeyNeeded(this, Key, skip);
  return !skip;
}

bool TKvSSHClient::DoPasswordChangeRequest(const std::string& Prompt, std::string& NewPassword) {
  bool cancel = false;
  if (OnPasswordChangeRequest) OnPasswordChangeRequest(this, Prompt, NewPassword, cancel);
  return !cancel;
}
