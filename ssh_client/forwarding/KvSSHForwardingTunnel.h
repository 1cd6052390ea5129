#pragma once
// One forwarded port of the component, and the settings a tunnel hands to
// the worker's record of it and to each of its connections.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class TKvSSHCustomForwarding;

// The settings of one tunnel: one group for the tunnel, the worker's record
// of it and each forwarded connection, so that passing them on is an
// assignment.
struct TKvSSHTunnelSettings {
  // Local address to listen on; empty listens on the loopback address only
  // (see TKvSSHTunnelState::ListenHost).
  std::string ForwardedHost;
  int ForwardedPort = 0;  // 0: the system chooses (BoundPort tells which)
  std::string DestHost;
  int DestPort = 0;
  bool ForwardedUseIPv6 = false;
  bool UseDynamicForwarding = false;
  bool ResolveDynamicForwardingAddresses = false;
  // Reads of the local socket take at most this much.
  int SocketReadBufSize = 524288;
  // The send buffer (SO_SNDBUF) of each accepted local socket, unless the
  // component's socket settings name one; 0 leaves the system's.
  int SocketWriteBufSize = 524288;
  // Reading the local socket stops while this much waits for the channel;
  // the socket queue holds the channel's window while it is this full.
  int MaxCacheSize = 1048576;
};

// One forwarded port, owned by the component's tunnel list.
//
// Lock: its own (FLock) is a leaf.
class TKvSSHForwardingTunnel : public TKvSSHTunnelSettings {
 public:
  explicit TKvSSHForwardingTunnel(TKvSSHCustomForwarding* AOwner) : FOwner(AOwner) {}
  TKvSSHForwardingTunnel(const TKvSSHForwardingTunnel&) = delete;
  TKvSSHForwardingTunnel& operator=(const TKvSSHForwardingTunnel&) = delete;

  TKvSSHCustomForwarding* Owner() const { return FOwner; }

  bool Enabled = true;

  // Set by the worker.
  bool UsingIPv6() const { return FUsingIPv6.load(); }
  void SetUsingIPv6(bool Value) { FUsingIPv6.store(Value); }
  bool Active() const;
  int BoundPort() const;
  void SetListening(int Port);
  void ClearListening();

  // Asks the worker to close this tunnel; raises EKvSSHForwardingError "SSH
  // connection not found" when the owner has no worker.
  void Close();

  // Expires when the tunnel goes: an event handed over to run later tells
  // from it whether the tunnel it names still exists.
  std::weak_ptr<const void> Alive() const { return FAlive; }

 private:
  std::shared_ptr<const void> FAlive = std::make_shared<int>(0);
  TKvSSHCustomForwarding* FOwner;
  mutable std::mutex FLock;
  bool FActive = false;
  int FBoundPort = 0;
  std::atomic<bool> FUsingIPv6{false};
};
