// The forwarding worker: its thread lifecycle, the copy of the settings into
// its client, the relays of the client's events and the connection events.
#include <algorithm>
#include <cassert>
#include <chrono>

#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

uint32_t TickCount() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---- Settings copy ----

void KvSSHCopyForwardingSettings(const TKvSSHCustomForwarding& S, TKvSSHClient& C) {
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) {
    C.SetEncryptionAlgorithms(i, S.EncryptionAlgorithms(i));
    C.SetEncryptionAlgorithmPriorities(i, S.EncryptionAlgorithmPriorities(i));
  }
  for (int i = 0; i < SSH_COMPRESSION_COUNT; ++i) {
    C.SetCompressionAlgorithms(i, S.CompressionAlgorithms(i));
    C.SetCompressionAlgorithmPriorities(i, S.CompressionAlgorithmPriorities(i));
  }
  for (int i = 0; i < SSH_HOSTKEY_COUNT; ++i) {
    C.SetPublicKeyAlgorithms(i, S.PublicKeyAlgorithms(i));
    C.SetPublicKeyAlgorithmPriorities(i, S.PublicKeyAlgorithmPriorities(i));
  }
  for (int i = 0; i < SSH_KEX_COUNT; ++i) {
    C.SetKexAlgorithms(i, S.KexAlgorithms(i));
    C.SetKexAlgorithmPriorities(i, S.KexAlgorithmPriorities(i));
  }
  for (int i = 0; i < SSH_MAC_COUNT; ++i) {
    C.SetMacAlgorithms(i, S.MacAlgorithms(i));
    C.SetMacAlgorithmPriorities(i, S.MacAlgorithmPriorities(i));
  }
  C.SetKeyStorage(S.KeyStorage());
  C.SetAuthenticationTypes(S.AuthenticationTypes());
  C.SetVersions(S.Versions());
  C.SetClientUserName(S.ClientUsername());
  C.SetClientHostName(S.ClientHostname());
  C.SetUserName(S.Username());
  C.SetPassword(S.Password());
  C.SetSoftwareName(S.SoftwareName());
  C.SetForceCompression(S.ForceCompression());
  C.SetCompressionLevel(S.CompressionLevel());
  C.SetAutoAdjustCiphers(S.AutoAdjustCiphers());
  // The worker decides when the session ends, not the client.
  C.SetCloseIfNoActiveTunnels(false);
  C.SetUseUTF8(S.UseUTF8());
  C.SetRequestPasswordChange(S.RequestPasswordChange());
  C.SetAuthAttempts(S.AuthAttempts());
  C.SetSSHAuthOrder(S.SSHAuthOrder());
  C.SetTrustedKeys(S.TrustedKeys());
  C.SetCryptoProviderManager(S.CryptoProviderManager());
  C.SetDefaultWindowSize(S.DefaultWindowSize());
  C.SetMinWindowSize(S.MinWindowSize());
  C.SetMaxSSHPacketSize(S.MaxSSHPacketSize());
  C.SetCertAuthMode(S.CertAuthMode());
  C.SetObfuscateHandshake(S.ObfuscateHandshake());
  C.SetObfuscationPassword(S.ObfuscationPassword());
  for (int type : {SSH_AUTH_KEYBOARD, SSH_AUTH_PUBLICKEY, SSH_AUTH_PASSWORD, SSH_AUTH_HOSTBASED})
    C.SetAuthTypePriority(type, S.AuthTypePriority(type));
  // GSSMechanism, GSSHostName and GSSDelegateCredentials join here once the
  // client carries them.
}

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
  LastActivity = TickCount();
  FSynchronizeGUI = AOwner->SynchronizeGUI();
  FIncomingSpeedLimit = AOwner->IncomingSpeedLimit();
  FOutgoingSpeedLimit = AOwner->OutgoingSpeedLimit();
  CopyWorkerSettings(*AOwner);
  FSocket = std::make_unique<TKvSocket>();
  FSocket->SetIncomingSpeedLimit(FIncomingSpeedLimit);
  FSocket->SetOutgoingSpeedLimit(FOutgoingSpeedLimit);
  HookSocket();
  KvSSHCopyForwardingSettings(*AOwner, *FClient);
}

