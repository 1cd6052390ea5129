// Local port forwarding: the SSH tunnel of each tunnel state, the
// "direct-tcpip" channel of each connection, and the connection's pump,
// which waits on its local socket and one wake-up event and moves the bytes
// between the socket and the channel.
#include <algorithm>
#include <memory>

#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

// How long a local client may take no byte of what is left for it once
// the channel has closed, when SocketTimeout does not say.
constexpr int kLocalStallMs = 30000;

// Milliseconds until Period has passed since Since (one past it), 0 when
// already past.
int TimeLeft(uint32_t Now, uint32_t Since, int Period) {
  const uint32_t elapsed = Now - Since;
  if (elapsed > uint32_t(Period)) return 0;
  return int(uint32_t(Period) - elapsed) + 1;
}

}  // namespace

// The pump of a local-forwarding connection.
class TKvSSHLocalForwardedConnection : public TKvSSHForwardedConnection {
 public:
  using TKvSSHForwardedConnection::TKvSSHForwardedConnection;

  // Channel data (worker thread, client lock held): queued, and written out
  // by the worker at the end of its pass. A socket queue that has reached
  // its limit holds the channel's window, so that a slow local reader stops
  // the server instead of filling memory.
  void DeliverChannelData(TKvSSHTunnelConnection* Channel, const uint8_t* Buffer, int Size) {
    if (Size <= 0) return;
    size_t queued;
    if (Intercept()) {
      ChannelDataReceived(Buffer, Size);
      queued = SocketQueueSize();
    } else {
      std::lock_guard<std::mutex> Q(SocketQueueLock());
      SocketQueue().Append(Buffer, size_t(Size));
      queued = SocketQueue().Size();
      AddReceivedFromChannel(Size);
    }
    if (!FHeld.load() && queued >= QueueLimit()) {
      FHeld = true;
      Channel->SetReceiveHeld(true);
    }
  }
  // Writes what the socket takes now, from the worker thread; the pump is
  // told, for what is left and for its change event.
  void FlushFromWorker() {
    WriteQueued();
    // The pump is needed for what is left, for a full socket, and for the
    // change event of the bytes written.
    if (FSocketFull || FSocketFailed || Worker()->Settings().ConnectionChangeAssigned || !SocketQueueEmpty())
      WakePump();
  }
  // Coalesced: one wake-up per pass of the pump, however many arrive.
  void WakePump() override {
    if (FWake && !FWakePending.exchange(true)) FWake->Set();
  }
  bool FlushPending = false;  // in the worker's list (client lock)
  // Dynamic forwarding: the SOCKS answer waits for the channel's open or
  // refusal, and goes out on the worker's thread before any channel data.
  void AnswerSocks(bool Granted, int ReasonCode = 0) {
    if (!FSocksPending.exchange(false)) return;
    int code = 1;  // general failure
    if (ReasonCode == SSH_TUNNEL_ADMINISTRATIVELY_PROHIBITED) code = 2;
    else if (ReasonCode == SSH_TUNNEL_CONNECT_FAILED) code = 5;
    std::lock_guard<std::mutex> Q(SocketQueueLock());
    if (TKvSocket* s = Socket(); s && s->Connected() && s->SocksReply(Granted, code) != 0) FSocketFailed = true;
  }

 protected:
  void Execute() override;
  // The wake-up event: a descriptor, which may be the one the system has
  // no more of.
  void AllocateResources() override { FWake = std::make_unique<TKvEvent>(false, false); }

 private:
  size_t QueueLimit() const { return size_t(std::max(MaxCacheSize, 65536)); }
  TKvSSHTunnelConnection* Channel() {
    std::lock_guard<std::mutex> L(StateLock());
    return FChannel;
  }
  // Writes from the socket queue until it is empty or the socket is full;
  // true when the socket took bytes. Sets FSocketFull.
  bool WriteQueued();
  void CloseSocket();
  // Hands Data to the channel when it can take it now (client lock).
  bool SendDirect(const uint8_t* Data, size_t Size);
  // Hands the channel queue to the channel while it can take more.
  bool SendQueued(uint8_t* Buffer, size_t Size);
  void ReleaseHold();
  // The server side of the local client's SOCKS request, then the channel
  // to its destination; false when the request failed or was refused.
  bool SocksHandshake();
  void Changed() {
    TKvSSHConnectionEventScope scope(Worker(), this);
    if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) i->InterceptConnectionChange(this);
  }

  std::unique_ptr<TKvEvent> FWake;
  std::atomic<bool> FWakePending{false};
  std::atomic<bool> FHeld{false};
  std::atomic<bool> FSocketFull{false};
  std::atomic<bool> FSocketFailed{false};
  std::atomic<bool> FSocksPending{false};
};

