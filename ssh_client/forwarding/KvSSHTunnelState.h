#pragma once
// The worker's record of one open tunnel, owned by its tunnel-state list.
//
// Locks: Stage and Tunnel are under the worker's tunnel-state lock (lock 1
// of the order in KvSSHForwardingSession.h); FTunnelLock, a leaf, lets a
// thread that may not take that lock read Tunnel.
#include <atomic>
#include <mutex>
#include <string>

#include "ssh_client/forwarding/KvSSHForwardingTunnel.h"

class TKvSSHTunnelState : public TKvSSHTunnelSettings {
 public:
  TKvSSHTunnelState() = default;
  virtual ~TKvSSHTunnelState() = default;
  TKvSSHTunnelState(const TKvSSHTunnelState&) = delete;
  TKvSSHTunnelState& operator=(const TKvSSHTunnelState&) = delete;

  // Copies the tunnel's settings and remembers the tunnel.
  virtual void Assign(TKvSSHForwardingTunnel* ATunnel);
  // Same forwarded host and port and destination host and port (exact).
  virtual bool Matches(const TKvSSHForwardingTunnel* ATunnel) const;
  // The address to listen on: the forwarded host, or the loopback address
  // when it is empty (listening on every address must be asked for).
  std::string ListenHost() const;

  // The tunnel, for a thread that may not take the tunnel-state lock (a
  // listening thread, which the holders of that lock wait for).
  TKvSSHForwardingTunnel* LockedTunnel() const;
  // Sets Tunnel; the caller holds the tunnel-state lock.
  void SetTunnel(TKvSSHForwardingTunnel* ATunnel);

  // Open, then closing (one thread has taken the close on), then closed;
  // under the tunnel-state lock. A state leaves the list only when the
  // session ends, so the threads that opened it can still read it.
  enum TStage { tsOpen, tsClosing, tsClosed };
  TStage Stage = tsOpen;

  std::atomic<bool> Active{false};
  // The component's tunnel (not owned). Read and cleared under the worker's
  // tunnel-state lock: RemoveTunnel clears it before it frees the tunnel.
  // Written through SetTunnel only.
  TKvSSHForwardingTunnel* Tunnel = nullptr;

 private:
  mutable std::mutex FTunnelLock;
};
