#include "ssh_client/KvSSHKeyStorage.h"

void TKvSSHKey::CopyTo(std::unique_ptr<TKvSSHKey>& Dest) const {
  if (!Dest) Dest = CreateInstance();
  Dest->FAlgorithm = FAlgorithm;
  Dest->FIsPrivate = FIsPrivate;
}

void TKvSSHKey::Clear() {
  FAlgorithm = SSH_KEY_NONE;
  FIsPrivate = false;
}

std::unique_ptr<TKvSSHKey> TKvSSHKey::Clone() const {
  std::unique_ptr<TKvSSHKey> r;
  CopyTo(r);
  return r;
}
