// Local port forwarding: the tunnel states, the listening thread of each
// tunnel, and the accept path that turns a local socket into a forwarded
// connection.
#include <algorithm>

#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"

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

bool TKvSSHLPFListeningThread::Abandon() {
  int expected = kStarting;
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
  try {
    const int port = FSocket.ListenPort();
    if (FSocket.Bind() != 0 || FSocket.Listen() != 0) throw EKvSSHForwardingError(SSHForwardingText::BindFailed);
    FBoundPort = port == 0 ? FSocket.BoundPort() : port;
    FUsingIPv6 = FSocket.UsingIPv6();
    // Unless the worker has given up waiting meanwhile.
    listening = FWorker->ListeningStarted(this);
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    FWorker->ListenErrorCode = SSH_ERROR_TCP_BIND_FAILED;
    FWorker->ListenFailed = true;
    int expected = kStarting;
    FStart.compare_exchange_strong(expected, kFailed);
    FTerminated = true;
  }
  if (listening) {
    try {
      FStarted.Set();
      while (!FTerminated.load()) {
        std::unique_ptr<TKvSocket> client;
        const int r = FSocket.Accept(KvInfinite, client, &FWake);
        if (r == ECANCELED || r == ETIMEDOUT) continue;
        if (r == 0) {
          FWorker->SocketAccepted(this, std::move(client));
          continue;
        }
        // Out of descriptors (the socket has refused the connection with
        // its spare one), a connection aborted before it was taken: the
        // port goes on listening.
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
    // Listed until the session ends, whatever closes it meanwhile.
    FTunnelStates.push_back(std::move(state));
  }
  try {
    return StartListening(st);
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    const int code = ListenErrorCode.load() ? ListenErrorCode.load() : SSH_ERROR_TCP_BIND_FAILED;
    ListenFailed = false;
    ListenErrorCode = 0;
    DoListenError(code);
  }
  return false;
}

bool TKvSSHLocalPortForwardingSession::StartListening(TKvSSHLocalTunnelState* State) {
  std::shared_ptr<TKvSSHLPFListeningThread> t;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    // Closed meanwhile: it must not start listening now.
    if (State->ListeningThread || State->Stage != TKvSSHTunnelState::tsOpen) return false;
    t = std::make_shared<TKvSSHLPFListeningThread>(this, State, State->ListenHost(), State->ForwardedPort,
                                                   State->ForwardedUseIPv6, FSettings.SocketSettings);
    State->ListeningThread = t;
  }
  ListenErrorCode = 0;
  t->Resume();
  const int timeout = FSettings.SocketTimeout > 0 ? FSettings.SocketTimeout : KvInfinite;
  KvWaitForAny({&t->StartedEvent(), &FAbortEvent}, timeout);
  if (!t->Abandon()) {
    if (t->Failed()) {
      StopListening(State);
      ListenFailed = false;
      throw EKvSSHForwardingError(SSHForwardingText::ListenError);
    }
    // It listens, and reports itself open before it accepts anything.
    KvWaitForAny({&t->StartedEvent(), &FAbortEvent}, KvInfinite);
    return true;
  }
  // No listening within the socket time-out (or the session stops): the
  // thread is given up, and the tunnel is still reported opened (read on
  // the user-interface thread, for a RemoveTunnel meanwhile).
  StopListening(State);
  Raise([State](TKvSSHCustomForwarding* O) {
    if (O->OnTunnelOpen) O->OnTunnelOpen(O, State->LockedTunnel());
  });
  return false;
}

void TKvSSHLocalPortForwardingSession::StopListening(TKvSSHLocalTunnelState* State) {
  std::shared_ptr<TKvSSHLPFListeningThread> t;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    t = State->ListeningThread;
  }
  if (!t) return;
  t->Terminate();
  // The thread may be handing an event over (OnTunnelClose, a connection's
  // open): the user-interface thread serves it while it waits. No lock is
  // held meanwhile.
  if (HandOff()->IsUIThread())
    HandOff()->WaitServing([&t] { return t->Ended(); });
  else
    t->WaitEnded(KvInfinite);
  std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
  if (State->ListeningThread == t) State->ListeningThread.reset();
}

bool TKvSSHLocalPortForwardingSession::ListeningStarted(TKvSSHLPFListeningThread* Thread) {
  if (!Thread->ClaimListening()) return false;
  TKvSSHLocalTunnelState* st = Thread->State();
  if (TKvSSHForwardingTunnel* tunnel = st->LockedTunnel()) {
    tunnel->SetListening(Thread->BoundPort());
    tunnel->SetUsingIPv6(Thread->UsingIPv6());
  }
  st->Active = true;
  // Reported open only now that the port listens, and before anything is
  // accepted (the tunnel read on the user-interface thread, for a
  // RemoveTunnel meanwhile).
  Raise([st](TKvSSHCustomForwarding* O) {
    if (O->OnTunnelOpen) O->OnTunnelOpen(O, st->LockedTunnel());
  });
  return true;
}

