#pragma once
// The record of a local port-forwarding tunnel: its SSH tunnel (one
// "direct-tcpip" channel per connection) and its listening thread.
#include <memory>

#include "ssh_client/forwarding/KvSSHTunnelState.h"

class TKvLocalPortForwardSSHTunnel;
class TKvSSHLPFListeningThread;

class TKvSSHLocalTunnelState : public TKvSSHTunnelState {
 public:
  TKvSSHLocalTunnelState();
  // Frees the SSH tunnel; the caller holds the client lock when a client
  // may still use it.
  ~TKvSSHLocalTunnelState() override;
  // Also the SSH tunnel's Port, ToHost and ToPort.
  void Assign(TKvSSHForwardingTunnel* ATunnel) override;

  // Owned.
  TKvLocalPortForwardSSHTunnel* SSHTunnel = nullptr;
  // The running listening thread, or none; under the tunnel-state lock.
  // Shared with the worker that waits for it to listen, so that a close
  // meanwhile cannot free it under that wait.
  std::shared_ptr<TKvSSHLPFListeningThread> ListeningThread;
};
