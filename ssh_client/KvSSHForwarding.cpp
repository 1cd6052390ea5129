// The forwarding component: settings, tunnel list, Open and Close.
#include "ssh_client/KvSSHForwarding.h"

#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/forwarding/KvSSHForwardingSession.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"

#include <algorithm>

// The hand-off queue and the server key object are created once and live as long as the component.
// The qualified call runs this class's InitSpecificDefaults without virtual dispatch, and a
// derived constructor then runs its own.
TKvSSHCustomForwarding::TKvSSHCustomForwarding(TKvComponent* AOwner)
    : TKvComponent(AOwner),
      FHandOff(std::make_shared<TKvHandOffQueue>()),
      FServerKey(std::make_unique<TKvSSHKey>()) {
  // The component's own defaults where they differ from the client's. The
  // algorithm switches keep theirs, every priority 0: the tables' order.
  FSettings.SoftwareName = "Kovra.9";
  FSettings.CompressionLevel = 0;
  FSettings.AutoAdjustCiphers = false;
  FSettings.UseUTF8 = false;
  TKvSSHCustomForwarding::InitSpecificDefaults();
}

// Close goes first so the worker is terminated and awaited. Detach then stops further deliveries,
// and only after that are the tunnels destroyed.
TKvSSHCustomForwarding::~TKvSSHCustomForwarding() {
  Close();
  // Nothing reaches this component from now on, not even a late thread.
  FHandOff->Detach();
  std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
  FTunnels.clear();
}

// ---- Open and Close ----

void TKvSSHCustomForwarding::Open() {
  // A worker that ended on its own may still wait to hand over its last
  // events; they run before the check.
  ProcessPendingSync();
  // Active is true while a worker is registered, so a second Open on a running session throws.
  if (Active()) throw EKvSSHForwardingError(SSHForwardingText::AlreadyConnected);
  // Without a validation handler or a trusted key storage, nothing could accept the server's key.
  if (!OnKeyValidate && !FSettings.TrustedKeys) throw EKvSSHForwardingError(SSHForwardingText::KeyValidationHandlerMissing);
  // The first Open on a queue without a dispatcher records the calling thread as the one events
  // are delivered to.
  if (!FHandOff->Dispatcher()) FHandOff->SetUIThread(std::this_thread::get_id());
  {
    // This is the same lock SetServerKeyFrom takes. The key is cleared in place, never replaced.
    std::lock_guard<std::mutex> L(FStateLock);
    FServerKey->Clear();
  }
  FKnocked = false;
  // CreateSession is virtual. A null result leaves the component inactive, and Open returns
  // without an error.
  std::shared_ptr<TKvSSHForwardingSession> worker = CreateSession();
  if (!worker) return;
  // AfterCreate runs before the worker is registered and before it starts.
  worker->AfterCreate();
  {
    // The worker is registered under FWorkerLock before Resume, so Active, Worker and ReachClient
    // see it once the worker runs.
    std::lock_guard<std::mutex> L(FWorkerLock);
    FWorker = worker;
  }
  worker->Resume();
  // Events the starting worker has already queued run before Open returns.
  ProcessPendingSync();
}

// The flags are set before Terminate so the ending worker sees them. Close without a worker still
// waits and drains below.
void TKvSSHCustomForwarding::Close() {
  if (std::shared_ptr<TKvSSHForwardingSession> worker = Worker()) {
    worker->FlushOnClose = FFlushCachedDataOnClose;
    worker->ClosedByUser = true;
    worker->GracefulClose = true;
    worker->Terminate();
  }
  // From inside one of our handlers the raiser waits for us: waiting for the
  // worker here could never end.
  if (FHandOff->InHandler()) return;
  // The wait covers every live worker, not only the current one. The drain afterwards lets their
  // last events run before Close returns.
  FHandOff->WaitForWorkers(FHandOff->LiveWorkers());
  ProcessPendingSync();
}

// Returns the count Drain reports.
int TKvSSHCustomForwarding::ProcessPendingSync() { return FHandOff->Drain(); }

bool TKvSSHCustomForwarding::Active() const {
  std::lock_guard<std::mutex> L(FWorkerLock);
  return FWorker != nullptr;
}

std::shared_ptr<TKvSSHForwardingSession> TKvSSHCustomForwarding::Worker() const {
  std::lock_guard<std::mutex> L(FWorkerLock);
  return FWorker;
}

// Only the current worker is unregistered, so an older session ending late cannot drop one started
// by a later Open.
void TKvSSHCustomForwarding::DropSession(TKvSSHForwardingSession* Session) {
  std::lock_guard<std::mutex> L(FWorkerLock);
  if (FWorker.get() == Session) FWorker.reset();
}

