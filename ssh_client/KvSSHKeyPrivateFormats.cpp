// Private key readers of TKvSSHKey. Until the private key formats are built,
// an SSH2 private block is not read (the import reports it as not recognised).
#include "ssh_client/KvSSHKeyStorage.h"

bool TKvSSHKey::ParseSSH2PrivateBody(const uint8_t*, size_t, const std::string&) { return false; }
bool TKvSSHKey::ParsePKCS8PrivateKey(const uint8_t*, size_t, const std::string&) { return false; }
