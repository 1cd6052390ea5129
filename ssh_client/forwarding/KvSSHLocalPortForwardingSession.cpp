// Local port forwarding: the tunnel states and their SSH tunnels, the
// listening threads, the accept path that turns a local socket into a
// forwarded connection, and the "direct-tcpip" channel of each connection.
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"

#include <algorithm>
#include <cassert>

#include "platform/KvExceptionFilter.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/forwarding/KvSSHForwardingScopes.h"
#include "ssh_client/forwarding/KvSSHLPFListeningThread.h"
#include "ssh_client/forwarding/KvSSHLocalForwardedConnection.h"
#include "ssh_client/forwarding/KvSSHLocalTunnelState.h"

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
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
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
  bool listening = false;
  KvGuard([&] { listening = StartListening(st); },
          [&](const std::exception*) {
            const int code = ListenErrorCode.load() ? ListenErrorCode.load() : SSH_ERROR_TCP_BIND_FAILED;
            ListenFailed = false;
            ListenErrorCode = 0;
            DoListenError(code);
          });
  return listening;
}

bool TKvSSHLocalPortForwardingSession::StartListening(TKvSSHLocalTunnelState* State) {
  std::shared_ptr<TKvSSHLPFListeningThread> t;
  {
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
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
  RaiseTunnelEvent(State, true);
  return false;
}

void TKvSSHLocalPortForwardingSession::StopListening(TKvSSHLocalTunnelState* State) {
  std::shared_ptr<TKvSSHLPFListeningThread> t;
  {
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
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
  std::lock_guard<TKvServedLock> L(TunnelStateLock());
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
  // accepted.
  RaiseTunnelEvent(st, true);
  return true;
}

void TKvSSHLocalPortForwardingSession::ListeningStopped(TKvSSHLPFListeningThread* Thread) {
  TKvSSHLocalTunnelState* st = Thread->State();
  if (!st->Active.exchange(false)) return;
  RaiseTunnelEvent(st, false);
  if (TKvSSHForwardingTunnel* tunnel = st->LockedTunnel()) tunnel->ClearListening();
}

void TKvSSHLocalPortForwardingSession::RaiseTunnelEvent(TKvSSHLocalTunnelState* State, bool Opened) {
  // The event runs later, maybe after the state has gone: it names the
  // tunnel as it is now, and none when RemoveTunnel (on the user-interface
  // thread, where the event runs) has freed it meanwhile.
  TKvSSHForwardingTunnel* tunnel = State->LockedTunnel();
  std::weak_ptr<const void> alive = tunnel ? tunnel->Alive() : std::weak_ptr<const void>();
  Raise([tunnel, alive, Opened](TKvSSHCustomForwarding* O) {
    TKvSSHForwardingTunnel* t = alive.lock() ? tunnel : nullptr;
    if (Opened && O->OnTunnelOpen) O->OnTunnelOpen(O, t);
    if (!Opened && O->OnTunnelClose) O->OnTunnelClose(O, t);
  });
}

void TKvSSHLocalPortForwardingSession::TunnelClosed(TKvSSHTunnelState* State) {
  auto* st = static_cast<TKvSSHLocalTunnelState*>(State);
  StopListening(st);
  std::lock_guard<TKvServedLock> L(ClientLock());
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
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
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
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
    s->SetTunnel(nullptr);
    s->Stage = TKvSSHTunnelState::tsClosed;
  }
  WaitForClosings();
  // Connections whose accept was under way when the closing began.
  requestClose();
  std::vector<std::unique_ptr<TKvSSHTunnelState>> states;
  {
    std::lock_guard<TKvServedLock> L(TunnelStateLock());
    states.swap(FTunnelStates);
  }
  // The SSH tunnels go under the client lock: their channels belong to it.
  std::lock_guard<TKvServedLock> L(ClientLock());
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
  c->Priority = FSettings.Priority;
  c->AutoAdjustPriority = FSettings.AutoAdjustPriority;
  c->KeepAlivePeriod = FSettings.KeepAlivePeriod;
  // The tunnel's write buffer size is the local socket's send buffer, unless
  // the socket settings name one.
  if (Socket->SocketSettings().SendBufferSize <= 0 && st->SocketWriteBufSize > 0)
    Socket->SetSendBufferSize(st->SocketWriteBufSize);
  c->SetSocket(Socket.release());
  c->FTunnel = st->LockedTunnel();
  static_cast<TKvSSHTunnelSettings&>(*c) = *st;
  c->BoundPort = Thread->BoundPort();
  c->UsingIPv6 = Thread->UsingIPv6();
  {
    // Read by a dynamic connection's pump under the client lock.
    std::lock_guard<TKvServedLock> L(ClientLock());
    c->FSSHTunnel = st->SSHTunnel;
  }
  // Its wake-up event and its thread first: without them it is refused,
  // and reported, and the port goes on listening.
  if (!c->Prepare()) {
    // The local client hears of it at once, the component afterwards.
    c->Socket()->Close(true);
    ReportRefused(c);
    return;
  }
  DoConnectionOpen(c);
  if (!c->UseDynamicForwarding) {
    // Before the pump runs: a refusal that comes at once finds it alive.
    // With dynamic forwarding the pump opens it after the SOCKS request.
    std::lock_guard<TKvServedLock> L(ClientLock());
    OpenChannel(c, st);
  }
  c->Start();
}

void TKvSSHLocalPortForwardingSession::ReportRefused(TKvSSHForwardedConnection* Conn) {
  Conn->SetSocketState(SSH_FWD_STATE_CLOSED);
  Conn->SetChannelState(SSH_FWD_STATE_CLOSED);
  DoConnectionOpen(Conn);
  DoConnectionError(Conn, SSH_TUNNEL_RESOURCE_SHORTAGE);
  DoConnectionClose(Conn);
  Conn->Release();
}

void TKvSSHLocalPortForwardingSession::AcceptFailed(TKvSSHLPFListeningThread* Thread) {
  if (!FAccepting.load() || Stopped() || Terminated()) return;
  // A connection the system had no descriptor for: the listening socket
  // took it with its spare one and dropped it. Reported like one refused
  // for want of its thread, without a socket.
  TKvSSHLocalTunnelState* st = Thread->State();
  TKvSSHForwardedConnection* c = CreateConnection();
  c->FTunnel = st->LockedTunnel();
  static_cast<TKvSSHTunnelSettings&>(*c) = *st;
  c->BoundPort = Thread->BoundPort();
  c->UsingIPv6 = Thread->UsingIPv6();
  ReportRefused(c);
}

void TKvSSHLocalPortForwardingSession::AttachTunnelState(TKvSSHLocalTunnelState* State) {
  std::lock_guard<TKvServedLock> L(ClientLock());
  TKvLocalPortForwardSSHTunnel* t = State->SSHTunnel;
  // Opened only for accepted connections, never by the client itself.
  t->SetAutoOpen(false);
  t->OnOpen = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* C) { TunnelConnectionOpened(C); };
  t->OnClose = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* C) { TunnelConnectionClosed(C); };
  t->OnError = [this](TKvCustomSSHTunnel*, int Code, void* Data) { TunnelConnectionError(Code, Data); };
  t->SetTunnelList(TunnelList());
}