// Fn runs only while a worker exists. Otherwise the setters below only store their value, for the
// next Open.
void TKvSSHCustomForwarding::ReachClient(const std::function<void(TKvSSHClient&)>& Fn) const {
  if (std::shared_ptr<TKvSSHForwardingSession> worker = Worker()) worker->WithClient(Fn);
}

// ---- Tunnels ----

TKvSSHForwardingTunnel& TKvSSHCustomForwarding::Tunnel0() {
  std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
  // The first tunnel is created on first use, so Tunnel0 never fails.
  if (FTunnels.empty()) FTunnels.push_back(std::make_unique<TKvSSHForwardingTunnel>(this));
  return *FTunnels.front();
}

TKvSSHForwardingTunnel* TKvSSHCustomForwarding::AddTunnel() {
  std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
  FTunnels.push_back(std::make_unique<TKvSSHForwardingTunnel>(this));
  return FTunnels.back().get();
}

TKvSSHForwardingTunnel* TKvSSHCustomForwarding::Tunnels(int Index) const {
  std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
  // An index out of range gives nullptr instead of throwing.
  if (Index < 0 || size_t(Index) >= FTunnels.size()) return nullptr;
  return FTunnels[size_t(Index)].get();
}

int TKvSSHCustomForwarding::TunnelCount() const {
  std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
  return int(FTunnels.size());
}

void TKvSSHCustomForwarding::RemoveTunnel(int Index) {
  // The order matters. The tunnel is closed on the running worker, then taken out of the list
  // while still owned, then forgotten by the worker, and only then destroyed. This keeps the
  // worker's pointer valid until ForgetTunnel has run.
  TKvSSHForwardingTunnel* tunnel = Tunnels(Index);
  if (!tunnel) throw std::out_of_range("RemoveTunnel: no tunnel " + std::to_string(Index));
  std::shared_ptr<TKvSSHForwardingSession> worker = Worker();
  // CloseTunnel is asked only of a running worker and an active tunnel.
  if (worker && tunnel->Active()) worker->CloseTunnel(tunnel);
  std::unique_ptr<TKvSSHForwardingTunnel> owned;
  {
    std::lock_guard<std::recursive_mutex> L(FTunnelListLock);
    auto it = std::find_if(FTunnels.begin(), FTunnels.end(),
                           [&](const std::unique_ptr<TKvSSHForwardingTunnel>& t) { return t.get() == tunnel; });
    if (it != FTunnels.end()) {
      owned = std::move(*it);
      FTunnels.erase(it);
    }
  }
  // A state that did not listen still points at the tunnel.
  if (worker) worker->ForgetTunnel(tunnel);
  // Destruction waits until the worker has dropped its pointer, and the drain then runs any events
  // this caused.
  owned.reset();
  ProcessPendingSync();
}

// Removing index 0 until the list is empty goes through the full RemoveTunnel steps for each
// tunnel.
void TKvSSHCustomForwarding::ClearTunnels() {
  while (TunnelCount() > 0) RemoveTunnel(0);
}

// ---- The client settings ----

TKvSSHClientSettings TKvSSHCustomForwarding::ClientSettings() const {
  // The copy handed to a new client carries the GSS-API target already resolved against the
  // address.
  TKvSSHClientSettings s = FSettings;
  s.GSSHostName = GSSTargetHostName(FSettings.GSSHostName, Address());
  return s;
}

// With a running worker, this copies the client's live value into the stored settings before
// returning it. Without one, it returns the stored value unchanged.
template <class T>
T TKvSSHCustomForwarding::ReadBack(T TKvSSHClientSettings::*Field) const {
  // Reading refreshes the stored value: the component is never const, only
  // this getter is.
  TKvSSHClientSettings& stored = const_cast<TKvSSHClientSettings&>(FSettings);
  ReachClient([&](TKvSSHClient& c) { stored.*Field = c.Settings().*Field; });
  return FSettings.*Field;
}

// ---- Settings that reach the running client ----

void TKvSSHCustomForwarding::SetAuthAttempts(int V) {
  // The value is stored first so a later session starts with it, and is then passed to the running
  // client, if any.
  FSettings.AuthAttempts = V;
  ReachClient([&](TKvSSHClient& c) { c.SetAuthAttempts(V); });
}

void TKvSSHCustomForwarding::SetSSHAuthOrder(TKvSSHAuthOrder V) {
  FSettings.SSHAuthOrder = V;
  ReachClient([&](TKvSSHClient& c) { c.SetSSHAuthOrder(V); });
}

