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
  std::unique_lock<std::mutex> L(FWakeLock);
  auto woken = [&] { return FWoken || FTerminated.load() || FStop.load(); };
  bool r = true;
  if (TimeoutMs < 0)
    FWakeCond.wait(L, woken);
  else
    r = FWakeCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), woken);
  FWoken = false;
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
  {
    // Connections still writing out queued data go on silently: the
    // component hears of their close now, before OnClose.
    std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
    FEventsClosed = true;
    for (TKvSSHForwardedConnection* c : FConnections) ReportConnectionClosed(c);
  }
  TKvSSHCustomForwarding* owner = FOwner.load();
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

template <class TEvent, class... TArgs>
void TKvSSHForwardingSession::Relay(TEvent TKvSSHCustomForwarding::*Event, TArgs&&... Args) {
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!owner || !(owner->*Event)) return;
  DoSync([&] { (owner->*Event)(owner, Args...); });
}

void TKvSSHForwardingSession::HookClient() {
  using C = TKvSSHCustomForwarding;
  TKvSSHClient& c = *FClient;
  c.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
    if (TKvSSHCustomForwarding* o = FOwner.load()) o->SetServerSoftwareName(FClient->ServerSoftwareName());
    // Without a handler nothing accepts the key.
    Validate = false;
    Relay(&C::OnKeyValidate, Key, Validate);
  };
  c.OnAuthenticationSuccess = [this](TKvSSHClass*) { Relay(&C::OnAuthenticationSuccess); };
  c.OnCiphersNegotiated = [this](TKvSSHClass*) { Relay(&C::OnCiphersNegotiated); };
  c.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Relay(&C::OnAuthenticationFailed, Type); };
  c.OnAuthenticationStart = [this](TKvSSHClass*, int Types) { Relay(&C::OnAuthenticationStart, Types); };
  c.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey* Param) {
    Relay(&C::OnAuthenticationAttempt, Type, Param);
  };
  c.OnAuthenticationKeyboard = [this](TKvSSHClass*, const std::vector<std::string>& Prompts,
                                      const std::vector<bool>& Echo, std::vector<std::string>& Responses) {
    Relay(&C::OnAuthenticationKeyboard, Prompts, Echo, Responses);
  };
  c.OnBanner = [this](TKvSSHClass*, const ByteArray& Text, const ByteArray& Language) {
    const ByteArray text = Text, language = Language;
    Relay(&C::OnBanner, text, language);
  };
  c.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) { SocketSend(Buffer, Size); };
  c.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    SocketReceive(Buffer, MaxSize, Written);
  };
  c.OnCloseConnection = [this](TKvSSHClass*) { SetStop(); };
  c.OnError = [this](TKvSSHClass*, int Code) { DoError(Code); };
  c.OnDebugData = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    const ByteArray copy(Buffer, Buffer + std::max(Size, 0));
    const uint8_t* data = copy.data();
    const int size = int(copy.size());
    Relay(&C::OnDebugData, data, size);
  };
  c.OnPrivateKeyNeeded = [this](TKvSSHClass*, TKvSSHKey& Key, bool& Skip) { Relay(&C::OnPrivateKeyNeeded, Key, Skip); };
  c.OnPasswordChangeRequest = [this](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword,
                                     bool& Cancel) { Relay(&C::OnPasswordChangeRequest, Prompt, NewPassword, Cancel); };
  c.OnKexInitReceived = [this](TKvSSHClass*, const std::vector<std::string>& Lines) {
    Relay(&C::OnKexInitReceived, Lines);
  };
}

void TKvSSHForwardingSession::HookSocket() {
  using C = TKvSSHCustomForwarding;
  TKvSocket& k = *FSocket;
  k.OnDNSKeyNeeded = [this](TKvSocket*, const std::string& Name, std::vector<std::string>& TrustAnchors) {
    Relay(&C::OnDNSKeyNeeded, Name, TrustAnchors);
  };
  // The resolver looks the signing keys up only for a handler that sees them.
  if (TKvSSHCustomForwarding* owner = FOwner.load(); owner && owner->OnDNSKeyValidate)
    k.OnDNSKeyValidate = [this](TKvSocket*, const TKvDNSKey& Key, bool& Accept) {
      Relay(&C::OnDNSKeyValidate, Key, Accept);
    };
  k.OnDNSResolve = [this](TKvSocket*, const std::string& Name, bool Secure, std::vector<std::string>& Addresses) {
    Relay(&C::OnDNSResolve, Name, Secure, Addresses);
  };
}

