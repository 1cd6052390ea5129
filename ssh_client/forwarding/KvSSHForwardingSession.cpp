// The forwarding worker: its thread lifecycle, the relays of the client's
// events and the connection events; the protocol body: the connection to
// the server, the handshake and session loops that wait on the server
// socket and the one wake-up event, the socket I/O behind the client's
// OnSend and OnReceive with the server output queue, keep-alives and
// time-outs, and the closing sequence.
#include "ssh_client/forwarding/KvSSHForwardingSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/KvExceptionFilter.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/forwarding/KvSSHForwardedConnection.h"
#include "ssh_client/forwarding/KvSSHForwardingScopes.h"
#include "ssh_client/forwarding/KvSSHForwardingSettings.h"
#include "ssh_client/forwarding/KvSSHTunnelState.h"

namespace {

// One read of the server socket takes at most this much, all of it fed to
// the client at once.
constexpr size_t kReadSize = 256 * 1024;
// A read of the server socket this large is taken as part of a bulk
// transfer.
constexpr size_t kBulkRead = 8192;
// Output the server takes nothing of ends the session after this long when
// SocketTimeout does not say otherwise.
constexpr int kDefaultSendStallMs = 30000;
// A batch of packets is written out once it holds this much.
constexpr size_t kSendBatchLimit = 512 * 1024;
// Past this much output waiting the server is not read: only a server that
// does not read (while it asks for answers) gets the queue there, as the
// connections stop at kServerOutputLimit.
constexpr size_t kServerOutputHardLimit = 4u << 20;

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

// ---- Construction ----

TKvSSHForwardingSession::TKvSSHForwardingSession(TKvSSHCustomForwarding* AOwner)
    : FOwner(AOwner),
      FHandOff(AOwner->HandOff()),
      FTunnelList(std::make_unique<TKvSSHTunnelList>()),
      FClient(std::make_unique<TKvSSHClient>()),
      FClientLock(FHandOff),
      FTunnelStateLock(FHandOff) {
  FClient->SetTunnelList(FTunnelList.get());
  HookClient();
  FClient->SetCloseIfNoActiveTunnels(false);
  // Every use of the client is serialised by the client lock.
  FClient->SetThreadSafe(false);
  LastActivity = KvGetTickCount();
  FSynchronizeGUI = AOwner->SynchronizeGUI();
  FIncomingSpeedLimit = AOwner->IncomingSpeedLimit();
  FOutgoingSpeedLimit = AOwner->OutgoingSpeedLimit();
  FSettings = AOwner->FWorkerSettings;
  // Small writes of an interactive session must not wait.
  FSettings.SocketSettings.NoDelay = true;
  FSettings.ConnectionChangeAssigned = bool(AOwner->OnConnectionChange);
  FSocket = std::make_unique<TKvSocket>();
  FSocket->SetIncomingSpeedLimit(FIncomingSpeedLimit);
  FSocket->SetOutgoingSpeedLimit(FOutgoingSpeedLimit);
  HookSocket();
  FClient->SetSettings(AOwner->ClientSettings());
}

TKvSSHForwardingSession::~TKvSSHForwardingSession() {
  // A worker that never ran still holds links to the application's storages.
  UnlinkClient();
  FShellTunnel.reset();
  FClient->SetTunnelList(nullptr);
  FTunnelList.reset();
}

void TKvSSHForwardingSession::UnlinkClient() {
  // The links of a component are not thread-safe: they are dropped while the
  // user-interface thread is held in the worker's last hand-off.
  FClient->SetKeyStorage(nullptr);
  FClient->SetTrustedKeys(nullptr);
  FClient->SetCryptoProviderManager(nullptr);
}

// ---- Thread ----

void TKvSSHForwardingSession::Resume() {
  if (FResumed) return;
  FResumed = true;
  FSessionId = FHandOff->WorkerStarted();
  // The thread holds the object: it frees itself when the body has ended,
  // unless someone still holds a reference.
  std::thread t([self = shared_from_this()] { self->Run(); });
  t.detach();
}

void TKvSSHForwardingSession::Run() {
  FThreadId = std::this_thread::get_id();
  KvSSHApplyThreadPriority(FSettings.Priority);
  KvGuard([&] { Execute(); });
  FinishSession();
  WaitForConnections();
  BeforeDestroy();
}

void TKvSSHForwardingSession::Terminate() {
  FTerminated = true;
  FAbortEvent.Set();
  Wakeup();
}

void TKvSSHForwardingSession::SetStop() {
  FStop = true;
  FAbortEvent.Set();
  Wakeup();
}

void TKvSSHForwardingSession::Wakeup() { FWakeEvent.Set(); }

// ---- The body ----

void TKvSSHForwardingSession::Execute() {
  DoBeforeConnecting();
  FStop = false;
  // A Close asked for meanwhile still counts.
  FAbortEvent.Reset();
  if (Terminated()) FAbortEvent.Set();
  ListenFailed = false;
  ListenErrorCode = 0;
  bool connected = false;
  KvGuard([&] { connected = Connect(); });
  if (!connected) {
    // A DISCONNECT of a failed login still goes when the socket takes it.
    std::lock_guard<TKvServedLock> L(FClientLock);
    FlushServerOutput();
    return;
  }
  KvGuard([&] {
    OpenSession();
    RunSession();
  });
  ClosingSequence();
}

void TKvSSHForwardingSession::OpenSession() {
  OpenShellChannel();
  // Open only once a local port listens: a client sent to a port that
  // another program holds would reach that program.
  if (OpenTunnels()) DoOpen();
}

void TKvSSHForwardingSession::FinishSession() {
  // What the session raised under its locks comes first.
  DeliverDeferred();
  std::vector<TKvSSHForwardedConnection*> closing;
  {
    // No event starts from now on. Connections still writing out queued
    // data go on silently: the component hears of their close now, before
    // OnClose; taken in the same step, so that no connection is left
    // unreported or reports itself. Each stays alive (its own end waits)
    // until its close has been delivered.
    std::unique_lock<std::recursive_mutex> L(FConnectionListLock);
    FEventsClosed = true;
    for (TKvSSHForwardedConnection* c : FConnections) {
      if (!c->FCloseReported && !c->FDetached) {
        closing.push_back(c);
        ++c->FInFlight;
      }
      c->FCloseReported = true;
      c->FDetached = true;
    }
    // Events on their way (an open among them) are delivered first.
    FConnectionsGone.wait(L, [&] { return FEventsInFlight == 0; });
  }
  TKvSSHCustomForwarding* owner = FOwner.load();
  for (TKvSSHForwardedConnection* c : closing)
    if (owner && owner->OnConnectionClose)
      PostConnectionEvent(c, [c](TKvSSHCustomForwarding* O) { O->OnConnectionClose(O, c); });
  {
    std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
    for (TKvSSHForwardedConnection* c : closing) --c->FInFlight;
    FConnectionsGone.notify_all();
  }
  if (owner) {
    // Dropping the worker and OnClose happen in one hand-off, on the
    // user-interface thread, after every event posted before: Active reads
    // False while OnClose runs, and Close returns after it.
    DoSync([this, owner] {
      owner->DropSession(this);
      UnlinkClient();
      if (owner->OnClose) owner->OnClose(owner);
    });
  }
  FOwner = nullptr;
  FHandOff->WorkerEnded(FSessionId);
}

void TKvSSHForwardingSession::WaitForConnections() {
  std::unique_lock<std::recursive_mutex> L(FConnectionListLock);
  FConnectionsGone.wait(L, [&] { return FConnections.empty(); });
}

size_t TKvSSHForwardingSession::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  return FConnections.size();
}

