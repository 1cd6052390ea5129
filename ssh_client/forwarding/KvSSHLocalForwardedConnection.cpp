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

bool TKvSSHLocalForwardedConnection::SendDirect(const uint8_t* Data, size_t Size) {
  std::lock_guard<TKvServedLock> L(Worker()->ClientLock());
  TKvSSHTunnelConnection* c = Channel();
  if (!ChannelTakes(c)) return false;
  TKvSSHSendBatch batch(*Worker());
  TKvSSHChannelUse use(c);
  c->SendData(Data, Size);
  AddSentToChannel(int64_t(Size));
  return true;
}

bool TKvSSHLocalForwardedConnection::SendQueued(uint8_t* Buffer, size_t Size) {
  bool worked = false;
  std::lock_guard<TKvServedLock> L(Worker()->ClientLock());
  TKvSSHSendBatch batch(*Worker());
  while (ChannelQueueSize() > 0 && ChannelState() == SSH_FWD_STATE_OPEN) {
    TKvSSHTunnelConnection* c = Channel();
    if (!ChannelTakes(c)) break;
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

void TKvSSHLocalForwardedConnection::Pump() {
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
      std::lock_guard<TKvServedLock> L(worker->ClientLock());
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
      std::lock_guard<TKvServedLock> L(worker->ClientLock());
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
      std::lock_guard<TKvServedLock> L(worker->ClientLock());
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