void TKvSSHForwardingSession::DoBeforeConnecting() {
  TKvSSHClient* client = FClient.get();
  TKvSocket* socket = FSocket.get();
  Relay(&TKvSSHCustomForwarding::OnBeforeConnecting, client, socket);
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
  bool anyActive = false;
  {
    std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
    auto it = std::find_if(FTunnelStates.begin(), FTunnelStates.end(),
                           [&](const std::unique_ptr<TKvSSHTunnelState>& s) { return s->Matches(Tunnel); });
    if (it != FTunnelStates.end()) {
      std::unique_ptr<TKvSSHTunnelState> state = std::move(*it);
      FTunnelStates.erase(it);
      TunnelClosed(state.get());
      state->SetTunnel(nullptr);
    }
    for (const auto& s : FTunnelStates) anyActive = anyActive || s->Active.load();
  }
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (!anyActive && owner && owner->CloseIfNoActiveTunnels()) SetStop();
}

void TKvSSHForwardingSession::ForgetTunnel(TKvSSHForwardingTunnel* Tunnel) {
  std::lock_guard<TKvSSHServedLock> L(FTunnelStateLock);
  for (const auto& s : FTunnelStates)
    if (s->Tunnel == Tunnel) s->SetTunnel(nullptr);
}

// ---- Connection events ----

void TKvSSHForwardingSession::DoConnectionOpen(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  FConnections.push_back(Conn);
  std::lock_guard<std::recursive_mutex> G(Conn->FEventGate);
  if (FEventsClosed) {
    // Accepted after the session ended: never reported.
    Conn->FCloseReported = true;
    Conn->FDetached = true;
    return;
  }
  Relay(&TKvSSHCustomForwarding::OnConnectionOpen, Conn);
}

void TKvSSHForwardingSession::ReportConnectionClosed(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> G(Conn->FEventGate);
  if (!Conn->FCloseReported) {
    Conn->FCloseReported = true;
    if (!Conn->FDetached) Relay(&TKvSSHCustomForwarding::OnConnectionClose, Conn);
  }
  Conn->FDetached = true;
}

void TKvSSHForwardingSession::DoConnectionClose(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> L(FConnectionListLock);
  ReportConnectionClosed(Conn);
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), Conn), FConnections.end());
  FConnectionsGone.notify_all();
}

void TKvSSHForwardingSession::DoConnectionChange(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> G(Conn->FEventGate);
  if (Conn->FDetached) return;
  Relay(&TKvSSHCustomForwarding::OnConnectionChange, Conn);
}

void TKvSSHForwardingSession::DoConnectionError(TKvSSHForwardedConnection* Conn, int ErrorCode) {
  std::lock_guard<std::recursive_mutex> G(Conn->FEventGate);
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (Conn->FDetached || !owner || !owner->OnConnectionError) return;
  DoSync([&] { owner->OnConnectionError(this, Conn, ErrorCode); });
}

void TKvSSHForwardingSession::DoConnectionWork(TKvSSHForwardedConnection* Conn) {
  std::lock_guard<std::recursive_mutex> G(Conn->FEventGate);
  TKvSSHCustomForwarding* owner = FOwner.load();
  if (Conn->FDetached || !owner || !owner->OnConnectionWork) return;
  // On the connection's own thread, never handed over.
  FHandOff->CallDirect([&] { owner->OnConnectionWork(this, Conn); });
}

// ---- Local port forwarding worker ----

void TKvSSHLocalPortForwardingSession::BeforeDestroy() {
  std::lock_guard<TKvSSHServedLock> L(TunnelStateLock());
  assert(FTunnelStates.empty());
}