// ---- Hand-off and relays ----

bool TKvSSHForwardingSession::DoSync(const std::function<void()>& Fn) {
  if (!FSynchronizeGUI) {
    if (FHandOff->Detached()) return false;
    FHandOff->CallDirect(Fn);
    return true;
  }
  return FHandOff->Call(Fn);
}

bool TKvSSHForwardingSession::DoPost(std::function<void()> Fn, bool Bounded) {
  if (!FSynchronizeGUI) {
    if (FHandOff->Detached()) return false;
    FHandOff->CallDirect(Fn);
    return true;
  }
  return FHandOff->Post(std::move(Fn), Bounded);
}

void TKvSSHForwardingSession::PostConnectionEvent(TKvSSHForwardedConnection* Conn,
                                                  std::function<void(TKvSSHCustomForwarding*)> Call, bool Bounded) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner) return;
  if (!FSynchronizeGUI) {
    DoPost([&] { Call(owner); });
    return;
  }
  // The event may run after the connection's thread, and this worker's,
  // have ended: it holds both.
  DoPost([owner, hold = Conn->Hold(), self = shared_from_this(), Call = std::move(Call)] { Call(owner); }, Bounded);
}

bool TKvSSHForwardingSession::HoldsLock() const {
  return FClientLock.HeldByCurrentThread() || FTunnelStateLock.HeldByCurrentThread();
}

