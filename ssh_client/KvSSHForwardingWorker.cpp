// The forwarding worker's protocol body: the connection to the server, the
// handshake and session loops that wait on the server socket and the one
// wake-up event, the socket I/O behind the client's OnSend and OnReceive,
// keep-alives and time-outs, and the closing sequence.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

// One read of the server socket takes at most this much; the client is
// then served from it piece by piece without another system call.
constexpr size_t kReadAheadSize = 256 * 1024;
// A read of the server socket this large is taken as part of a bulk
// transfer.
constexpr size_t kBulkRead = 8192;
// A send to the server that makes no progress gives up after this long
// when SocketTimeout does not say otherwise.
constexpr int kDefaultSendStallMs = 30000;
// A batch of packets goes out once it holds this much.
constexpr size_t kSendBatchLimit = 512 * 1024;

// Milliseconds from Since to Now; 0 when Since is later (another thread
// moved it forward after Now was read), where a plain unsigned difference
// would wrap to a huge value.
uint32_t Elapsed(uint32_t Now, uint32_t Since) {
  const int32_t d = int32_t(Now - Since);
  return d > 0 ? uint32_t(d) : 0;
}

// Milliseconds until Period has passed since Since, one past the moment so
// that "more than Period" holds when the wait ends; 0 when already past.
int TimeLeft(uint32_t Now, uint32_t Since, int Period) {
  const uint32_t elapsed = Elapsed(Now, Since);
  if (elapsed > uint32_t(Period)) return 0;
  return int(uint32_t(Period) - elapsed) + 1;
}

void Bound(int& Timeout, int Left) { Timeout = Timeout < 0 ? Left : std::min(Timeout, Left); }

}  // namespace

// ---- Connecting ----

void TKvSSHForwardingSession::ConnectSocket() {
  const TKvSSHForwardingWorkerSettings& s = FSettings;
  TKvSocket& k = *FSocket;
  k.SetAddress(s.Address);
  k.SetPort(s.Port);
  k.SetUseIPv6(s.UseIPv6);
  k.SetDNS(s.DNS);
  k.SetUseSocks(s.UseSocks);
  k.SetSocksAuthentication(s.SocksAuthentication);
  k.SetSocksPassword(s.SocksPassword);
  k.SetSocksUserCode(s.SocksUserCode);
  k.SetSocksPort(s.SocksPort);
  k.SetSocksResolveAddress(s.SocksResolveAddress);
  k.SetSocksServer(s.SocksServer);
  k.SetSocksVersion(s.SocksVersion);
  k.SetSocksUseIPv6(s.SocksUseIPv6);
  k.SetUseWebTunneling(s.UseWebTunneling && !s.UseSocks);
  k.SetWebTunnelAddress(s.WebTunnelAddress);
  k.SetWebTunnelPort(s.WebTunnelPort);
  k.SetWebTunnelAuthentication(s.WebTunnelAuthentication);
  k.SetWebTunnelUserId(s.WebTunnelUserId);
  k.SetWebTunnelPassword(s.WebTunnelPassword);
  k.WebTunnelRequestHeaders() = s.WebTunnelRequestHeaders;
  k.SocketSettings() = s.SocketSettings;
  k.SocketSettings().NoDelay = true;
  TKvSSHCustomForwarding* owner = Owner();
  if (TKvPortKnock* knock = owner ? owner->PortKnock() : nullptr) {
    owner->SetKnocked(true);
    knock->Knock(s.Address, false, &FAbortEvent);
  }
  const int r = k.Connect(s.SocketTimeout, &FAbortEvent);
  if (r != 0) {
    char text[96];
    std::snprintf(text, sizeof text, SSHForwardingText::ConnectionError, r);
    throw EKvSSHForwardingError(text);
  }
}

bool TKvSSHForwardingSession::ClientActive() {
  std::lock_guard<TKvSSHServedLock> L(FClientLock);
  return FClient->Active();
}