bool TKvSSHLocalForwardedConnection::SocksHandshake() {
  auto* worker = dynamic_cast<TKvSSHLocalPortForwardingSession*>(Worker());
  TKvSocket* sock = Socket();
  if (!worker || !sock) return false;
  TKvSocksAcceptHandlers h;
  h.OnAuthMethodChoose = [&](unsigned Methods, TKvSocksAuthentication& Method, bool& Cancel) {
    worker->DoSocksAuthMethodChoose(this, Methods, Method, Cancel);
  };
  h.OnAuthPassword = [&](const std::string& User, const std::string& Password, bool& Accept) {
    worker->DoSocksAuthPassword(this, User, Password, Accept);
  };
  h.OnConnect = [&](const std::string& Host, int Port, bool& Allow) {
    SocksDestHost = Host;
    SocksDestPort = Port;
    worker->DoSocksConnect(this, Host, Port, Allow);
  };
  std::string host;
  int port = 0;
  // A close request wakes the pump, and so ends the handshake.
  if (sock->SocksAccept(worker->Settings().SocketTimeout, ResolveDynamicForwardingAddresses, h, host, port, false,
                        FWake.get()) != 0)
    return false;
  std::lock_guard<TKvSSHServedLock> L(worker->ClientLock());
  // The session may have ended meanwhile (its end marks the channel closed
  // under this lock).
  bool flush = true;
  if (CloseRequested(flush) || ChannelState() == SSH_FWD_STATE_CLOSED) {
    sock->SocksReply(false, 1);
    return false;
  }
  FSocksPending = true;
  worker->OpenDynamicChannel(this, host, port);
  return true;
}

bool TKvSSHLocalForwardedConnection::WriteQueued() {
  bool wrote = false;
  std::lock_guard<std::mutex> Q(SocketQueueLock());
  TKvSocket* sock = Socket();
  FSocketFull = false;
  if (FSocketFailed || SocketState() != SSH_FWD_STATE_OPEN || !sock || !sock->Connected()) return false;
  for (;;) {
    size_t size = 0;
    const uint8_t* data = SocketQueue().Front(size);
    if (!data) break;
    size_t sent = 0;
    const int r = sock->Send(data, size, sent);
    if (r == 0 && sent > 0) {
      SocketQueue().Drop(sent);
      AddSentToSocket(int64_t(sent));
      wrote = true;
      continue;
    }
    if (r == EAGAIN) {
      FSocketFull = true;
    } else {
      // The local client has gone: the pump closes the socket.
      FSocketFailed = true;
    }
    break;
  }
  return wrote;
}

void TKvSSHLocalForwardedConnection::CloseSocket() {
  {
    // Not while the worker writes to it.
    std::lock_guard<std::mutex> Q(SocketQueueLock());
    // Forced, but not a reset: what was written still reaches the client.
    Socket()->Close(true);
    SetSocketState(SSH_FWD_STATE_CLOSED);
  }
  Changed();
}

bool TKvSSHLocalForwardedConnection::SendDirect(const uint8_t* Data, size_t Size) {
  std::lock_guard<TKvSSHServedLock> L(Worker()->ClientLock());
  TKvSSHTunnelConnection* c = Channel();
  if (!c || ChannelState() != SSH_FWD_STATE_OPEN || !c->CanSend()) return false;
  TKvSSHSendBatch batch(*Worker());
  TKvSSHChannelUse use(c);
  c->SendData(Data, Size);
  AddSentToChannel(int64_t(Size));
  return true;
}

bool TKvSSHLocalForwardedConnection::SendQueued(uint8_t* Buffer, size_t Size) {
  bool worked = false;
  std::lock_guard<TKvSSHServedLock> L(Worker()->ClientLock());
  TKvSSHSendBatch batch(*Worker());
  while (ChannelQueueSize() > 0 && ChannelState() == SSH_FWD_STATE_OPEN) {
    TKvSSHTunnelConnection* c = Channel();
    if (!c || !c->CanSend()) break;
    const size_t n = TakeForChannel(Buffer, Size);
    if (n == 0) break;
    TKvSSHChannelUse use(c);
    c->SendData(Buffer, n);
    AddSentToChannel(int64_t(n));
    worked = true;
    if (use.Dropped()) break;
  }
  return worked;
}

