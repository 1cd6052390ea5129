/*
 * Holds the tunnel's listening flag and bound port under FLock, which the worker sets through
 * SetListening and ClearListening, and hands Close to the owner's worker.
 */
#include "ssh_client/forwarding/KvSSHForwardingTunnel.h"

#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/forwarding/KvSSHForwardingSession.h"

bool TKvSSHForwardingTunnel::Active() const {
  std::lock_guard<std::mutex> L(FLock);
  return FActive;
}

int TKvSSHForwardingTunnel::BoundPort() const {
  std::lock_guard<std::mutex> L(FLock);
  return FBoundPort;
}

void TKvSSHForwardingTunnel::SetListening(int Port) {
  std::lock_guard<std::mutex> L(FLock);
  FActive = true;
  FBoundPort = Port;
}

// The bound port keeps its last value.
void TKvSSHForwardingTunnel::ClearListening() {
  std::lock_guard<std::mutex> L(FLock);
  FActive = false;
}

void TKvSSHForwardingTunnel::Close() {
  std::shared_ptr<TKvSSHForwardingSession> worker = FOwner ? FOwner->Worker() : nullptr;
  // Also thrown when the tunnel has no owner.
  if (!worker) throw EKvSSHForwardingError(SSHForwardingText::ConnectionNotFound);
  worker->CloseTunnel(this);
  FOwner->ProcessPendingSync();
}