bool TKvSSHForwardingSession::BeginEvent(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  if (FEventsClosed || (Conn && Conn->FDetached)) return false;
  if (Conn) ++Conn->FInFlight;
  ++FEventsInFlight;
  return true;
}

void TKvSSHForwardingSession::EndEvent(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  if (Conn) --Conn->FInFlight;
  --FEventsInFlight;
  FConnectionsGone.notify_all();
}

void TKvSSHForwardingSession::Defer(std::function<void()> Event) {
  {
    std::lock_guard<std::mutex> L(FDeferredLock);
    FDeferred.push_back(std::move(Event));
  }
  // The worker's waits end for it.
  Wakeup();
}

void TKvSSHForwardingSession::DeliverDeferred() {
  if (std::this_thread::get_id() != FThreadId.load() || HoldsLock()) return;
  for (;;) {
    std::function<void()> event;
    {
      std::lock_guard<std::mutex> L(FDeferredLock);
      if (FDeferred.empty()) return;
      event = std::move(FDeferred.front());
      FDeferred.pop_front();
    }
    event();
  }
}

void TKvSSHForwardingSession::Raise(std::function<void(TKvSSHCustomForwarding*)> Call) {
  auto raise = [this, Call = std::move(Call)] {
    TKvSSHCustomForwarding* owner = FOwner.load();
    if (!owner) return;
    TKvSSHConnectionEventScope scope(this, nullptr);
    // Posted before the session's last hand-off (OnClose), which runs after
    // it: the component is alive when it runs.
    if (scope) DoPost([owner, Call] { Call(owner); });
  };
  if (HoldsLock()) {
    Defer(std::move(raise));
    return;
  }
  // Queued events of this thread go first.
  DeliverDeferred();
  raise();
}

template <class TEvent, class... TArgs>
void TKvSSHForwardingSession::Relay(TEvent TKvSSHCustomForwarding::*Event, TArgs... Args) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner || !(owner->*Event)) return;
  Raise([Event, Args...](TKvSSHCustomForwarding* O) {
    if (O->*Event) (O->*Event)(O, Args...);
  });
}

template <class TEvent, class... TArgs>
void TKvSSHForwardingSession::RelayNow(TEvent TKvSSHCustomForwarding::*Event, TArgs&&... Args) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner || !(owner->*Event)) return;
  // The client lock goes for the hand-off, and with it what the current
  // pass batched for the server.
  int held = 0, batch = 0;
  if (FClientLock.HeldByCurrentThread()) {
    batch = FBatchDepth;
    if (batch > 0) {
      FBatchDepth = 1;
      EndSendBatch();
    }
    held = FClientLock.UnlockAll();
  }
  DeliverDeferred();
  {
    TKvSSHConnectionEventScope scope(this, nullptr);
    if (scope) DoSync([&] { (owner->*Event)(owner, Args...); });
  }
  if (held > 0) {
    FClientLock.Relock(held);
    FBatchDepth = batch;
  }
}

