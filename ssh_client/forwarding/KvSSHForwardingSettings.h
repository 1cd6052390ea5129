#pragma once
// What the worker's threads read of the component. The component keeps
// these settings in one struct, and the worker takes its copy when it is
// created (on the user-interface thread), so that no thread reads the
// component's fields while the application may write them.
#include <string>

#include "platform/net/KvDNS.h"
#include "platform/net/KvSocket.h"
#include "ssh_client/forwarding/KvSSHForwardingEvents.h"

class TKvPortKnock;
class TKvSSHClient;
class TKvSSHCustomForwarding;

// With SessionTimeout 0, the handshake and the authentication must end
// within this time (OpenSSH's servers give a login two minutes too); when it
// passes the session ends with SSH_ERROR_LOGIN_TIMEOUT.
inline constexpr int SSH_LOGIN_DEADLINE_MS = 120000;

struct TKvSSHForwardingWorkerSettings {
  std::string Address;
  int Port = 22;
  bool UseIPv6 = false;
  TKvDNSSettings DNS;
  TKvProxySettings Proxy;
  TKvSocketSettings SocketSettings;
  TKvPortKnock* PortKnock = nullptr;
  int SocketTimeout = 0;
  int SessionTimeout = 0;
  int KeepAlivePeriod = 0;
  int GlobalKeepAlivePeriod = 0;
  int InactivityPeriod = 0;
  TKvSSHForwardingPriority Priority = sfpNormal;
  // Inert: the pumps wait on their sockets and events when idle, so there
  // is no idle pacing to adjust. Kept for the settings that store it.
  bool AutoAdjustPriority = true;
  bool EstablishShellChannel = false;
  bool ReportRealClientLocationToServer = false;
  // Set by the worker itself:
  // OnConnectionChange has a handler: a pump wakes for every byte moved.
  bool ConnectionChangeAssigned = false;
  // How long the handshake and the authentication may take together when
  // SessionTimeout is 0.
  int LoginDeadlineMs = SSH_LOGIN_DEADLINE_MS;
};

// Gives the calling thread the nice value of Priority: the program's own
// for sfpNormal, 5 steps lower or higher for sfpLow and sfpHigh. Raising
// needs privileges; when the system refuses, the thread stays as it is.
void KvSSHApplyThreadPriority(TKvSSHForwardingPriority Priority);

// Gives a client the component's client settings, as the worker does when
// it is created (one assignment of ClientSettings). CloseIfNoActiveTunnels
// is False whatever the component holds: the worker, not the client, ends
// the session with its last tunnel.
void KvSSHCopyForwardingSettings(const TKvSSHCustomForwarding& Source, TKvSSHClient& Client);
