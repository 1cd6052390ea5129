// Local port forwarding: the tunnel states, the listening thread of each
// tunnel, and the accept path that turns a local socket into a forwarded
// connection.
#include <algorithm>

#include "ssh_client/KvSSHForwarding.h"

// ---- Listening thread ----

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
  try {
    const int port = FSocket.ListenPort();
    if (FSocket.Bind() != 0 || FSocket.Listen() != 0) throw EKvSSHForwardingError(SSHForwardingText::BindFailed);
    FBoundPort = port == 0 ? FSocket.BoundPort() : port;
    FUsingIPv6 = FSocket.UsingIPv6();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    FWorker->ListenErrorCode = SSH_ERROR_TCP_BIND_FAILED;
    FWorker->ListenFailed = true;
    FFailed = true;
    FTerminated = true;
  }
  if (!FFailed) {
    try {
      FWorker->ListeningStarted(this);
      FListening = true;
      FStarted.Set();
      while (!FTerminated.load()) {
        std::unique_ptr<TKvSocket> client;
        const int r = FSocket.Accept(KvInfinite, client, &FWake);
        if (r == ECANCELED || r == ETIMEDOUT) continue;
        if (r == 0) {
          FWorker->SocketAccepted(this, std::move(client));
          continue;
        }
        // Out of descriptors, a connection aborted before it was taken:
        // the port goes on listening.
        if (TKvSocket::IsTransientAcceptError(r)) continue;
        break;
      }
    } catch (...) {
      if (KvSSHIsFatalException(std::current_exception())) throw;
    }
  }
  FSocket.Close(true);
  FStarted.Set();
  try {
    FWorker->ListeningStopped(this);
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
  {
    std::lock_guard<std::mutex> L(FEndLock);
    FEnded = true;
    FEndCond.notify_all();
  }
  // A user-interface thread may wait for this end while it serves events.
  FWorker->HandOff()->Wake();
}

// ---- Tunnel states ----

bool TKvSSHLocalPortForwardingSession::OpenTunnels() {
  std::vector<TKvSSHForwardingTunnel*> enabled;
  {
    // The list only under its lock, and no event handed over meanwhile.
    TKvSSHCustomForwarding* owner = Owner();
    if (!owner) return false;
    std::lock_guard<std::recursive_mutex> L(owner->TunnelListLock());
    for (int i = 0; i < owner->TunnelCount(); ++i)
      if (TKvSSHForwardingTunnel* t = owner->Tunnels(i); t && t->Enabled) enabled.push_back(t);
  }
  bool listening = false;
  for (TKvSSHForwardingTunnel* t : enabled) {
    if (Stopped() || Terminated()) return false;
    listening = OpenTunnel(t) || listening;
  }
  if (Stopped() || Terminated()) return false;
  return listening || enabled.empty();
}

bool TKvSSHLocalPortForwardingSession::OpenTunnel(TKvSSHForwardingTunnel* Tunnel) {
  auto state = std::make_unique<TKvSSHLocalTunnelState>();
  TKvSSHLocalTunnelState* st = state.get();
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    // Settings are read while RemoveTunnel cannot free the tunnel.
    TKvSSHCustomForwarding* owner = Owner();
    bool listed = false;
    if (owner) {
      std::lock_guard<std::recursive_mutex> T(owner->TunnelListLock());
      for (int i = 0; i < owner->TunnelCount() && !listed; ++i) listed = owner->Tunnels(i) == Tunnel;
      if (listed) st->Assign(Tunnel);
    }
    if (!listed) return false;
    AttachTunnelState(st);
    FTunnelStates.push_back(std::move(state));
  }
  try {
    StartListening(st);
    return true;
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    const int code = ListenErrorCode.load() ? ListenErrorCode.load() : SSH_ERROR_TCP_BIND_FAILED;
    ListenFailed = false;
    ListenErrorCode = 0;
    DoListenError(code);
  }
  return false;
}

void TKvSSHLocalPortForwardingSession::StartListening(TKvSSHLocalTunnelState* State) {
  TKvSSHLPFListeningThread* t;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    if (State->ListeningThread) return;
    t = new TKvSSHLPFListeningThread(this, State, State->ListenHost(), State->ForwardedPort,
                                     State->ForwardedUseIPv6, FSettings.SocketSettings);
    State->ListeningThread = t;
  }
  ListenErrorCode = 0;
  t->Resume();
  const int timeout = FSettings.SocketTimeout > 0 ? FSettings.SocketTimeout : KvInfinite;
  KvWaitForAny({&t->StartedEvent(), &FAbortEvent}, timeout);
  if (t->Listening()) return;
  if (Stopped() || Terminated()) return;
  // Failed, or no listening within the socket time-out.
  StopListening(State);
  ListenFailed = false;
  throw EKvSSHForwardingError(SSHForwardingText::ListenError);
}