void TKvSSHLocalPortForwardingSession::CloseTunnelChannels(TKvSSHLocalTunnelState* State) {
  TKvLocalPortForwardSSHTunnel* t = State->SSHTunnel;
  // Each close is reported at once and takes the channel out of the list.
  std::vector<TKvSSHTunnelConnection*> channels;
  for (int i = 0; i < t->ConnectionCount(); ++i) channels.push_back(t->Connections(i));
  for (TKvSSHTunnelConnection* c : channels) {
    TKvSSHChannelUse use(c);
    c->Close(false);
  }
}

// ---- Connections and their channels ----

TKvSSHForwardedConnection* TKvSSHLocalPortForwardingSession::CreateConnection() {
  return new TKvSSHLocalForwardedConnection(this);
}

void TKvSSHLocalPortForwardingSession::OpenChannel(TKvSSHForwardedConnection* Conn, TKvSSHLocalTunnelState* State) {
  if (FSettings.ReportRealClientLocationToServer && Conn->Socket())
    State->SSHTunnel->OpenWithOriginator(Conn, Conn->Socket()->Address(), Conn->Socket()->Port());
  else
    State->SSHTunnel->Open(Conn);
}

void TKvSSHLocalPortForwardingSession::OpenDynamicChannel(TKvSSHForwardedConnection* Conn, const std::string& Host,
                                                          int Port) {
  TKvLocalPortForwardSSHTunnel* t = Conn->FSSHTunnel;
  if (!t) {
    Conn->ChannelClosed();
    return;
  }
  // The tunnel's destination is read by the open that follows at once.
  t->SetToHost(Host);
  t->SetToPort(Port);
  if (FSettings.ReportRealClientLocationToServer && Conn->Socket())
    t->OpenWithOriginator(Conn, Conn->Socket()->Address(), Conn->Socket()->Port());
  else
    t->Open(Conn);
}

void TKvSSHLocalPortForwardingSession::DoSocksAuthMethodChoose(TKvSSHForwardedConnection* Conn, unsigned Methods,
                                                               TKvSocksAuthentication& Method, bool& Cancel) {
  auto* o = dynamic_cast<TKvSSHLocalPortForwarding*>(Owner());
  TKvSSHConnectionEventScope scope(this, Conn);
  if (!scope || !o || !o->OnConnectionSocksAuthMethodChoose) return;
  int method = int(Method);
  DoSync([&] { o->OnConnectionSocksAuthMethodChoose(o, Conn, int(Methods), method, Cancel); });
  Method = method == int(saUsercode) ? saUsercode : saNoAuthentication;
}

