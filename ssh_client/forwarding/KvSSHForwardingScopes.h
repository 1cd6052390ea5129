#pragma once
// The worker's two scopes: a send batch (packets sent to the server inside
// it leave in one write) and an event or hook call of one connection.
#include "ssh_client/forwarding/KvSSHForwardingSession.h"

// A send batch for a scope (client lock held).
class TKvSSHSendBatch {
 public:
  explicit TKvSSHSendBatch(TKvSSHForwardingSession& S) : FSession(S) { FSession.BeginSendBatch(); }
  ~TKvSSHSendBatch() { FSession.EndSendBatch(); }
  TKvSSHSendBatch(const TKvSSHSendBatch&) = delete;
  TKvSSHSendBatch& operator=(const TKvSSHSendBatch&) = delete;

 private:
  TKvSSHForwardingSession& FSession;
};

// An event or a hook call of one connection (TKvSSHForwardingSession::
// BeginEvent / EndEvent); false when nothing may be raised.
class TKvSSHConnectionEventScope {
 public:
  TKvSSHConnectionEventScope(TKvSSHForwardingSession* S, TKvSSHForwardedConnection* C)
      : FSession(S), FConn(C), FActive(S && S->BeginEvent(C)) {}
  ~TKvSSHConnectionEventScope() {
    if (FActive) FSession->EndEvent(FConn);
  }
  TKvSSHConnectionEventScope(const TKvSSHConnectionEventScope&) = delete;
  TKvSSHConnectionEventScope& operator=(const TKvSSHConnectionEventScope&) = delete;
  explicit operator bool() const { return FActive; }

 private:
  TKvSSHForwardingSession* FSession;
  TKvSSHForwardedConnection* FConn;
  bool FActive;
};
