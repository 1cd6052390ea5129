#include "ssh_client/forwarding/KvSSHLocalForwardedConnection.h"

#include <algorithm>

#include "platform/KvExceptionFilter.h"
#include "platform/net/KvSocket.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/forwarding/KvSSHForwardingScopes.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"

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
  std::lock_guard<TKvServedLock> L(worker->ClientLock());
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
  while (!SocketQueue().Empty()) {
    // The whole queue in one write.
    iovec pieces[16];
    const int count = SocketQueue().Gather(pieces, 16);
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += pieces[i].iov_len;
    size_t sent = 0;
    const int r = sock->SendV(pieces, count, sent);
    if (r == 0 && sent > 0) {
      SocketQueue().Drop(sent);
      AddSentToSocket(int64_t(sent));
      wrote = true;
      // A socket that took less is full: no second call to learn that.
      if (sent < offered) {
        FSocketFull = true;
        break;
      }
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
    // Nobody takes what is left.
    SocketQueue().Clear();
  }
  Changed();
}

bool TKvSSHLocalForwardedConnection::ChannelTakes(TKvSSHTunnelConnection* Channel) {
  if (!Channel || ChannelState() != SSH_FWD_STATE_OPEN || !Channel->CanSend()) return false;
  if (!Worker()->ServerOutputFull()) return true;
  Worker()->WaitForRoom(this);
  return false;
}

void TKvSSHLocalForwardedConnection::SetHeld(TKvSSHTunnelConnection* Channel, bool Held) {
  if (FHeld.load() == Held) return;
  FHeld = Held;
  if (Channel) Channel->SetReceiveHeld(Held);
  Worker()->HoldInput(Held);
}

void TKvSSHLocalForwardedConnection::ReleaseHold() {
  auto keep = [&] { return SocketState() != SSH_FWD_STATE_CLOSED && SocketQueueSize() > QueueLimit() / 2; };
  if (!FHeld.load() || keep()) return;
  std::lock_guard<TKvServedLock> L(Worker()->ClientLock());
  // Again under the lock the worker queues under: it may have queued a
  // window's worth meanwhile, and a release now would grant another.
  if (keep()) return;
  SetHeld(Channel(), false);
}

// ---- Local socket to the channel ----

TKvSSHLocalForwardedConnection::TUpstream::TUpstream(TKvSSHLocalForwardedConnection& Conn)
    : FConn(Conn),
      FReadSize(size_t(std::max(Conn.SocketReadBufSize, 4096))),
      FCacheLimit(size_t(std::max(Conn.MaxCacheSize, 1))),
      FBuffer(new uint8_t[FReadSize]) {
  Settle();
}

bool TKvSSHLocalForwardedConnection::TUpstream::Step() {
  bool worked = false;
  // Each pass looks again: the pump was woken.
  if (FState == TState::WaitingForWindow) FState = TState::Reading;
  if (FState == TState::Reading && FConn.SocketState() == SSH_FWD_STATE_OPEN &&
      FConn.ChannelQueueSize() < FCacheLimit)
    worked = Read();
  if (FConn.ChannelQueueSize() > 0 && FConn.ChannelState() == SSH_FWD_STATE_OPEN && SendQueued()) worked = true;
  Settle();
  if (FState == TState::Draining && FEOFDue && FConn.ChannelQueueSize() == 0 &&
      FConn.ChannelState() == SSH_FWD_STATE_OPEN) {
    SendEOF();
    FState = TState::HalfClosed;
    worked = true;
  }
  // The local side is gone and everything it sent has too: the channel
  // closes.
  if (FConn.ChannelState() == SSH_FWD_STATE_OPEN && FConn.SocketState() != SSH_FWD_STATE_OPEN &&
      FConn.ChannelQueueSize() == 0) {
    std::lock_guard<TKvServedLock> L(FConn.Worker()->ClientLock());
    if (TKvSSHTunnelConnection* c = FConn.Channel()) {
      FConn.SetChannelState(SSH_FWD_STATE_CLOSING);
      c->Close(true);
    }
    worked = true;
  }
  return worked;
}