void TKvSSHLocalPortForwardingSession::ListeningStopped(TKvSSHLPFListeningThread* Thread) {
  TKvSSHLocalTunnelState* st = Thread->State();
  if (!st->Active.exchange(false)) return;
  // The tunnel is read on the user-interface thread, where RemoveTunnel
  // runs: one removed meanwhile reads none.
  Raise([st](TKvSSHCustomForwarding* O) {
    if (O->OnTunnelClose) O->OnTunnelClose(O, st->LockedTunnel());
  });
  if (TKvSSHForwardingTunnel* tunnel = st->LockedTunnel()) tunnel->ClearListening();
}

void TKvSSHLocalPortForwardingSession::TunnelClosed(TKvSSHTunnelState* State) {
  auto* st = static_cast<TKvSSHLocalTunnelState*>(State);
  StopListening(st);
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
  CloseTunnelChannels(st);
}

void TKvSSHLocalPortForwardingSession::CloseAll() {
  FAccepting = false;
  auto requestClose = [this] {
    std::lock_guard<std::recursive_mutex> L(ConnectionListLock());
    for (TKvSSHForwardedConnection* c : FConnections) c->RequestClose(FlushOnClose.load());
  };
  requestClose();
  // The states this thread closes; the others are being closed by the
  // thread that took them on.
  std::vector<TKvSSHTunnelState*> mine;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    for (const auto& s : FTunnelStates)
      if (s->Stage == TKvSSHTunnelState::tsOpen) {
        s->Stage = TKvSSHTunnelState::tsClosing;
        mine.push_back(s.get());
      }
  }
  // No lock while the listening threads end: they may be handing events
  // over.
  for (TKvSSHTunnelState* s : mine) {
    TunnelClosed(s);
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    s->SetTunnel(nullptr);
    s->Stage = TKvSSHTunnelState::tsClosed;
  }
  WaitForClosings();
  // Connections whose accept was under way when the closing began.
  requestClose();
  std::vector<std::unique_ptr<TKvSSHTunnelState>> states;
  {
    std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
    states.swap(FTunnelStates);
  }
  // The SSH tunnels go under the client lock: their channels belong to it.
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
  FreeStates(states);
}

void TKvSSHLocalPortForwardingSession::FreeStates(std::vector<std::unique_ptr<TKvSSHTunnelState>>& States) {
  {
    // A connection still in its SOCKS request must not open a channel on a
    // tunnel that is gone.
    std::lock_guard<std::recursive_mutex> L(ConnectionListLock());
    for (TKvSSHForwardedConnection* c : FConnections)
      for (const auto& s : States)
        if (c->FSSHTunnel == static_cast<TKvSSHLocalTunnelState*>(s.get())->SSHTunnel) c->FSSHTunnel = nullptr;
  }
  States.clear();
}

// ---- Accepting ----

void TKvSSHLocalPortForwardingSession::SocketAccepted(TKvSSHLPFListeningThread* Thread,
                                                      std::unique_ptr<TKvSocket> Socket) {
  bool reject = false;
  TKvSSHCustomForwarding* owner = Owner();
  // The accepted socket takes the component's address family setting.
  Socket->SetUseIPv6(FSettings.UseIPv6);
  if (owner && FAccepting.load() && !Stopped() && !Terminated()) {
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
  {
    // Read by a dynamic connection's pump under the client lock.
    std::lock_guard<TKvSSHServedLock> L(ClientLock());
    c->FSSHTunnel = st->SSHTunnel;
  }
  // Its wake-up event and its thread first: without them it is refused,
  // and reported, and the port goes on listening.
  if (!c->Prepare()) {
    // The local client hears of it at once, the component afterwards.
    c->Socket()->Close(true);
    c->SetSocketState(SSH_FWD_STATE_CLOSED);
    c->SetChannelState(SSH_FWD_STATE_CLOSED);
    DoConnectionOpen(c);
    DoConnectionError(c, SSH_TUNNEL_RESOURCE_SHORTAGE);
    DoConnectionClose(c);
    delete c;
    return;
  }
  DoConnectionOpen(c);
  if (!c->UseDynamicForwarding) {
    // Before the pump runs: a refusal that comes at once finds it alive.
    // With dynamic forwarding the pump opens it after the SOCKS request.
    std::lock_guard<TKvSSHServedLock> L(ClientLock());
    OpenChannel(c, st);
  }
  c->Start();
}
