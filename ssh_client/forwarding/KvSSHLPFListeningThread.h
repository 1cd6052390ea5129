#pragma once
// Accepts the local connections of one tunnel: binds and listens on the
// tunnel's address, then hands every accepted socket to the worker. Owned
// by its tunnel state; Terminate ends its wait at once.
//
// Lock: FEndLock is a leaf.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvEvent.h"

class TKvSSHLocalPortForwardingSession;
class TKvSSHLocalTunnelState;

class TKvSSHLPFListeningThread {
 public:
  TKvSSHLPFListeningThread(TKvSSHLocalPortForwardingSession* AWorker, TKvSSHLocalTunnelState* AState,
                           const std::string& ListenHost, int ListenPort, bool UseIPv6,
                           const TKvSocketSettings& Settings);
  // Joins the thread (Terminate first).
  ~TKvSSHLPFListeningThread();
  TKvSSHLPFListeningThread(const TKvSSHLPFListeningThread&) = delete;
  TKvSSHLPFListeningThread& operator=(const TKvSSHLPFListeningThread&) = delete;

  void Resume();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }

  TKvSSHLocalTunnelState* State() const { return FState; }
  // Set once the socket listens, once listening failed, or once the
  // thread has been given up.
  TKvEvent& StartedEvent() { return FStarted; }
  bool Listening() const { return FStart.load() == kListening; }
  bool Failed() const { return FStart.load() == kFailed; }
  // The worker gives up waiting for the socket to listen: false when it
  // listens (or failed) already. Once given up, the thread never listens.
  bool Abandon();
  // The thread's side: false when the worker gave up first.
  bool ClaimListening();
  // The body has ended (ListeningStopped has run).
  bool Ended() const { return FEnded.load(); }
  bool WaitEnded(int TimeoutMs);
  int BoundPort() const { return FBoundPort.load(); }
  bool UsingIPv6() const { return FUsingIPv6.load(); }

 private:
  void Run();

  enum { kStarting, kListening, kFailed, kAbandoned };
  TKvSSHLocalPortForwardingSession* FWorker;
  TKvSSHLocalTunnelState* FState;
  TKvSocket FSocket;
  TKvEvent FWake{true, false};
  TKvEvent FStarted{true, false};
  std::atomic<int> FStart{kStarting};
  std::atomic<bool> FTerminated{false}, FEnded{false};
  std::atomic<int> FBoundPort{0};
  std::atomic<bool> FUsingIPv6{false};
  std::mutex FEndLock;
  std::condition_variable FEndCond;
  std::thread FThread;
};