void TKvSSHLocalForwardedConnection::ReleaseHold() {
  if (!FHeld.load() || SocketQueueSize() > QueueLimit() / 2) return;
  std::lock_guard<TKvSSHServedLock> L(Worker()->ClientLock());
  // Again under the lock the worker queues under: it may have queued a
  // window's worth meanwhile, and a release now would grant another.
  if (SocketQueueSize() > QueueLimit() / 2) return;
  FHeld = false;
  if (TKvSSHTunnelConnection* c = Channel()) c->SetReceiveHeld(false);
}

void TKvSSHLocalForwardedConnection::Execute() {
  TKvSSHForwardingSession* worker = Worker();
  TKvSocket* sock = Socket();
  if (!sock) SetSocketState(SSH_FWD_STATE_CLOSED);
  const size_t readSize = size_t(std::max(SocketReadBufSize, 4096));
  const size_t cacheLimit = size_t(std::max(MaxCacheSize, 1));
  if (sock && UseDynamicForwarding && !SocksHandshake()) {
    SetSocketState(SSH_FWD_STATE_CLOSED);
    SetChannelState(SSH_FWD_STATE_CLOSED);
  }
  // Not zeroed: an idle connection's buffer costs no resident memory.
  std::unique_ptr<uint8_t[]> readBuf(new uint8_t[readSize]);
  bool localEnded = false;  // the local client ended its side
  bool eofSent = false;     // and the channel has been told
  int64_t lastSent = 0;
  int64_t lastReceived = 0;
  // A local client that stops reading for good must not keep the
  // connection (and the worker) alive once the channel has gone.
  const int stall = Worker()->Settings().SocketTimeout > 0 ? Worker()->Settings().SocketTimeout : kLocalStallMs;
  uint32_t lastWrite = KvGetTickCount();
  bool channelGone = false;
  uint32_t lastKeepAlive = KvGetTickCount();
  // A read that did not fill the buffer took what the socket held: the
  // next read waits for the socket to say there is more, instead of a
  // system call that finds nothing.
  bool drained = false;

  while (SocketState() != SSH_FWD_STATE_CLOSED || ChannelState() != SSH_FWD_STATE_CLOSED) {
    // Before anything is looked at: a wake-up from now on is not lost.
    FWakePending = false;
    bool worked = false;
    // A refused or failed channel is reported from here, not from the
    // thread that runs the client.
    RaiseChannelError();
    if (SocketState() == SSH_FWD_STATE_OPEN && (!sock->Connected() || FSocketFailed)) {
      CloseSocket();
      worked = true;
    }

    // Local socket to the channel.
    if (SocketState() == SSH_FWD_STATE_OPEN && !localEnded && !drained && ChannelQueueSize() < cacheLimit) {
      size_t got = 0;
      const int r = sock->Receive(readBuf.get(), readSize, got);
      if (r == 0 && got > 0) {
        drained = got < readSize;
        AddReceivedFromSocket(int64_t(got));
        worked = true;
        bool intercepted = false;
        if (Intercept()) {
          TKvSSHConnectionEventScope scope(worker, this);
          if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) {
            i->InterceptSocketData(this, readBuf.get(), int(got));
            intercepted = true;
          }
        }
        if (!intercepted && !(ChannelQueueSize() == 0 && SendDirect(readBuf.get(), got)))
          QueueForChannel(readBuf.get(), got);
      } else if (r == 0) {
        // A half-close: the channel gets its EOF once everything read has
        // gone, and the server's answer is still delivered.
        localEnded = true;
        worked = true;
      } else if (r != EAGAIN) {
        CloseSocket();
        worked = true;
      }
    }
    if (ChannelQueueSize() > 0 && ChannelState() == SSH_FWD_STATE_OPEN && SendQueued(readBuf.get(), readSize))
      worked = true;
    if (localEnded && !eofSent && ChannelQueueSize() == 0 && ChannelState() == SSH_FWD_STATE_OPEN) {
      std::lock_guard<TKvSSHServedLock> L(worker->ClientLock());
      if (TKvSSHTunnelConnection* c = Channel()) c->SendEOF();
      eofSent = true;
      worked = true;
    }

    // Channel to the local socket: what the worker could not write.
    if (WriteQueued()) worked = true;
    if (FSocketFailed && SocketState() == SSH_FWD_STATE_OPEN) {
      // The local client has gone: what is left for it is dropped.
      CloseSocket();
      worked = true;
    }
    ReleaseHold();
    // Bytes the worker wrote count as this pass's work.
    if (SentToSocket() != lastSent) {
      lastSent = SentToSocket();
      lastWrite = KvGetTickCount();
      worked = true;
    }
    // So do bytes it queued for a socket that takes none now: the
    // connection's counters and queue changed.
    if (ReceivedFromChannel() != lastReceived) {
      lastReceived = ReceivedFromChannel();
      worked = true;
    }

    // Close decisions.
    bool flush = true;
    const bool closeNow = CloseRequested(flush) && !flush;
    const uint8_t cs = ChannelState();
    if (cs == SSH_FWD_STATE_CLOSED && !channelGone) {
      // The time runs from the channel's close or the last byte written.
      channelGone = true;
      lastWrite = KvGetTickCount();
    }
    const bool stalled = channelGone && KvGetTickCount() - lastWrite > uint32_t(stall);
    if (SocketState() == SSH_FWD_STATE_OPEN && (cs == SSH_FWD_STATE_CLOSING || cs == SSH_FWD_STATE_CLOSED) &&
        (SocketQueueEmpty() || closeNow || stalled)) {
      // Only once everything received for the socket has been written.
      SetSocketState(SSH_FWD_STATE_CLOSING);
      CloseSocket();
      worked = true;
    } else if (cs == SSH_FWD_STATE_OPEN && SocketState() != SSH_FWD_STATE_OPEN && ChannelQueueSize() == 0) {
      std::lock_guard<TKvSSHServedLock> L(worker->ClientLock());
      if (TKvSSHTunnelConnection* c = Channel()) {
        SetChannelState(SSH_FWD_STATE_CLOSING);
        c->Close(true);
      }
      worked = true;
    }
    if (SocketState() == SSH_FWD_STATE_CLOSED && ChannelState() == SSH_FWD_STATE_CLOSED) break;

    const uint32_t now = KvGetTickCount();
    if (worked) {
      worker->DoConnectionChange(this);
      lastKeepAlive = now;
    } else if (KeepAlivePeriod > 0 && ChannelState() == SSH_FWD_STATE_OPEN &&
               now - lastKeepAlive > uint32_t(KeepAlivePeriod)) {
      std::lock_guard<TKvSSHServedLock> L(worker->ClientLock());
      if (TKvSSHTunnelConnection* c = Channel()) worker->Client()->SendChannelKeepAlive(c);
      lastKeepAlive = now;
    }
    worker->DoConnectionWork(this);
    if (worked) continue;

    // Nothing to do now: wait for the socket, for channel data, a close or
    // a window that grew (each wakes the pump), or for the keep-alive.
    int timeout = KvInfinite;
    if (KeepAlivePeriod > 0 && ChannelState() == SSH_FWD_STATE_OPEN)
      timeout = TimeLeft(now, lastKeepAlive, KeepAlivePeriod);
    if (ChannelState() == SSH_FWD_STATE_CLOSED && SocketState() == SSH_FWD_STATE_OPEN)
      timeout = TimeLeft(now, lastWrite, stall);
    unsigned what = 0;
    drained = false;
    if (SocketState() == SSH_FWD_STATE_OPEN && sock->Connected()) {
      if (!localEnded && ChannelQueueSize() < cacheLimit) what |= kvwRead;
      if (FSocketFull) what |= kvwWrite;
    }
    if (what)
      sock->Wait(what, timeout, FWake.get());
    else
      FWake->WaitFor(timeout);
  }
  std::lock_guard<std::mutex> Q(SocketQueueLock());
  if (sock && sock->State() != TKvSocketState::ssNotConnected) sock->Close(true);
}

// ---- Tunnel states ----

TKvSSHLocalTunnelState::TKvSSHLocalTunnelState() : SSHTunnel(new TKvLocalPortForwardSSHTunnel()) {}

TKvSSHLocalTunnelState::~TKvSSHLocalTunnelState() {
  // Its channels are closed and left to the client.
  delete SSHTunnel;
}

void TKvSSHLocalTunnelState::Assign(TKvSSHForwardingTunnel* ATunnel) {
  TKvSSHTunnelState::Assign(ATunnel);
  SSHTunnel->SetPort(ForwardedPort);
  SSHTunnel->SetHost(ForwardedHost);
  SSHTunnel->SetToHost(DestHost);
  SSHTunnel->SetToPort(DestPort);
}

void TKvSSHLocalPortForwardingSession::AttachTunnelState(TKvSSHLocalTunnelState* State) {
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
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
  std::lock_guard<TKvSSHServedLock> L(ClientLock());
  AfterServerData();
  std::lock_guard<std::recursive_mutex> C(ConnectionListLock());
  for (TKvSSHForwardedConnection* c : FConnections)
    if (c->ChannelState() != SSH_FWD_STATE_CLOSED) c->ChannelClosed();
}
