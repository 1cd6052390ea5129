// Local port forwarding: the SSH tunnel of each tunnel state, the channel
// of each connection and the connection's pump.
#include "ssh_client/KvSSHForwarding.h"

TKvSSHLocalTunnelState::TKvSSHLocalTunnelState() = default;

TKvSSHLocalTunnelState::~TKvSSHLocalTunnelState() = default;

void TKvSSHLocalTunnelState::Assign(TKvSSHForwardingTunnel* ATunnel) { TKvSSHTunnelState::Assign(ATunnel); }

void TKvSSHLocalPortForwardingSession::AttachTunnelState(TKvSSHLocalTunnelState*) {}

void TKvSSHLocalPortForwardingSession::CloseTunnelChannels(TKvSSHLocalTunnelState*) {}

TKvSSHForwardedConnection* TKvSSHLocalPortForwardingSession::CreateConnection() {
  return new TKvSSHForwardedConnection(this);
}

void TKvSSHLocalPortForwardingSession::OpenChannel(TKvSSHForwardedConnection*, TKvSSHLocalTunnelState*) {}
