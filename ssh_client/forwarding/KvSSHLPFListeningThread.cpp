/*
 * Binds and listens on one tunnel's address on its own thread, reports the outcome to the worker,
 * then accepts until terminated and hands each accepted socket to the worker. FStart settles the
 * race between the thread's ClaimListening and the worker's Abandon: whichever moves it from
 * kStarting first wins, so a thread the worker gave up on never listens. FStarted is set on every
 * path, so a waiter is always released. FEnded with FEndCond lets WaitEnded block until
 * ListeningStopped has run.
 */
#include "ssh_client/forwarding/KvSSHLPFListeningThread.h"

#include <cerrno>
#include <chrono>

#include "platform/KvExceptionFilter.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"

TKvSSHLPFListeningThread::TKvSSHLPFListeningThread(TKvSSHLocalPortForwardingSession* AWorker,
                                                   TKvSSHLocalTunnelState* AState, const std::string& ListenHost,
                                                   int ListenPort, bool UseIPv6, const TKvSocketSettings& Settings)
    : FWorker(AWorker), FState(AState) {
  FSocket.SetListenAddress(ListenHost);
  FSocket.SetListenPort(ListenPort);
  FSocket.SetUseIPv6(UseIPv6);
  // Accepted sockets take these options too: Nagle off for every local client.
  FSocket.SocketSettings() = Settings;
  FSocket.SocketSettings().NoDelay = true;
}

TKvSSHLPFListeningThread::~TKvSSHLPFListeningThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

bool TKvSSHLPFListeningThread::Abandon() {
  int expected = kStarting;
  // Only a thread still starting can be abandoned; Terminate then wakes any wait it is in.
  if (!FStart.compare_exchange_strong(expected, kAbandoned)) return false;
  Terminate();
  return true;
}

bool TKvSSHLPFListeningThread::ClaimListening() {
  int expected = kStarting;
  return FStart.compare_exchange_strong(expected, kListening);
}


void TKvSSHLPFListeningThread::Resume() {
  FThread = std::thread([this] { Run(); });
}

void TKvSSHLPFListeningThread::Terminate() {
  FTerminated = true;
  FWake.Set();
}

bool TKvSSHLPFListeningThread::WaitEnded(int TimeoutMs) {
  std::unique_lock<std::mutex> L(FEndLock);
  auto ended = [&] { return FEnded.load(); };
  if (TimeoutMs < 0) {
    FEndCond.wait(L, ended);
    return true;
  }
  return FEndCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), ended);
}

void TKvSSHLPFListeningThread::Run() {
  bool listening = false;
  KvGuard(
      [&] {
        const int port = FSocket.ListenPort();
        if (FSocket.Bind() != 0 || FSocket.Listen() != 0) throw EKvSSHForwardingError(SSHForwardingText::BindFailed);
        // With port 0 the system picks one, and the socket reports which.
        FBoundPort = port == 0 ? FSocket.BoundPort() : port;
        FUsingIPv6 = FSocket.UsingIPv6();
        // Unless the worker has given up waiting meanwhile.
        listening = FWorker->ListeningStarted(this);
      },
      [&](const std::exception*) {
        FWorker->ListenErrorCode = SSH_ERROR_TCP_BIND_FAILED;
        FWorker->ListenFailed = true;
        int expected = kStarting;
        // A thread the worker already abandoned stays kAbandoned.
        FStart.compare_exchange_strong(expected, kFailed);
        FTerminated = true;
      });
  if (listening) {
    KvGuard([&] {
      FStarted.Set();
      while (!FTerminated.load()) {
        std::unique_ptr<TKvSocket> client;
        const int r = FSocket.Accept(KvInfinite, client, &FWake);
        // Cancelled or timed-out waits go back to the FTerminated check, which is how a wake from
        // Terminate ends the loop.
        if (r == ECANCELED || r == ETIMEDOUT) continue;
        if (r == 0) {
          FWorker->SocketAccepted(this, std::move(client));
          continue;
        }
        // Out of descriptors (the socket has refused the connection with
        // its spare one: the component hears of it), a connection aborted
        // before it was taken: the port goes on listening.
        if (r == EMFILE || r == ENFILE) FWorker->AcceptFailed(this);
        // Other errors the socket counts as transient keep the port listening; any other error
        // ends the thread.
        if (TKvSocket::IsTransientAcceptError(r)) continue;
        break;
      }
    });
  }
  FSocket.Close(true);
  // Set again here so a waiter is released even when binding failed or the thread was abandoned.
  FStarted.Set();
  KvGuard([&] { FWorker->ListeningStopped(this); });
  {
    std::lock_guard<std::mutex> L(FEndLock);
    // Set under FEndLock so WaitEnded cannot miss the notify between its check and its wait.
    FEnded = true;
    FEndCond.notify_all();
  }
  // A user-interface thread may wait for this end while it serves events.
  FWorker->HandOff()->Wake();
}