void TKvSSHLocalForwardedConnection::TUpstream::Settle() {
  switch (FState) {
    case TState::Reading:
    case TState::Waiting:
    case TState::WaitingForWindow:
    case TState::Full:
      if (FConn.SocketState() != SSH_FWD_STATE_OPEN)
        FState = TState::Draining;
      else if (FConn.ChannelQueueSize() >= FCacheLimit)
        FState = TState::Full;
      else if (FState == TState::Full)
        FState = TState::Reading;
      break;
    case TState::Draining:
      // A close, not an end: nothing goes after the queue.
      if (!FEOFDue && FConn.ChannelQueueSize() == 0) FState = TState::Done;
      break;
    case TState::HalfClosed:
    case TState::Done:
      break;
  }
  if (FState == TState::Draining && FConn.ChannelState() == SSH_FWD_STATE_CLOSED) FState = TState::Done;
}

bool TKvSSHLocalForwardedConnection::TUpstream::WantsRead() {
  // The wait tells when there is more.
  if (FState == TState::Waiting) FState = TState::Reading;
  return FState == TState::Reading && FConn.ChannelQueueSize() < FCacheLimit;
}

bool TKvSSHLocalForwardedConnection::TUpstream::Read() {
  bool worked = false;
  if (FConn.ChannelQueueSize() == 0 && !FConn.Intercept()) {
    switch (ReadIntoChannel(worked)) {
      case TDirect::Done:
        return worked;
      case TDirect::ChannelBusy:
        FState = TState::WaitingForWindow;
        return false;
      case TDirect::NotNow:
        break;
    }
  }
  size_t got = 0;
  const int r = FConn.Socket()->Receive(FBuffer.get(), FReadSize, got);
  if (r == 0 && got > 0) {
    // A read that did not fill the buffer took what the socket held: the
    // next waits for the socket to say there is more, instead of a system
    // call that finds nothing.
    if (got < FReadSize) FState = TState::Waiting;
    Received(FBuffer.get(), got);
    return true;
  }
  if (r == 0) {
    // A half-close: the channel gets its EOF once everything read has
    // gone, and the server's answer is still delivered.
    FState = TState::Draining;
    FEOFDue = true;
    return true;
  }
  if (r != EAGAIN) {
    FConn.CloseSocket();
    return true;
  }
  FState = TState::Waiting;
  return false;
}

TKvSSHLocalForwardedConnection::TUpstream::TDirect TKvSSHLocalForwardedConnection::TUpstream::ReadIntoChannel(
    bool& Worked) {
  TKvSSHForwardingSession* worker = FConn.Worker();
  TKvSocket* sock = FConn.Socket();
  int r = 0;
  size_t got = 0, asked = 0;
  {
    std::lock_guard<TKvServedLock> L(worker->ClientLock());
    TKvSSHTunnelConnection* c = FConn.Channel();
    if (!FConn.ChannelTakes(c)) return c && FConn.ChannelState() == SSH_FWD_STATE_OPEN ? TDirect::ChannelBusy : TDirect::NotNow;
    // Within the output queue's limit, which ChannelTakes found not reached.
    const size_t room =
        TKvSSHForwardingSession::kServerOutputLimit -
        std::min(worker->ServerOutputSize(), TKvSSHForwardingSession::kServerOutputLimit - 1);
    TKvSSHSendBatch batch(*worker);
    TKvSSHChannelUse use(c);
    ptrdiff_t filled = 0;
    auto fill = [&](const iovec* Pieces, int Count) -> ptrdiff_t {
      for (int i = 0; i < Count; ++i) asked += Pieces[i].iov_len;
      r = sock->ReceiveV(Pieces, Count, got);
      return r == 0 && got > 0 ? ptrdiff_t(got) : -1;
    };
    if (!c->SendDataFrom(std::min(FReadSize, room), fill, filled)) return TDirect::NotNow;
    if (got > 0) {
      FConn.AddReceivedFromSocket(int64_t(got));
      FConn.AddSentToChannel(int64_t(got));
    }
  }
  Worked = true;
  if (r == 0 && got > 0) {
    if (got < asked) FState = TState::Waiting;
  } else if (r == 0) {
    FState = TState::Draining;
    FEOFDue = true;
  } else if (r != EAGAIN) {
    FConn.CloseSocket();
  } else {
    FState = TState::Waiting;
    Worked = false;
  }
  return TDirect::Done;
}