TKvSSHCertAuthMode TKvSSHCustomForwarding::CertAuthMode() const {
  return ReadBack(&TKvSSHClientSettings::CertAuthMode);
}

void TKvSSHCustomForwarding::SetCertAuthMode(TKvSSHCertAuthMode V) {
  FSettings.CertAuthMode = V;
  ReachClient([&](TKvSSHClient& c) { c.SetCertAuthMode(V); });
}

int TKvSSHCustomForwarding::DefaultWindowSize() const { return ReadBack(&TKvSSHClientSettings::DefaultWindowSize); }

void TKvSSHCustomForwarding::SetDefaultWindowSize(int V) {
  FSettings.DefaultWindowSize = V;
  ReachClient([&](TKvSSHClient& c) { c.SetDefaultWindowSize(V); });
}

int TKvSSHCustomForwarding::MinWindowSize() const { return ReadBack(&TKvSSHClientSettings::MinWindowSize); }

void TKvSSHCustomForwarding::SetMinWindowSize(int V) {
  FSettings.MinWindowSize = V;
  ReachClient([&](TKvSSHClient& c) { c.SetMinWindowSize(V); });
}

int TKvSSHCustomForwarding::MaxSSHPacketSize() const { return ReadBack(&TKvSSHClientSettings::MaxSSHPacketSize); }

void TKvSSHCustomForwarding::SetMaxSSHPacketSize(int V) {
  FSettings.MaxSSHPacketSize = V;
  ReachClient([&](TKvSSHClient& c) { c.SetMaxSSHPacketSize(V); });
}

// Unlike ReadBack, this takes the client's value without refreshing the stored one.
TKvGSSBaseMechanism* TKvSSHCustomForwarding::GSSMechanism() const {
  TKvGSSBaseMechanism* v = FSettings.GSSMechanism;
  ReachClient([&](TKvSSHClient& c) { v = c.GSSMechanism(); });
  return v;
}

void TKvSSHCustomForwarding::SetGSSMechanism(TKvGSSBaseMechanism* V) {
  FSettings.GSSMechanism = V;
  ReachClient([&](TKvSSHClient& c) { c.SetGSSMechanism(V); });
}

std::string TKvSSHCustomForwarding::GSSHostName() const {
  std::string v = FSettings.GSSHostName;
  ReachClient([&](TKvSSHClient& c) { v = c.GSSHostName(); });
  return v;
}

void TKvSSHCustomForwarding::SetGSSHostName(const std::string& V) {
  FSettings.GSSHostName = V;
  // Without a name the target is the server, as at the session's start.
  ReachClient([&](TKvSSHClient& c) { c.SetGSSHostName(GSSTargetHostName(V, Address())); });
}

bool TKvSSHCustomForwarding::GSSDelegateCredentials() const {
  bool v = FSettings.GSSDelegateCredentials;
  ReachClient([&](TKvSSHClient& c) { v = c.GSSDelegateCredentials(); });
  return v;
}

void TKvSSHCustomForwarding::SetGSSDelegateCredentials(bool V) {
  FSettings.GSSDelegateCredentials = V;
  ReachClient([&](TKvSSHClient& c) { c.SetGSSDelegateCredentials(V); });
}

void TKvSSHCustomForwarding::SetIncomingSpeedLimit(int V) {
  FIncomingSpeedLimit = V;
  // Both limits go to the worker together, whichever one changed.
  if (auto worker = Worker()) worker->SetSpeedLimits(FIncomingSpeedLimit, FOutgoingSpeedLimit);
}

void TKvSSHCustomForwarding::SetOutgoingSpeedLimit(int V) {
  FOutgoingSpeedLimit = V;
  if (auto worker = Worker()) worker->SetSpeedLimits(FIncomingSpeedLimit, FOutgoingSpeedLimit);
}

// ---- Coupled settings ----

void TKvSSHCustomForwarding::SetSocketTimeout(int V) {
  // A negative stored timeout never changes. For example, with -1 stored, setting 30 leaves -1. A
  // non-negative stored value takes any different new one.
  if (V != FWorkerSettings.SocketTimeout && FWorkerSettings.SocketTimeout >= 0) FWorkerSettings.SocketTimeout = V;
}

// SOCKS and web tunneling exclude each other. Turning one on turns the other off, while turning
// one off leaves the other as it was.
void TKvSSHCustomForwarding::SetUseSocks(bool V) {
  FWorkerSettings.Proxy.UseSocks = V;
  if (V) FWorkerSettings.Proxy.UseWebTunneling = false;
}

