#pragma once
// The forwarding component aimed at a real sshd, as the peer tests set it up.
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/KvUIDispatcher.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/peers/KvSshPeers.h"

namespace kvfwdtest {

// F logs in to Sshd with its account's password (keyboard-interactive
// prompts answered with it), trusts the host keys put into Trusted, hands
// its events to Ui, and forwards a free local port to 127.0.0.1:DestPort.
// The server's address stays for the caller to set.
inline void AimAtSshd(TKvSSHLocalPortForwarding& F, TKvSshdPeer& Sshd, TKvSSHMemoryKeyStorage& Trusted,
                      TKvManualDispatcher& Ui, int DestPort) {
  std::stringstream keys;
  for (TKvHostKeyType t : KvAllHostKeyTypes()) keys << Sshd.HostKeyPublicLine(t) << "\n";
  Trusted.LoadFromStream(keys);
  F.SetDispatcher(&Ui);
  F.SetPort(Sshd.Port());
  F.SetUsername(Sshd.Account().User);
  F.SetPassword(Sshd.Account().Password);
  F.SetAuthenticationTypes(SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
  F.SetTrustedKeys(&Trusted);
  F.SetSocketTimeout(10000);
  F.SetForwardedPort(0);
  F.SetDestHost("127.0.0.1");
  F.SetDestPort(DestPort);
  F.OnAuthenticationKeyboard = [&F](TKvSSHCustomForwarding*, const std::vector<std::string>& Prompts,
                                    const std::vector<bool>&, std::vector<std::string>& Responses) {
    Responses.assign(Prompts.size(), F.Password());
  };
}

}  // namespace kvfwdtest
