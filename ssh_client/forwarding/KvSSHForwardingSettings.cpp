/*
 * Hands a client the component's client settings, and sets the calling thread's nice value from a
 * forwarding priority.
 */
#include "ssh_client/forwarding/KvSSHForwardingSettings.h"

#include "platform/os/KvThreadPriority.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"

void KvSSHCopyForwardingSettings(const TKvSSHCustomForwarding& S, TKvSSHClient& C) { C.SetSettings(S.ClientSettings()); }

void KvSSHApplyThreadPriority(TKvSSHForwardingPriority Priority) {
  constexpr int kStep = 5;
  // With the program at nice 0, sfpLow gives 5, sfpHigh gives -5 and sfpNormal gives 0.
  const int nice = KvProgramNice() + (Priority == sfpLow ? kStep : Priority == sfpHigh ? -kStep : 0);
  if (KvThreadNice() != nice) KvSetThreadNice(nice);
}