void TKvSSHCustomForwarding::SetUseWebTunneling(bool V) {
  FWorkerSettings.Proxy.UseWebTunneling = V;
  if (V) FWorkerSettings.Proxy.UseSocks = false;
}

// ---- Linked components ----

bool TKvSSHCustomForwarding::StillLinked(const TKvComponent* C) const {
  // True when C is any of the five linked components.
  return C == FSettings.KeyStorage || C == FSettings.TrustedKeys || C == FCryptoProviderComponent ||
         C == FWorkerSettings.PortKnock || C == FIntercept;
}

void TKvSSHCustomForwarding::SetKeyStorage(TKvSSHCustomKeyStorage* V) { SetLink(FSettings.KeyStorage, V); }

// Unlike SetKeyStorage, the new trusted storage also reaches the running client.
void TKvSSHCustomForwarding::SetTrustedKeys(TKvSSHCustomKeyStorage* V) {
  SetLink(FSettings.TrustedKeys, V);
  ReachClient([&](TKvSSHClient& c) { c.SetTrustedKeys(V); });
}

void TKvSSHCustomForwarding::SetCryptoProviderManager(TKvCryptoProviderManager* V) {
  // On a change, the new manager is registered for removal notice when it is a component, and the
  // old link is released. A manager that is not a component leaves FCryptoProviderComponent null.
  if (V != FSettings.CryptoProviderManager) {
    TKvComponent* old = FCryptoProviderComponent;
    FSettings.CryptoProviderManager = V;
    FCryptoProviderComponent = dynamic_cast<TKvComponent*>(V);
    if (FCryptoProviderComponent) FreeNotification(FCryptoProviderComponent);
    ReleaseLink(old);
  }
  // The manager is passed to the running client even when unchanged.
  ReachClient([&](TKvSSHClient& c) { c.SetCryptoProviderManager(V); });
}

void TKvSSHCustomForwarding::SetPortKnock(TKvPortKnock* V) { SetLink(FWorkerSettings.PortKnock, V); }

void TKvSSHCustomForwarding::SetIntercept(TKvSSHForwardingIntercept* V) { SetLink(FIntercept, V); }

void TKvSSHCustomForwarding::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvComponent::Notification(AComponent, Operation);
  // Only a removal is handled. Each link is checked in turn, since one component may fill several.
  if (Operation != TOperation::opRemove || !AComponent) return;
  if (AComponent == FSettings.KeyStorage) FSettings.KeyStorage = nullptr;
  if (AComponent == FIntercept) FIntercept = nullptr;
  if (AComponent == FSettings.TrustedKeys) FSettings.TrustedKeys = nullptr;
  if (AComponent == FCryptoProviderComponent) {
    FSettings.CryptoProviderManager = nullptr;
    FCryptoProviderComponent = nullptr;
  }
  if (AComponent == FWorkerSettings.PortKnock) FWorkerSettings.PortKnock = nullptr;
}

// ---- Session state ----

std::string TKvSSHCustomForwarding::ServerSoftwareName() const {
  std::lock_guard<std::mutex> L(FStateLock);
  return FServerSoftwareName;
}

void TKvSSHCustomForwarding::SetServerSoftwareName(const std::string& V) {
  std::lock_guard<std::mutex> L(FStateLock);
  FServerSoftwareName = V;
}

void TKvSSHCustomForwarding::SetServerKeyFrom(const TKvSSHKey& Key) {
  std::lock_guard<std::mutex> L(FStateLock);
  // Into the same object: a ServerKey pointer the application holds stays valid.
  Key.CopyTo(*FServerKey);
}

TKvSSHNegotiatedAlgorithms TKvSSHCustomForwarding::NegotiatedAlgorithms() const {
  // Returns a copy taken under the state lock.
  std::lock_guard<std::mutex> L(FStateLock);
  return FNegotiated;
}

void TKvSSHCustomForwarding::SetNegotiatedAlgorithms(const TKvSSHNegotiatedAlgorithms& V) {
  std::lock_guard<std::mutex> L(FStateLock);
  FNegotiated = V;
}

// ---- Local port forwarding ----

TKvSSHLocalPortForwarding::TKvSSHLocalPortForwarding(TKvComponent* AOwner) : TKvSSHCustomForwarding(AOwner) {
  // Runs this class's defaults after the base constructor has run its own.
  InitSpecificDefaults();
}

std::shared_ptr<TKvSSHForwardingSession> TKvSSHLocalPortForwarding::CreateSession() {
  // The session is bound to this component.
  return std::make_shared<TKvSSHLocalPortForwardingSession>(this);
}
