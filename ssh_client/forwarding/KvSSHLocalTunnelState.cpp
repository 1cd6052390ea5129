/*
 * Each local tunnel state creates its own SSH tunnel and frees it when destroyed; assigning a
 * tunnel copies its addresses into that SSH tunnel.
 */
#include "ssh_client/forwarding/KvSSHLocalTunnelState.h"

#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/forwarding/KvSSHLPFListeningThread.h"

TKvSSHLocalTunnelState::TKvSSHLocalTunnelState() : SSHTunnel(new TKvLocalPortForwardSSHTunnel()) {}

TKvSSHLocalTunnelState::~TKvSSHLocalTunnelState() {
  // Its channels are closed and left to the client.
  delete SSHTunnel;
}

void TKvSSHLocalTunnelState::Assign(TKvSSHForwardingTunnel* ATunnel) {
  TKvSSHTunnelState::Assign(ATunnel);
  // The base Assign must run first: these values come from the settings it has just copied.
  SSHTunnel->SetPort(ForwardedPort);
  SSHTunnel->SetHost(ForwardedHost);
  SSHTunnel->SetToHost(DestHost);
  SSHTunnel->SetToPort(DestPort);
}