void TKvSSHForwardingSession::HookClient() {
  using C = TKvSSHCustomForwarding;
  TKvSSHClient& c = *FClient;
  c.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
    if (TKvSSHCustomForwarding* o = FOwner.load()) o->SetServerSoftwareName(FClient->ServerSoftwareName());
    // Without a handler nothing accepts the key.
    Validate = false;
    RelayNow(&C::OnKeyValidate, Key, Validate);
  };
  c.OnAuthenticationSuccess = [this](TKvSSHClass*) { Relay(&C::OnAuthenticationSuccess); };
  c.OnCiphersNegotiated = [this](TKvSSHClass*) { Relay(&C::OnCiphersNegotiated); };
  c.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Relay(&C::OnAuthenticationFailed, Type); };
  c.OnAuthenticationStart = [this](TKvSSHClass*, int Types) { Relay(&C::OnAuthenticationStart, Types); };
  // The key of an attempt lives only for the attempt: handed over at once.
  c.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey* Param) {
    RelayNow(&C::OnAuthenticationAttempt, Type, Param);
  };
  c.OnAuthenticationKeyboard = [this](TKvSSHClass*, const std::vector<std::string>& Prompts,
                                      const std::vector<bool>& Echo, std::vector<std::string>& Responses) {
    RelayNow(&C::OnAuthenticationKeyboard, Prompts, Echo, Responses);
  };
  c.OnBanner = [this](TKvSSHClass*, const ByteArray& Text, const ByteArray& Language) {
    Relay(&C::OnBanner, Text, Language);
  };
  c.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) { SocketSend(Buffer, Size); };
  c.OnSendPlace = [this](TKvSSHClass*, int Size) { return SendPlace(Size); };
  c.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    SocketReceive(Buffer, MaxSize, Written);
  };
  c.OnCloseConnection = [this](TKvSSHClass*) { SetStop(); };
  c.OnError = [this](TKvSSHClass*, int Code) { DoError(Code); };
  c.OnDebugData = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    TKvSSHCustomForwarding* owner = FOwner.load();
    if (!owner || !owner->OnDebugData) return;
    ByteArray copy(Buffer, Buffer + std::max(Size, 0));
    Raise([copy = std::move(copy)](TKvSSHCustomForwarding* O) {
      if (O->OnDebugData) O->OnDebugData(O, copy.data(), int(copy.size()));
    });
  };
  c.OnPrivateKeyNeeded = [this](TKvSSHClass*, TKvSSHKey& Key, bool& Skip) {
    RelayNow(&C::OnPrivateKeyNeeded, Key, Skip);
  };
  c.OnPasswordChangeRequest = [this](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword,
                                     bool& Cancel) { RelayNow(&C::OnPasswordChangeRequest, Prompt, NewPassword, Cancel); };
  c.OnKexInitReceived = [this](TKvSSHClass*, const std::vector<std::string>& Lines) {
    Relay(&C::OnKexInitReceived, Lines);
  };
}

void TKvSSHForwardingSession::HookSocket() {
  using C = TKvSSHCustomForwarding;
  TKvSocket& k = *FSocket;
  k.OnDNSKeyNeeded = [this](TKvSocket*, const std::string& Name, std::vector<std::string>& TrustAnchors) {
    RelayNow(&C::OnDNSKeyNeeded, Name, TrustAnchors);
  };
  // The resolver looks the signing keys up only for a handler that sees them.
  if (TKvSSHCustomForwarding* owner = FOwner.load(); owner && owner->OnDNSKeyValidate)
    k.OnDNSKeyValidate = [this](TKvSocket*, const TKvDNSKey& Key, bool& Accept) {
      RelayNow(&C::OnDNSKeyValidate, Key, Accept);
    };
  k.OnDNSResolve = [this](TKvSocket*, const std::string& Name, bool Secure, std::vector<std::string>& Addresses) {
    RelayNow(&C::OnDNSResolve, Name, Secure, Addresses);
  };
}

void TKvSSHForwardingSession::DoBeforeConnecting() {
  TKvSSHClient* client = FClient.get();
  TKvSocket* socket = FSocket.get();
  RelayNow(&TKvSSHCustomForwarding::OnBeforeConnecting, client, socket);
}

void TKvSSHForwardingSession::DoOpen() { Relay(&TKvSSHCustomForwarding::OnOpen); }

void TKvSSHForwardingSession::DoError(int ErrorCode) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner || !owner->OnError) return;
  Relay(&TKvSSHCustomForwarding::OnError, ErrorCode);
  SetStop();
}

void TKvSSHForwardingSession::DoDNSError(int ErrorCode) { Relay(&TKvSSHCustomForwarding::OnDNSError, ErrorCode); }

void TKvSSHForwardingSession::DoListenError(int ErrorCode) { Relay(&TKvSSHCustomForwarding::OnError, ErrorCode); }

void TKvSSHForwardingSession::DoTunnelOpen(TKvSSHForwardingTunnel* Tunnel) {
  Relay(&TKvSSHCustomForwarding::OnTunnelOpen, Tunnel);
}

void TKvSSHForwardingSession::DoTunnelClose(TKvSSHForwardingTunnel* Tunnel) {
  Relay(&TKvSSHCustomForwarding::OnTunnelClose, Tunnel);
}

void TKvSSHForwardingSession::CopyServerKey() {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner) return;
  owner->SetServerKeyFrom(*FClient->ServerKey());
  owner->SetServerSoftwareName(FClient->ServerSoftwareName());
}

void TKvSSHForwardingSession::CopyNegotiatedAlgorithms(const TKvSSHNegotiatedAlgorithms& Value) {
  if (TKvSSHCustomForwarding* owner = FOwner.load()) owner->SetNegotiatedAlgorithms(Value);
}

