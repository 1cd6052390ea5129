#include "ssh_client/forwarding/KvSSHTunnelState.h"

void TKvSSHTunnelState::Assign(TKvSSHForwardingTunnel* ATunnel) {
  SetTunnel(ATunnel);
  if (ATunnel) static_cast<TKvSSHTunnelSettings&>(*this) = *ATunnel;
}

TKvSSHForwardingTunnel* TKvSSHTunnelState::LockedTunnel() const {
  std::lock_guard<std::mutex> L(FTunnelLock);
  return Tunnel;
}

void TKvSSHTunnelState::SetTunnel(TKvSSHForwardingTunnel* ATunnel) {
  std::lock_guard<std::mutex> L(FTunnelLock);
  Tunnel = ATunnel;
}

bool TKvSSHTunnelState::Matches(const TKvSSHForwardingTunnel* ATunnel) const {
  return ATunnel && ForwardedHost == ATunnel->ForwardedHost && ForwardedPort == ATunnel->ForwardedPort &&
         DestHost == ATunnel->DestHost && DestPort == ATunnel->DestPort;
}

std::string TKvSSHTunnelState::ListenHost() const {
  // An empty host would bind every local address and open the tunnel to the
  // whole network; listening beyond this machine must be asked for by name.
  if (!ForwardedHost.empty()) return ForwardedHost;
  return ForwardedUseIPv6 ? "::1" : "127.0.0.1";
}