void TKvSSHLocalPortForwardingSession::StopListening(TKvSSHLocalTunnelState* State) {
  TKvSSHLPFListeningThread* t;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    t = State->ListeningThread;
  }
  if (!t) return;
  t->Terminate();
  // The thread may be handing an event over (OnTunnelClose, a connection's
  // open): the user-interface thread serves it while it waits.
  if (HandOff()->IsUIThread())
    HandOff()->WaitServing([t] { return t->Ended(); });
  else
    t->WaitEnded(KvInfinite);
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    State->ListeningThread = nullptr;
  }
  delete t;
}

void TKvSSHLocalPortForwardingSession::ListeningStarted(TKvSSHLPFListeningThread* Thread) {
  TKvSSHLocalTunnelState* st = Thread->State();
  if (TKvSSHForwardingTunnel* tunnel = st->LockedTunnel()) {
    tunnel->SetListening(Thread->BoundPort());
    tunnel->SetUsingIPv6(Thread->UsingIPv6());
  }
  st->Active = true;
  // Reported open only now that the port listens.
  DoTunnelOpen(st->LockedTunnel());
}

void TKvSSHLocalPortForwardingSession::ListeningStopped(TKvSSHLPFListeningThread* Thread) {
  TKvSSHLocalTunnelState* st = Thread->State();
  if (!st->Active.exchange(false)) return;
  TKvSSHForwardingTunnel* tunnel = st->LockedTunnel();
  DoTunnelClose(tunnel);
  if ((tunnel = st->LockedTunnel())) tunnel->ClearListening();
}

void TKvSSHLocalPortForwardingSession::TunnelClosed(TKvSSHTunnelState* State) {
  auto* st = static_cast<TKvSSHLocalTunnelState*>(State);
  StopListening(st);
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
  CloseTunnelChannels(st);
}

void TKvSSHLocalPortForwardingSession::CloseAll() {
  {
    std::lock_guard<std::recursive_mutex> L(ConnectionListLock());
    for (TKvSSHForwardedConnection* c : FConnections) c->RequestClose(FlushOnClose.load());
  }
  std::vector<std::unique_ptr<TKvSSHTunnelState>> states;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    for (const auto& s : FTunnelStates) {
      TunnelClosed(s.get());
      s->SetTunnel(nullptr);
    }
    states.swap(FTunnelStates);
  }
  // The SSH tunnels go under the client lock: their channels belong to it.
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
  states.clear();
}

// ---- Accepting ----

void TKvSSHLocalPortForwardingSession::SocketAccepted(TKvSSHLPFListeningThread* Thread,
                                                      std::unique_ptr<TKvSocket> Socket) {
  bool reject = false;
  TKvSSHCustomForwarding* owner = Owner();
  if (owner && !Stopped() && !Terminated()) {
    if (TKvSSHForwardingIntercept* i = owner->Intercept()) i->InterceptAccept(Socket.get(), reject);
    auto* local = dynamic_cast<TKvSSHLocalPortForwarding*>(owner);
    if (!reject && local && local->OnAccept) {
      TKvSocket* s = Socket.get();
      // On this thread, not handed over.
      HandOff()->CallDirect([&] { local->OnAccept(owner, s, reject); });
    }
  } else {
    reject = true;
  }
  if (reject) {
    Socket->Close(true);
    return;
  }
  ConnectionAccepted(Thread, std::move(Socket));
}

void TKvSSHLocalPortForwardingSession::ConnectionAccepted(TKvSSHLPFListeningThread* Thread,
                                                          std::unique_ptr<TKvSocket> Socket) {
  TKvSSHLocalTunnelState* st = Thread->State();
  TKvSSHForwardedConnection* c = CreateConnection();
  c->AutoAdjustPriority = FSettings.AutoAdjustPriority;
  c->KeepAlivePeriod = FSettings.KeepAlivePeriod;
  c->SetSocket(Socket.release());
  c->FTunnel = st->LockedTunnel();
  c->MaxCacheSize = st->MaxCacheSize;
  c->SocketReadBufSize = st->SocketReadBufSize;
  c->SocketWriteBufSize = st->SocketWriteBufSize;
  c->ForwardedHost = st->ForwardedHost;
  c->ForwardedPort = st->ForwardedPort;
  c->DestHost = st->DestHost;
  c->DestPort = st->DestPort;
  c->BoundPort = Thread->BoundPort();
  c->UsingIPv6 = Thread->UsingIPv6();
  c->UseDynamicForwarding = st->UseDynamicForwarding;
  c->ResolveDynamicForwardingAddresses = st->ResolveDynamicForwardingAddresses;
  c->FSSHTunnel = st->SSHTunnel;
  DoConnectionOpen(c);
  if (!c->UseDynamicForwarding) {
    // Before the pump runs: a refusal that comes at once finds it alive.
    // With dynamic forwarding the pump opens it after the SOCKS request.
    std::lock_guard<TKvSSHServedLock> L(ClientLock());
    OpenChannel(c, st);
  }
  c->Resume();
}