void TKvSSHForwardingSession::WithClient(const std::function<void(TKvSSHClient&)>& Fn) {
  std::lock_guard<TKvServedLock> L(FClientLock);
  Fn(*FClient);
}

void TKvSSHForwardingSession::SetSpeedLimits(int Incoming, int Outgoing) {
  FIncomingSpeedLimit = Incoming;
  FOutgoingSpeedLimit = Outgoing;
  FSocket->SetIncomingSpeedLimit(Incoming);
  FSocket->SetOutgoingSpeedLimit(Outgoing);
}

// ---- Tunnels ----

void TKvSSHForwardingSession::CloseTunnel(TKvSSHForwardingTunnel* Tunnel) {
  TKvSSHTunnelState* state = nullptr;
  {
    std::lock_guard<TKvServedLock> L(FTunnelStateLock);
    // The tunnel's own state first: several tunnels on port 0 (the system
    // chooses) with one destination have equal settings.
    for (int pass = 0; pass < 2 && !state; ++pass)
      for (const auto& s : FTunnelStates)
        if (s->Stage == TKvSSHTunnelState::tsOpen && (pass == 0 ? s->Tunnel == Tunnel : s->Matches(Tunnel))) {
          state = s.get();
          state->Stage = TKvSSHTunnelState::tsClosing;
          BeginClosing();
          break;
        }
  }
  if (state) {
    // Without the lock: the listening thread may be handing an event over.
    TunnelClosed(state);
    std::lock_guard<TKvServedLock> L(FTunnelStateLock);
    state->SetTunnel(nullptr);
    state->Stage = TKvSSHTunnelState::tsClosed;
  }
  bool anyActive = false;
  {
    std::lock_guard<TKvServedLock> L(FTunnelStateLock);
    for (const auto& s : FTunnelStates)
      anyActive = anyActive || (s->Stage == TKvSSHTunnelState::tsOpen && s->Active.load());
  }
  if (state) EndClosing();
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!anyActive && owner && owner->CloseIfNoActiveTunnels()) SetStop();
}

void TKvSSHForwardingSession::BeginClosing() {
  std::lock_guard<std::mutex> L(FClosingLock);
  ++FClosing;
}

void TKvSSHForwardingSession::EndClosing() {
  std::lock_guard<std::mutex> L(FClosingLock);
  --FClosing;
  FClosingDone.notify_all();
}

void TKvSSHForwardingSession::WaitForClosings() {
  std::unique_lock<std::mutex> L(FClosingLock);
  FClosingDone.wait(L, [&] { return FClosing == 0; });
}

void TKvSSHForwardingSession::ForgetTunnel(TKvSSHForwardingTunnel* Tunnel) {
  std::lock_guard<TKvServedLock> L(FTunnelStateLock);
  for (const auto& s : FTunnelStates)
    if (s->Tunnel == Tunnel) s->SetTunnel(nullptr);
}

// ---- Connection events ----

// Connection events are raised by the thread the connection's step runs on,
// holding no lock, and posted: the connection's data never waits for the
// user-interface thread. Each posted event keeps the connection object (and
// the worker) alive until it has run; they run in the order raised, the
// close last.

void TKvSSHForwardingSession::DoConnectionOpen(TKvSSHForwardedConnection* Conn) {
  {
    // Listed and counted in flight in one step: the end of the session
    // either never sees it or reports its close after this open.
    std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
    FConnections.push_back(Conn);
    if (FEventsClosed) {
      // Accepted after the session ended: never reported.
      Conn->FCloseReported = true;
      Conn->FDetached = true;
      return;
    }
    ++Conn->FInFlight;
    ++FEventsInFlight;
  }
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (owner && owner->OnConnectionOpen)
    PostConnectionEvent(Conn, [Conn](TKvSSHCustomForwarding* O) { O->OnConnectionOpen(O, Conn); });
  EndEvent(Conn);
}