bool TKvSSHForwardingSession::Connect() {
  try {
    ConnectSocket();
  } catch (const EKvDNSSECError& e) {
    DoDNSError(e.Code());
    return false;
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    DoError(SSH_ERROR_TCP_CONNECTION_FAILED);
    return false;
  }
  const uint32_t start = KvGetTickCount();
  {
    std::lock_guard<TKvSSHServedLock> L(FClientLock);
    FClient->Open();
    // The obfuscated handshake starts with our side.
    if (FSettings.ObfuscateHandshake) FClient->DataAvailable();
  }
  // SessionTimeout bounds the handshake and the authentication; without
  // it the login deadline does, so that a server that says nothing, or
  // one byte now and then, cannot hold the worker for ever.
  const int sessionTimeout = FSettings.SessionTimeout;
  const int deadline = sessionTimeout > 0 ? sessionTimeout : FSettings.LoginDeadlineMs;
  while (!ClientActive() && !Stopped() && !Terminated()) {
    const int timeout = deadline > 0 ? TimeLeft(KvGetTickCount(), start, deadline) : -1;
    if (timeout == 0) {
      if (sessionTimeout <= 0) {
        std::lock_guard<TKvSSHServedLock> L(FClientLock);
        FClient->SetErrorCode(SSH_ERROR_LOGIN_TIMEOUT);
        FClient->Close(false);
      }
      SetStop();
      break;
    }
    const unsigned w = FReadPos < FReadEnd ? kvwRead : FSocket->Wait(kvwRead, timeout, &FWakeEvent);
    if (w & (kvwRead | kvwError)) PumpServerData();
    DeliverDeferred();
  }
  DeliverDeferred();
  {
    std::lock_guard<TKvSSHServedLock> L(FClientLock);
    CopyServerKey();
  }
  if (Stopped() || !ClientActive()) return false;
  TKvSSHNegotiatedAlgorithms n;
  {
    std::lock_guard<TKvSSHServedLock> L(FClientLock);
    const TKvSSHClient& c = *FClient;
    n.Version = c.ProtocolVersion() == 1 ? kvSSH2 : kvSSH1;
    n.Kex = c.NegotiatedKex();
    n.HostKey = c.NegotiatedHostKey();
    n.CipherCS = c.NegotiatedCipherC2S();
    n.CipherSC = c.NegotiatedCipherS2C();
    n.MacCS = c.NegotiatedMacC2S();
    n.MacSC = c.NegotiatedMacS2C();
    n.CompressionCS = c.NegotiatedCompressionC2S();
    n.CompressionSC = c.NegotiatedCompressionS2C();
  }
  CopyNegotiatedAlgorithms(n);
  return true;
}

// ---- The session loop ----

void TKvSSHForwardingSession::RunSession() {
  const int keepAlive = FSettings.GlobalKeepAlivePeriod;
  const int inactivity = FSettings.InactivityPeriod;
  uint32_t lastKeepAlive = LastActivity.load();
  // The last activity moves forward on other threads (and with the
  // keep-alive this loop sends): every difference is taken so that a later
  // last activity counts as none elapsed.
  auto since = [&](uint32_t Last) { return int32_t(Last - lastKeepAlive) > 0 ? Last : lastKeepAlive; };
  while (ClientActive() && FSocket->Connected() && !Stopped() && !Terminated()) {
    DeliverDeferred();
    uint32_t now = KvGetTickCount();
    const uint32_t last = LastActivity.load();
    // Waits until the server sends, work is handed to this thread, or a
    // keep-alive or the inactivity limit falls due; never a fixed poll.
    int timeout = -1;
    if (keepAlive > 0) Bound(timeout, TimeLeft(now, since(last), keepAlive));
    if (inactivity > 0) Bound(timeout, TimeLeft(now, last, inactivity));
    const unsigned w = FReadPos < FReadEnd ? kvwRead : FSocket->Wait(kvwRead, timeout, &FWakeEvent);
    if (w & (kvwRead | kvwError)) PumpServerData();
    now = KvGetTickCount();
    if (keepAlive > 0 && Elapsed(now, since(LastActivity.load())) > uint32_t(keepAlive)) {
      lastKeepAlive = now;
      std::lock_guard<TKvSSHServedLock> L(FClientLock);
      FClient->SendGlobalKeepAlive();
    }
    // A keep-alive is a byte on the server socket too: it counts as activity.
    if (inactivity > 0 && Elapsed(KvGetTickCount(), LastActivity.load()) > uint32_t(inactivity)) break;
  }
  DeliverDeferred();
}

void TKvSSHForwardingSession::PumpServerData() {
  std::lock_guard<TKvSSHServedLock> L(FClientLock);
  // Window adjusts and answers of this pass leave in one write.
  TKvSSHSendBatch batch(*this);
  // One read of the socket per pass: the lock is let go between passes so
  // that the connection threads get their turn.
  FReadAllowed = true;
  for (;;) {
    const size_t before = (FReadEnd - FReadPos) + FClient->PendingBytes().size();
    const bool couldRead = FReadAllowed;
    FClient->DataAvailable();
    const size_t after = (FReadEnd - FReadPos) + FClient->PendingBytes().size();
    if (after == 0 || Stopped()) break;
    if (after == before && couldRead == FReadAllowed) break;  // the client takes nothing more now
  }
  FReadAllowed = false;
  AfterServerData();
  // A small read is most likely a reply that someone waits for: it is
  // acknowledged once it has been written out.
  if (FAckDue) AcknowledgeNow();
}

