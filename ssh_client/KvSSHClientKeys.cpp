// Key derivation and key activation (NEWKEYS both ways). STUB until that
// code lands: no exchange produces keys, so nothing may switch to them.
#include "ssh_client/KvSSHClient.h"

void TKvSSHClient::SSH2ParseNewKeys(const uint8_t*, size_t) {
  Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
}

void TKvSSHClient::SwitchSendKeys() { Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed); }