void TKvSSHForwardingSession::DoConnectionClose(TKvSSHForwardedConnection* Conn) {
  bool raise = false;
  {
    std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
    if (!Conn->FCloseReported && !Conn->FDetached && !FEventsClosed) {
      raise = true;
      ++Conn->FInFlight;
      ++FEventsInFlight;
    }
    // Nothing more is raised for it, nor any hook called.
    Conn->FCloseReported = true;
    Conn->FDetached = true;
  }
  if (raise) {
    TKvSSHCustomForwarding* owner = FOwner.load();
    if (owner && owner->OnConnectionClose)
      PostConnectionEvent(Conn, [Conn](TKvSSHCustomForwarding* O) { O->OnConnectionClose(O, Conn); });
    EndEvent(Conn);
  }
  std::unique_lock<std::recursive_mutex> L(FConnectionListLock);
  // Events and hooks of other threads that are under way end first.
  FConnectionsGone.wait(L, [&] { return Conn->FInFlight == 0; });
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), Conn), FConnections.end());
  FConnectionsGone.notify_all();
}

void TKvSSHForwardingSession::DoConnectionChange(TKvSSHForwardedConnection* Conn) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner || !owner->OnConnectionChange) return;
  TKvSSHConnectionEventScope scope(this, Conn);
  if (!scope) return;
  if (!FSynchronizeGUI) {
    FHandOff->CallDirect([&] { owner->OnConnectionChange(owner, Conn); });
    return;
  }
  // One pending at a time: it shows what the connection holds when it runs.
  // Not bounded by the queue's room: a connection has one at most.
  if (Conn->FChangePending.exchange(true)) return;
  PostConnectionEvent(
      Conn,
      [Conn](TKvSSHCustomForwarding* O) {
        // Cleared first: a change after this read raises the next event.
        Conn->FChangePending = false;
        if (O->OnConnectionChange) O->OnConnectionChange(O, Conn);
      },
      false);
}

void TKvSSHForwardingSession::DoConnectionError(TKvSSHForwardedConnection* Conn, int ErrorCode) {
  TKvSSHConnectionEventScope scope(this, Conn);
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (scope && owner && owner->OnConnectionError)
    PostConnectionEvent(Conn, [this, Conn, ErrorCode](TKvSSHCustomForwarding* O) {
      O->OnConnectionError(this, Conn, ErrorCode);
    });
}

void TKvSSHForwardingSession::DoConnectionWork(TKvSSHForwardedConnection* Conn) {
  TKvSSHConnectionEventScope scope(this, Conn);
  TKvSSHCustomForwarding* owner = FOwner.load();
  // On the connection's own thread, never handed over.
  if (scope && owner && owner->OnConnectionWork) FHandOff->CallDirect([&] { owner->OnConnectionWork(this, Conn); });
}

// ---- Connecting ----

void TKvSSHForwardingSession::ConnectSocket() {
  const TKvSSHForwardingWorkerSettings& s = FSettings;
  TKvSocket& k = *FSocket;
  k.SetAddress(s.Address);
  k.SetPort(s.Port);
  k.SetUseIPv6(s.UseIPv6);
  k.SetDNS(s.DNS);
  k.SetProxy(s.Proxy);
  k.SocketSettings() = s.SocketSettings;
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
  std::lock_guard<TKvServedLock> L(FClientLock);
  return FClient->Active();
}

bool TKvSSHForwardingSession::Connect() {
  const bool connected = KvGuard([&] { ConnectSocket(); },
                                  [&](const std::exception* E) {
                                    if (auto* dns = dynamic_cast<const EKvDNSSECError*>(E))
                                      DoDNSError(dns->Code());
                                    else
                                      DoError(SSH_ERROR_TCP_CONNECTION_FAILED);
                                  });
  if (!connected) return false;
  const uint32_t start = KvGetTickCount();
  {
    std::lock_guard<TKvServedLock> L(FClientLock);
    FClient->Open();
    // The obfuscated handshake starts with our side.
    if (FClient->ObfuscateHandshake()) FClient->DataAvailable();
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
        std::lock_guard<TKvServedLock> L(FClientLock);
        FClient->SetErrorCode(SSH_ERROR_LOGIN_TIMEOUT);
        FClient->Close(false);
      }
      SetStop();
      break;
    }
    PumpServerData(WaitForServer(timeout));
    DeliverDeferred();
  }
  DeliverDeferred();
  {
    std::lock_guard<TKvServedLock> L(FClientLock);
    CopyServerKey();
  }
  if (Stopped() || !ClientActive()) return false;
  TKvSSHNegotiatedAlgorithms n;
  {
    std::lock_guard<TKvServedLock> L(FClientLock);
    const TKvSSHClient& c = *FClient;
    n.Version = c.IsSSH2() ? kvSSH2 : kvSSH1;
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
    // Waits until the server sends or takes output, work is handed to this
    // thread, or a keep-alive, the inactivity limit or the output's stall
    // time falls due; never a fixed poll.
    int timeout = -1;
    if (keepAlive > 0) Bound(timeout, TimeLeft(now, since(last), keepAlive));
    if (inactivity > 0) Bound(timeout, TimeLeft(now, last, inactivity));
    PumpServerData(WaitForServer(timeout));
    now = KvGetTickCount();
    if (keepAlive > 0 && Elapsed(now, since(LastActivity.load())) > uint32_t(keepAlive)) {
      lastKeepAlive = now;
      std::lock_guard<TKvServedLock> L(FClientLock);
      FClient->SendGlobalKeepAlive();
    }
    // A keep-alive is a byte on the server socket too: it counts as activity.
    if (inactivity > 0 && Elapsed(KvGetTickCount(), LastActivity.load()) > uint32_t(inactivity)) break;
  }
  DeliverDeferred();
}