void TKvSSHForwardingSession::AcknowledgeNow() {
  // A server that does not turn Nagle off holds its next packet until our
  // delayed acknowledgement comes.
  FAckDue = false;
  int one = 1;
  setsockopt(FSocket->Handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// ---- Socket I/O of the client ----

void TKvSSHForwardingSession::ConnectionLost() {
  // The server went without a word (no DISCONNECT, no failure of ours to
  // report): the application hears of it as a lost connection, not only
  // through the close that follows. A Close of the application ends the
  // session on purpose.
  if (!FLostReported && !Terminated() && !Stopped() && FClient->LastError() == 0) {
    FLostReported = true;
    DoError(SSH_ERROR_CONNECTION_LOST);
  }
  SetStop();
}

int TKvSSHForwardingSession::SendStallTimeoutMs() const {
  return FSettings.SocketTimeout > 0 ? FSettings.SocketTimeout : kDefaultSendStallMs;
}

void TKvSSHForwardingSession::SocketSend(const uint8_t* Buffer, int Size) {
  if (Size <= 0) return;
  if (FBatchDepth > 0) {
    FSendBatch.insert(FSendBatch.end(), Buffer, Buffer + Size);
    if (FSendBatch.size() < kSendBatchLimit) return;
    SendToServer(FSendBatch.data(), FSendBatch.size());
    FSendBatch.clear();
    return;
  }
  SendToServer(Buffer, size_t(Size));
}

void TKvSSHForwardingSession::EndSendBatch() {
  if (--FBatchDepth > 0 || FSendBatch.empty()) return;
  SendToServer(FSendBatch.data(), FSendBatch.size());
  FSendBatch.clear();
}

void TKvSSHForwardingSession::SendToServer(const uint8_t* Buffer, size_t Size) {
  if (Size == 0 || FSendFailed || !FSocket->Connected()) return;
  const int stall = SendStallTimeoutMs();
  TKvDeadline deadline(stall);
  size_t done = 0;
  while (done < Size) {
    size_t sent = 0;
    const int r = FSocket->Send(Buffer + done, Size - done, sent);
    if (r == 0 && sent > 0) {
      done += sent;
      deadline = TKvDeadline(stall);
      continue;
    }
    // The socket takes nothing now. After a stop request, or when nothing
    // went for the stall time, the session is over: a dead network must not
    // hold the client lock, and with it Close, for ever.
    if (r != EAGAIN || FAbortEvent.IsSet() ||
        FSocket->Wait(kvwWrite, deadline.RemainingMs(), &FAbortEvent) == 0) {
      FSendFailed = true;
      ConnectionLost();
      return;
    }
  }
  LastActivity = KvGetTickCount();
}

void TKvSSHForwardingSession::SocketReceive(uint8_t* Buffer, int MaxSize, int& Written) {
  Written = 0;
  if (MaxSize <= 0) return;
  if (FReadPos == FReadEnd) {
    FReadPos = FReadEnd = 0;
    if (!FReadAllowed) return;
    FReadAllowed = false;
    if (FReadAhead.empty()) FReadAhead.resize(kReadAheadSize);
    size_t got = 0;
    const int r = FSocket->Receive(FReadAhead.data(), FReadAhead.size(), got);
    if (r == EAGAIN) return;
    if (r != 0 || got == 0) {
      // The server ended the connection, or it failed.
      ConnectionLost();
      return;
    }
    FReadEnd = got;
    LastActivity = KvGetTickCount();
    // In a bulk transfer the server's next write may wait for the
    // acknowledgement: at once, not after the packets have been handled.
    FAckDue = true;
    if (got >= kBulkRead) AcknowledgeNow();
  }
  const size_t n = std::min(size_t(MaxSize), FReadEnd - FReadPos);
  std::memcpy(Buffer, FReadAhead.data() + FReadPos, n);
  FReadPos += n;
  Written = int(n);
}

// ---- Closing ----

void TKvSSHForwardingSession::OpenShellChannel() {
  if (!FSettings.EstablishShellChannel) return;
  std::lock_guard<TKvSSHServedLock> L(FClientLock);
  FShellTunnel = std::make_unique<TKvShellSSHTunnel>();
  // Nothing listens to the shell: it only keeps servers that want one happy.
  FShellTunnel->OnOpen = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection*) {};
  FShellTunnel->OnClose = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection*) {};
  FShellTunnel->OnError = [](TKvCustomSSHTunnel*, int, void*) {};
  FShellTunnel->SetTunnelList(FTunnelList.get());
  FShellTunnel->Open(nullptr);
}

void TKvSSHForwardingSession::CloseShellChannel() {
  std::lock_guard<TKvSSHServedLock> L(FClientLock);
  if (FShellTunnel && FShellTunnel->ConnectionCount() > 0)
    if (TKvSSHTunnelConnection* c = FShellTunnel->Connections(0)) c->Close(false);
}

void TKvSSHForwardingSession::ClosingSequence() {
  try {
    CloseAll();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
  CloseShellChannel();
  {
    std::lock_guard<TKvSSHServedLock> L(FClientLock);
    if (FClient->Active()) FClient->Close(true);
    // Under the client lock: no connection thread is sending meanwhile.
    if (ClosedByUser && FSocket->Connected())
      FSocket->Close(!GracefulClose);
    else
      FSocket->Close(true);
  }
  TKvSSHCustomForwarding* owner = Owner();
  if (TKvPortKnock* knock = owner ? owner->PortKnock() : nullptr)
    if (owner->Knocked()) knock->Knock(FSettings.Address, true, nullptr);
  AfterClose();
  DeliverDeferred();
}