void TKvSSHLocalForwardedConnection::TUpstream::Received(const uint8_t* Data, size_t Size) {
  FConn.AddReceivedFromSocket(int64_t(Size));
  if (FConn.Intercept()) {
    TKvSSHConnectionEventScope scope(FConn.Worker(), &FConn);
    if (TKvSSHForwardingIntercept* i = scope ? FConn.Intercept() : nullptr) {
      i->InterceptSocketData(&FConn, Data, int(Size));
      return;
    }
  }
  if (!(FConn.ChannelQueueSize() == 0 && SendDirect(Data, Size))) FConn.QueueForChannel(Data, Size);
}

bool TKvSSHLocalForwardedConnection::TUpstream::SendDirect(const uint8_t* Data, size_t Size) {
  std::lock_guard<TKvServedLock> L(FConn.Worker()->ClientLock());
  TKvSSHTunnelConnection* c = FConn.Channel();
  if (!FConn.ChannelTakes(c)) return false;
  TKvSSHSendBatch batch(*FConn.Worker());
  TKvSSHChannelUse use(c);
  c->SendData(Data, Size);
  FConn.AddSentToChannel(int64_t(Size));
  return true;
}

bool TKvSSHLocalForwardedConnection::TUpstream::SendQueued() {
  bool worked = false;
  TKvByteQueue& queue = FConn.ChannelQueue();
  std::lock_guard<TKvServedLock> L(FConn.Worker()->ClientLock());
  TKvSSHSendBatch batch(*FConn.Worker());
  while (!queue.Empty() && FConn.ChannelState() == SSH_FWD_STATE_OPEN) {
    TKvSSHTunnelConnection* c = FConn.Channel();
    if (!FConn.ChannelTakes(c)) break;
    // Straight from the queue (the pump's alone): no copy on the way.
    size_t n = 0;
    const uint8_t* front = queue.Front(n);
    n = std::min(n, FReadSize);
    TKvSSHChannelUse use(c);
    c->SendData(front, n);
    queue.Drop(n);
    FConn.AddSentToChannel(int64_t(n));
    worked = true;
    if (use.Dropped()) break;
  }
  return worked;
}

bool TKvSSHLocalForwardedConnection::TUpstream::SendEOF() {
  std::lock_guard<TKvServedLock> L(FConn.Worker()->ClientLock());
  TKvSSHTunnelConnection* c = FConn.Channel();
  if (c) c->SendEOF();
  return c != nullptr;
}

// ---- Channel to the local socket ----

TKvSSHLocalForwardedConnection::TDownstream::TDownstream(TKvSSHLocalForwardedConnection& Conn)
    : FConn(Conn),
      FStall(Conn.Worker()->Settings().SocketTimeout > 0 ? Conn.Worker()->Settings().SocketTimeout
                                                         : kLocalStallMs),
      FLastWrite(KvGetTickCount()) {}

TKvSSHLocalForwardedConnection::TDownstream::TState TKvSSHLocalForwardedConnection::TDownstream::State() const {
  if (FConn.SocketState() == SSH_FWD_STATE_CLOSED) return TState::Done;
  const uint8_t cs = FConn.ChannelState();
  if (cs == SSH_FWD_STATE_CLOSING || cs == SSH_FWD_STATE_CLOSED) return TState::Closing;
  return FConn.FSocketFull.load() ? TState::Blocked : TState::Open;
}

bool TKvSSHLocalForwardedConnection::TDownstream::Step() {
  // What the worker could not write.
  bool worked = FConn.WriteQueued();
  if (FConn.FSocketFailed && FConn.SocketState() == SSH_FWD_STATE_OPEN) {
    // The local client has gone: what is left for it is dropped.
    FConn.CloseSocket();
    worked = true;
  }
  FConn.ReleaseHold();
  // Bytes the worker wrote count as this pass's work.
  if (FConn.SentToSocket() != FLastSent) {
    FLastSent = FConn.SentToSocket();
    FLastWrite = KvGetTickCount();
    worked = true;
  }
  // So do bytes it queued for a socket that takes none now: the
  // connection's counters and queue changed.
  if (FConn.ReceivedFromChannel() != FLastReceived) {
    FLastReceived = FConn.ReceivedFromChannel();
    worked = true;
  }
  if (State() != TState::Closing) return worked;
  if (FConn.ChannelState() == SSH_FWD_STATE_CLOSED && !FChannelGone) {
    FChannelGone = true;
    FLastWrite = KvGetTickCount();
  }
  bool flush = true;
  const bool closeNow = FConn.CloseRequested(flush) && !flush;
  const bool stalled = FChannelGone && KvGetTickCount() - FLastWrite > uint32_t(FStall);
  // Only once everything received for the socket has been written.
  if (FConn.SocketQueueEmpty() || closeNow || stalled) {
    FConn.SetSocketState(SSH_FWD_STATE_CLOSING);
    FConn.CloseSocket();
    worked = true;
  }
  return worked;
}