unsigned TKvSSHForwardingSession::WaitForServer(int TimeoutMs) {
  bool output = false, input = false;
  {
    std::lock_guard<TKvServedLock> L(FClientLock);
    output = !FServerOut.Empty() && !FSendFailed;
    input = InputAllowed();
    FWaitsForWrite = output;
    // The output's stall time bounds the wait.
    if (output) Bound(TimeoutMs, TimeLeft(KvGetTickCount(), FServerOutSince, SendStallTimeoutMs()));
  }
  return FSocket->Wait((input ? kvwRead : 0u) | (output ? kvwWrite : 0u), TimeoutMs, &FWakeEvent);
}

void TKvSSHForwardingSession::PumpServerData(unsigned What) {
  std::lock_guard<TKvServedLock> L(FClientLock);
  FWaitsForWrite = false;
  {
    // Window adjusts and answers of this pass are written together.
    TKvSSHSendBatch batch(*this);
    if (What & (kvwRead | kvwError)) {
      // One read of the socket per pass, all of it fed to the client: the
      // lock is let go between passes so that the connection threads get
      // their turn. A failed socket is read even while input is held back:
      // the read tells the failure.
      if (InputAllowed() || (What & kvwError)) {
        if (FReadBuffer.empty()) FReadBuffer.resize(kReadSize);
        const size_t got = ReceiveFromServer(FReadBuffer.data(), FReadBuffer.size());
        if (got > 0) FClient->Feed(FReadBuffer.data(), got);
      }
      AfterServerData();
    }
  }
  // The batch has written what the socket took; the rest waits for the
  // next wait, unless the server has taken nothing for too long.
  if (!FServerOut.Empty() && !FSendFailed &&
      Elapsed(KvGetTickCount(), FServerOutSince) > uint32_t(SendStallTimeoutMs())) {
    FSendFailed = true;
    FServerOut.Clear();
    FPlace = nullptr;
    ConnectionLost();
  }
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

uint8_t* TKvSSHForwardingSession::SendPlace(int Size) {
  FPlace = nullptr;
  if (Size <= 0 || FSendFailed || !FSocket->Connected()) return nullptr;
  FPlace = FServerOut.Reserve(size_t(Size));
  FPlaceSize = size_t(Size);
  return FPlace;
}

void TKvSSHForwardingSession::SocketSend(const uint8_t* Buffer, int Size) {
  if (Size <= 0 || FSendFailed || !FSocket->Connected()) return;
  // The stall time runs from the moment output starts to wait.
  if (FServerOut.Empty()) FServerOutSince = KvGetTickCount();
  if (FPlace && Buffer == FPlace && size_t(Size) <= FPlaceSize) {
    // Built in place: it joins the queue where it is, and the next packet
    // of the same room may follow right behind it.
    FServerOut.Commit(size_t(Size));
    FPlace += Size;
    FPlaceSize -= size_t(Size);
  } else {
    FPlace = nullptr;
    FServerOut.Append(Buffer, size_t(Size));
  }
  if (FBatchDepth > 0 && FServerOut.Size() < kSendBatchLimit) return;
  FlushServerOutput();
}

void TKvSSHForwardingSession::EndSendBatch() {
  if (--FBatchDepth > 0) return;
  FlushServerOutput();
}

void TKvSSHForwardingSession::FlushServerOutput() {
  if (FServerOut.Empty()) return;
  if (FSendFailed || !FSocket->Connected()) {
    FServerOut.Clear();
    FPlace = nullptr;
    return;
  }
  bool progress = false;
  while (!FServerOut.Empty()) {
    // Every chunk of the queue in one write.
    iovec pieces[16];
    const int count = FServerOut.Gather(pieces, 16);
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += pieces[i].iov_len;
    size_t sent = 0;
    const int r = FSocket->SendV(pieces, count, sent);
    if (r == 0 && sent > 0) {
      FServerOut.Drop(sent);
      progress = true;
      // A socket that took less is full: no second call to learn that.
      if (sent < offered) break;
      continue;
    }
    if (r == EAGAIN) break;
    // The connection to the server failed.
    FSendFailed = true;
    FServerOut.Clear();
    FPlace = nullptr;
    ConnectionLost();
    return;
  }
  if (progress) {
    FServerOutSince = LastActivity = KvGetTickCount();
    if (FRoomWanted.load() && FServerOut.Size() <= kServerOutputLimit / 2) WakeRoomWaiters();
  }
  // The rest goes when the socket takes it: the worker waits for that.
  if (!FServerOut.Empty() && !FWaitsForWrite && std::this_thread::get_id() != FThreadId.load()) Wakeup();
}

bool TKvSSHForwardingSession::InputAllowed() const {
  if (FServerOut.Size() >= kServerOutputHardLimit) return false;
  return FHeldConnections.load() == 0 || FClient->IsSSH2();
}

void TKvSSHForwardingSession::WaitForRoom(TKvSSHForwardedConnection* Conn) {
  Conn->FWantsRoom = true;
  FRoomWanted = true;
}

void TKvSSHForwardingSession::WakeRoomWaiters() {
  FRoomWanted = false;
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  for (TKvSSHForwardedConnection* c : FConnections)
    if (c->FWantsRoom.exchange(false)) c->WakePump();
}

void TKvSSHForwardingSession::HoldInput(bool Held) {
  if (Held) {
    ++FHeldConnections;
    return;
  }
  // The worker may be waiting without reading: it reads again.
  if (--FHeldConnections == 0) Wakeup();
}

size_t TKvSSHForwardingSession::ReceiveFromServer(uint8_t* Buffer, size_t Size) {
  size_t got = 0;
  const int r = FSocket->Receive(Buffer, Size, got);
  if (r == EAGAIN) return 0;
  if (r != 0 || got == 0) {
    // The server ended the connection, or it failed.
    ConnectionLost();
    return 0;
  }
  LastActivity = KvGetTickCount();
  // A read that took all there was may leave the server's next write
  // waiting for our acknowledgement: in a bulk transfer at once, not after
  // the packets have been handled; for a small read after the local write.
  // A read that filled the buffer left more behind, and the next read
  // acknowledges: no system call for it.
  if (got < kBulkRead)
    FAckDue = true;
  else if (got < Size)
    AcknowledgeNow();
  return got;
}

void TKvSSHForwardingSession::SocketReceive(uint8_t* Buffer, int MaxSize, int& Written) {
  Written = MaxSize > 0 ? int(ReceiveFromServer(Buffer, size_t(MaxSize))) : 0;
}

// ---- Closing ----

void TKvSSHForwardingSession::OpenShellChannel() {
  if (!FSettings.EstablishShellChannel) return;
  std::lock_guard<TKvServedLock> L(FClientLock);
  FShellTunnel = std::make_unique<TKvShellSSHTunnel>();
  // Nothing listens to the shell: it only keeps servers that want one happy.
  FShellTunnel->OnOpen = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection*) {};
  FShellTunnel->OnClose = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection*) {};
  FShellTunnel->OnError = [](TKvCustomSSHTunnel*, int, void*) {};
  FShellTunnel->SetTunnelList(FTunnelList.get());
  FShellTunnel->Open(nullptr);
}

void TKvSSHForwardingSession::CloseShellChannel() {
  std::lock_guard<TKvServedLock> L(FClientLock);
  if (FShellTunnel && FShellTunnel->ConnectionCount() > 0)
    if (TKvSSHTunnelConnection* c = FShellTunnel->Connections(0)) c->Close(false);
}

void TKvSSHForwardingSession::ClosingSequence() {
  KvGuard([&] { CloseAll(); });
  CloseShellChannel();
  {
    std::lock_guard<TKvServedLock> L(FClientLock);
    if (FClient->Active()) FClient->Close(true);
    // What waits for the server goes as far as the socket takes it now.
    FlushServerOutput();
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