void TKvSSHLocalPortForwardingSession::DoSocksAuthPassword(TKvSSHForwardedConnection* Conn, const std::string& User,
                                                           const std::string& Password, bool& Accept) {
  auto* o = dynamic_cast<TKvSSHLocalPortForwarding*>(Owner());
  TKvSSHConnectionEventScope scope(this, Conn);
  if (!scope || !o || !o->OnConnectionSocksAuthPassword) return;
  DoSync([&] { o->OnConnectionSocksAuthPassword(o, Conn, User, Password, Accept); });
}

void TKvSSHLocalPortForwardingSession::DoSocksConnect(TKvSSHForwardedConnection* Conn, const std::string& Host,
                                                      int Port, bool& Allow) {
  auto* o = dynamic_cast<TKvSSHLocalPortForwarding*>(Owner());
  TKvSSHConnectionEventScope scope(this, Conn);
  if (!scope || !o || !o->OnConnectionSocksConnect) return;
  DoSync([&] { o->OnConnectionSocksConnect(o, Conn, Host, Port, Allow); });
}

void TKvSSHLocalPortForwardingSession::TunnelConnectionOpened(TKvSSHTunnelConnection* Channel) {
  auto* conn = static_cast<TKvSSHForwardedConnection*>(Channel->Data());
  if (!conn) return;
  auto* local = dynamic_cast<TKvSSHLocalForwardedConnection*>(conn);
  if (local) local->AnswerSocks(true);
  Channel->OnData = [this, conn, local](TKvSSHTunnelConnection* C, const uint8_t* Buffer, int Size) {
    if (!local) {
      conn->ChannelDataReceived(Buffer, Size);
      return;
    }
    local->DeliverChannelData(C, Buffer, Size);
    FlushLater(local);
  };
  Channel->OnCanSend = [local](TKvSSHTunnelConnection*) {
    if (local) local->WakePump();
  };
  conn->AttachChannel(Channel);
  TKvSSHConnectionEventScope scope(this, conn);
  if (TKvSSHForwardingIntercept* i = scope ? conn->Intercept() : nullptr) i->InterceptChannelOpen(conn);
}

void TKvSSHLocalPortForwardingSession::TunnelConnectionClosed(TKvSSHTunnelConnection* Channel) {
  auto* conn = static_cast<TKvSSHForwardedConnection*>(Channel->Data());
  if (!conn) return;
  if (auto* local = dynamic_cast<TKvSSHLocalForwardedConnection*>(conn)) local->AnswerSocks(false);
  // Its data of this pass first: once closed the connection may go.
  FlushNow(conn);
  Channel->SetData(nullptr);
  Channel->OnData = nullptr;
  Channel->OnCanSend = nullptr;
  conn->ChannelClosed();
}

void TKvSSHLocalPortForwardingSession::TunnelConnectionError(int ErrorCode, void* Data) {
  auto* conn = static_cast<TKvSSHForwardedConnection*>(Data);
  if (!conn) return;
  if (auto* local = dynamic_cast<TKvSSHLocalForwardedConnection*>(conn)) local->AnswerSocks(false, ErrorCode);
  FlushNow(conn);
  // Raised by the connection's own thread: this one may hold the client
  // lock.
  conn->ChannelFailed(ErrorCode);
}

void TKvSSHLocalPortForwardingSession::FlushLater(TKvSSHLocalForwardedConnection* Conn) {
  if (Conn->FlushPending) return;
  Conn->FlushPending = true;
  FToFlush.push_back(Conn);
}

void TKvSSHLocalPortForwardingSession::FlushNow(TKvSSHForwardedConnection* Conn) {
  auto it = std::find(FToFlush.begin(), FToFlush.end(), Conn);
  if (it == FToFlush.end()) return;
  TKvSSHLocalForwardedConnection* c = *it;
  FToFlush.erase(it);
  c->FlushPending = false;
  c->FlushFromWorker();
}

void TKvSSHLocalPortForwardingSession::AfterServerData() {
  // No channel closes meanwhile (the client lock is held): each is alive.
  std::vector<TKvSSHLocalForwardedConnection*> conns;
  conns.swap(FToFlush);
  for (TKvSSHLocalForwardedConnection* c : conns) {
    c->FlushPending = false;
    c->FlushFromWorker();
  }
}

void TKvSSHLocalPortForwardingSession::AfterClose() {
  std::lock_guard<TKvServedLock> L(ClientLock());
  AfterServerData();
  std::lock_guard<std::recursive_mutex> C(ConnectionListLock());
  for (TKvSSHForwardedConnection* c : FConnections)
    if (c->ChannelState() != SSH_FWD_STATE_CLOSED) c->ChannelClosed();
}

void TKvSSHLocalPortForwardingSession::BeforeDestroy() {
  std::lock_guard<TKvServedLock> L(TunnelStateLock());
  assert(FTunnelStates.empty());
}