void TKvSSHForwardingSession::CopyWorkerSettings(const TKvSSHCustomForwarding& O) {
  TKvSSHForwardingWorkerSettings& s = FSettings;
  s.Address = O.Address();
  s.Port = O.Port();
  s.UseIPv6 = O.UseIPv6();
  s.DNS = O.DNS();
  s.UseSocks = O.UseSocks();
  s.SocksServer = O.SocksServer();
  s.SocksPort = O.SocksPort();
  s.SocksVersion = O.SocksVersion();
  s.SocksAuthentication = O.SocksAuthentication();
  s.SocksUserCode = O.SocksUserCode();
  s.SocksPassword = O.SocksPassword();
  s.SocksResolveAddress = O.SocksResolveAddress();
  s.SocksUseIPv6 = O.SocksUseIPv6();
  s.UseWebTunneling = O.UseWebTunneling();
  s.WebTunnelAddress = O.WebTunnelAddress();
  s.WebTunnelPort = O.WebTunnelPort();
  s.WebTunnelAuthentication = O.WebTunnelAuthentication();
  s.WebTunnelUserId = O.WebTunnelUserId();
  s.WebTunnelPassword = O.WebTunnelPassword();
  s.WebTunnelRequestHeaders = O.WebTunnelRequestHeaders();
  s.SocketSettings = O.SocketSettings();
  // Small writes of an interactive session must not wait.
  s.SocketSettings.NoDelay = true;
  s.PortKnock = O.PortKnock();
  s.SocketTimeout = O.SocketTimeout();
  s.SessionTimeout = O.SessionTimeout();
  s.KeepAlivePeriod = O.KeepAlivePeriod();
  s.GlobalKeepAlivePeriod = O.GlobalKeepAlivePeriod();
  s.InactivityPeriod = O.InactivityPeriod();
  s.Priority = O.Priority();
  s.AutoAdjustPriority = O.AutoAdjustPriority();
  s.EstablishShellChannel = O.EstablishShellChannel();
  s.ObfuscateHandshake = O.ObfuscateHandshake();
  s.ConnectionChangeAssigned = bool(O.OnConnectionChange);
  if (auto* local = dynamic_cast<const TKvSSHLocalPortForwarding*>(&O))
    s.ReportRealClientLocationToServer = local->ReportRealClientLocationToServer();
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
  FSessionId = FHandOff->SessionStarted();
  // The thread holds the object: it frees itself when the body has ended,
  // unless someone still holds a reference.
  std::thread t([self = shared_from_this()] { self->Run(); });
  t.detach();
}

void TKvSSHForwardingSession::Run() {
  FThreadId = std::this_thread::get_id();
  try {
    Execute();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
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

void TKvSSHForwardingSession::Wakeup() {
  {
    std::lock_guard<std::mutex> L(FWakeLock);
    FWoken = true;
    FWakeCond.notify_all();
  }
  FWakeEvent.Set();
}

bool TKvSSHForwardingSession::WaitForWakeup(int TimeoutMs) {
  // The worker hands queued events over whenever it waits.
  DeliverDeferred();
  std::unique_lock<std::mutex> L(FWakeLock);
  auto woken = [&] { return FWoken || FTerminated.load() || FStop.load(); };
  bool r = true;
  if (TimeoutMs < 0)
    FWakeCond.wait(L, woken);
  else
    r = FWakeCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), woken);
  FWoken = false;
  L.unlock();
  DeliverDeferred();
  return r;
}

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
  try {
    connected = Connect();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
  if (!connected) return;
  try {
    OpenSession();
    RunSession();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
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
    if (owner && owner->OnConnectionClose) DoSync([&] { owner->OnConnectionClose(owner, c); });
  {
    std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
    for (TKvSSHForwardedConnection* c : closing) --c->FInFlight;
    FConnectionsGone.notify_all();
  }
  if (owner) {
    // Dropping the worker and OnClose happen in one hand-off, on the
    // user-interface thread: Active reads False while OnClose runs.
    DoSync([this, owner] {
      owner->DropSession(this);
      UnlinkClient();
      if (owner->OnClose) owner->OnClose(owner);
    });
  }
  FOwner = nullptr;
  FHandOff->SessionEnded(FSessionId);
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
    if (scope) DoSync([&] { Call(owner); });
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
  std::lock_guard<TKvSSHServedLock> L(FClientLock);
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
    std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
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
    std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
    state->SetTunnel(nullptr);
    state->Stage = TKvSSHTunnelState::tsClosed;
  }
  bool anyActive = false;
  {
    std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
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
  std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
  for (const auto& s : FTunnelStates)
    if (s->Tunnel == Tunnel) s->SetTunnel(nullptr);
}

// ---- Connection events ----

// Connection events are raised by the thread the connection's step runs on,
// holding no lock; in flight they keep the connection alive.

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
  if (owner && owner->OnConnectionOpen) DoSync([&] { owner->OnConnectionOpen(owner, Conn); });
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
    if (owner && owner->OnConnectionClose) DoSync([&] { owner->OnConnectionClose(owner, Conn); });
    EndEvent(Conn);
  }
  std::unique_lock<std::recursive_mutex> L(FConnectionListLock);
  // Events and hooks of other threads that are under way end first.
  FConnectionsGone.wait(L, [&] { return Conn->FInFlight == 0; });
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), Conn), FConnections.end());
  FConnectionsGone.notify_all();
}

void TKvSSHForwardingSession::DoConnectionChange(TKvSSHForwardedConnection* Conn) {
  TKvSSHConnectionEventScope scope(this, Conn);
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (scope && owner && owner->OnConnectionChange) DoSync([&] { owner->OnConnectionChange(owner, Conn); });
}

void TKvSSHForwardingSession::DoConnectionError(TKvSSHForwardedConnection* Conn, int ErrorCode) {
  TKvSSHConnectionEventScope scope(this, Conn);
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (scope && owner && owner->OnConnectionError) DoSync([&] { owner->OnConnectionError(this, Conn, ErrorCode); });
}

void TKvSSHForwardingSession::DoConnectionWork(TKvSSHForwardedConnection* Conn) {
  TKvSSHConnectionEventScope scope(this, Conn);
  TKvSSHCustomForwarding* owner = FOwner.load();
  // On the connection's own thread, never handed over.
  if (scope && owner && owner->OnConnectionWork) FHandOff->CallDirect([&] { owner->OnConnectionWork(this, Conn); });
}

// ---- Local port forwarding worker ----

void TKvSSHLocalPortForwardingSession::BeforeDestroy() {
  std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
  assert(FTunnelStates.empty());
}