int TKvSSHLocalForwardedConnection::TDownstream::TimeLeft(uint32_t Now) const {
  if (FConn.ChannelState() != SSH_FWD_STATE_CLOSED || FConn.SocketState() != SSH_FWD_STATE_OPEN) return KvInfinite;
  return ::TimeLeft(Now, FLastWrite, FStall);
}

// ---- The pump ----

bool TKvSSHLocalForwardedConnection::CheckSocket() {
  TKvSocket* sock = Socket();
  if (SocketState() != SSH_FWD_STATE_OPEN || (sock->Connected() && !FSocketFailed)) return false;
  CloseSocket();
  return true;
}

void TKvSSHLocalForwardedConnection::Report(bool Worked, uint32_t& LastKeepAlive) {
  TKvSSHForwardingSession* worker = Worker();
  const uint32_t now = KvGetTickCount();
  if (Worked) {
    worker->DoConnectionChange(this);
    LastKeepAlive = now;
  } else if (KeepAlivePeriod > 0 && ChannelState() == SSH_FWD_STATE_OPEN &&
             now - LastKeepAlive > uint32_t(KeepAlivePeriod)) {
    std::lock_guard<TKvServedLock> L(worker->ClientLock());
    if (TKvSSHTunnelConnection* c = Channel()) worker->Client()->SendChannelKeepAlive(c);
    LastKeepAlive = now;
  }
  worker->DoConnectionWork(this);
}

void TKvSSHLocalForwardedConnection::WaitForWork(TUpstream& Up, const TDownstream& Down, uint32_t LastKeepAlive) {
  const uint32_t now = KvGetTickCount();
  int timeout = KvInfinite;
  if (KeepAlivePeriod > 0 && ChannelState() == SSH_FWD_STATE_OPEN)
    timeout = ::TimeLeft(now, LastKeepAlive, KeepAlivePeriod);
  if (const int left = Down.TimeLeft(now); left != KvInfinite) timeout = left;
  TKvSocket* sock = Socket();
  const bool read = Up.WantsRead();
  unsigned what = 0;
  if (SocketState() == SSH_FWD_STATE_OPEN && sock->Connected()) {
    if (read) what |= kvwRead;
    if (Down.WantsWrite()) what |= kvwWrite;
  }
  if (what)
    sock->Wait(what, timeout, FWake.get());
  else
    FWake->WaitFor(timeout);
}

void TKvSSHLocalForwardedConnection::Pump() {
  TKvSocket* sock = Socket();
  if (!sock) SetSocketState(SSH_FWD_STATE_CLOSED);
  if (sock && UseDynamicForwarding && !SocksHandshake()) {
    SetSocketState(SSH_FWD_STATE_CLOSED);
    SetChannelState(SSH_FWD_STATE_CLOSED);
  }
  TUpstream up(*this);
  TDownstream down(*this);
  uint32_t lastKeepAlive = KvGetTickCount();
  while (SocketState() != SSH_FWD_STATE_CLOSED || ChannelState() != SSH_FWD_STATE_CLOSED) {
    // Before anything is looked at: a wake-up from now on is not lost.
    FWakePending = false;
    // A refused or failed channel is reported from here, not from the
    // thread that runs the client.
    RaiseChannelError();
    bool worked = CheckSocket();
    if (up.Step()) worked = true;
    if (down.Step()) worked = true;
    if (SocketState() == SSH_FWD_STATE_CLOSED && ChannelState() == SSH_FWD_STATE_CLOSED) break;
    Report(worked, lastKeepAlive);
    if (!worked) WaitForWork(up, down, lastKeepAlive);
  }
}

void TKvSSHLocalForwardedConnection::Execute() {
  KvGuard([&] { Pump(); });
  TKvSocket* sock = Socket();
  {
    std::lock_guard<std::mutex> Q(SocketQueueLock());
    if (sock && sock->State() != TKvSocketState::ssNotConnected) sock->Close(true);
    SetSocketState(SSH_FWD_STATE_CLOSED);
    SocketQueue().Clear();
  }
  // A hold it kept goes with it (SSH-1 reads again).
  ReleaseHold();
}
