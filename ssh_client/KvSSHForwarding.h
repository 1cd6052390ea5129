#pragma once
// Local port forwarding over one SSH-2 session: the component an application
// uses. The worker, its threads, queues and locks live in ssh_client/
// forwarding/ (one class per file; the lock order is written in
// forwarding/KvSSHForwardingSession.h).
//
// TKvSSHLocalPortForwarding holds the settings of the session and of its
// tunnels, starts a worker thread (TKvSSHForwardingSession) that owns the SSH
// client, and reports what happens through its events.
//
// Event hand-off. With SynchronizeGUI set, every event but OnAccept,
// OnConnectionWork and the intercept hooks runs on the user-interface thread,
// in the order raised, through the component's one hand-off queue
// (TKvHandOffQueue). An event whose handler answers through its arguments
// (the key check, the prompts, the passphrase, the SOCKS events) and OnClose
// wait until the handler has returned; the events that only report (the
// connection events, OnOpen, OnError, OnTunnelOpen and the like) are queued
// without waiting, so that no data waits for a busy user-interface thread: a
// connection has at most one OnConnectionChange pending, which shows the
// connection as it is when it runs, and none after its OnConnectionClose;
// the connection object stays valid until its OnConnectionClose has
// returned. The
// user-interface thread runs the queue from its own loop (the component
// posts a drain through the TKvUIDispatcher given with SetDispatcher) and
// from every wait of the component (Open, Close, RemoveTunnel, a tunnel's
// Close, and a UI-thread wait for the client or tunnel-state lock). Without
// a dispatcher the thread that called Open is the user-interface thread and
// runs the queue only from those waits and from ProcessPendingSync. With
// SynchronizeGUI cleared every event runs on the thread that raises it.
//
// Lifetime. Close returns after OnClose has been delivered; from then on no
// thread raises an event on the component. Connection threads that are still
// writing queued data to their local sockets are reported closed
// (OnConnectionClose) before OnClose and go on silently; the worker object
// goes away after the last of them has ended. A handler of this component
// must not destroy it; a Close called from one of its handlers only asks the
// worker to stop and returns at once.
//
// Settings. The client settings the component forwards are one value
// (TKvSSHClientSettings, from TKvSSHAlgorithmProperties); the worker's
// client takes it in one assignment (ClientSettings). The worker's own
// settings are TKvSSHForwardingWorkerSettings, also taken whole.
//
// Locks of the component: the tunnel-list lock (lock 4 of the worker's
// order), the worker lock and the session-state lock (leaves).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/net/KvPortKnock.h"
#include "platform/net/KvSocket.h"
#include "platform/sync/KvHandOff.h"
#include "platform/ui/KvUIDispatcher.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/forwarding/KvSSHForwardedConnection.h"
#include "ssh_client/forwarding/KvSSHForwardingEvents.h"
#include "ssh_client/forwarding/KvSSHForwardingIntercept.h"
#include "ssh_client/forwarding/KvSSHForwardingSettings.h"
#include "ssh_client/forwarding/KvSSHForwardingTunnel.h"

class TKvGSSBaseMechanism;
class TKvSSHCustomKeyStorage;

class TKvSSHCustomForwarding : public TKvComponent, public TKvSSHAlgorithmProperties {
 public:
  explicit TKvSSHCustomForwarding(TKvComponent* AOwner = nullptr);
  ~TKvSSHCustomForwarding() override;

  // ---- Operations (on the user-interface thread) ----
  void Open();
  void Close();
  void RemoveTunnel(int Index);
  void ClearTunnels();
  // Appends a new tunnel (Enabled, default buffer sizes) and returns it.
  TKvSSHForwardingTunnel* AddTunnel();
  // Runs the hand-off queue (user-interface thread only); returns how many
  // events ran.
  int ProcessPendingSync();

  // Where events for the user-interface thread go (not owned; it must
  // outlive the component). Set while closed.
  void SetDispatcher(TKvUIDispatcher* Dispatcher) { FHandOff->SetDispatcher(Dispatcher); }
  TKvUIDispatcher* Dispatcher() const { return FHandOff->Dispatcher(); }

  bool Active() const;
  // The running worker, or none.
  std::shared_ptr<TKvSSHForwardingSession> Worker() const;

  // ---- Server ----
  const std::string& Address() const { return FWorkerSettings.Address; }
  void SetAddress(const std::string& V) { FWorkerSettings.Address = V; }
  // How the server's name is resolved; the worker's socket gets a copy.
  TKvDNSSettings& DNS() { return FWorkerSettings.DNS; }
  const TKvDNSSettings& DNS() const { return FWorkerSettings.DNS; }
  void SetDNS(const TKvDNSSettings& V) { FWorkerSettings.DNS = V; }
  int Port() const { return FWorkerSettings.Port; }
  void SetPort(int V) { FWorkerSettings.Port = V; }
  bool UseIPv6() const { return FWorkerSettings.UseIPv6; }
  void SetUseIPv6(bool V) { FWorkerSettings.UseIPv6 = V; }

  // ---- The client settings, whole ----
  // What the worker's client takes: the stored value, with the GSS-API
  // target that GSSTargetHostName gives (the server's address when
  // GSSHostName is empty).
  TKvSSHClientSettings ClientSettings() const;

  // ---- Identity ----
  const std::string& Username() const { return FSettings.UserName; }
  void SetUsername(const std::string& V) { FSettings.UserName = V; }
  const std::string& Password() const { return FSettings.Password; }
  void SetPassword(const std::string& V) { FSettings.Password = V; }
  const std::string& ClientHostname() const { return FSettings.ClientHostName; }
  void SetClientHostname(const std::string& V) { FSettings.ClientHostName = V; }
  const std::string& ClientUsername() const { return FSettings.ClientUserName; }
  void SetClientUsername(const std::string& V) { FSettings.ClientUserName = V; }
  const std::string& SoftwareName() const { return FSettings.SoftwareName; }
  void SetSoftwareName(const std::string& V) { FSettings.SoftwareName = V; }
  TSSHVersions Versions() const { return FSettings.Versions; }
  void SetVersions(TSSHVersions V) { FSettings.Versions = V; }

  // ---- Authentication ----
  int AuthenticationTypes() const { return FSettings.AuthenticationTypes; }
  void SetAuthenticationTypes(int V) { FSettings.AuthenticationTypes = V; }
  int AuthAttempts() const { return FSettings.AuthAttempts; }
  void SetAuthAttempts(int V);
  TKvSSHAuthOrder SSHAuthOrder() const { return FSettings.SSHAuthOrder; }
  void SetSSHAuthOrder(TKvSSHAuthOrder V);
  bool RequestPasswordChange() const { return FSettings.RequestPasswordChange; }
  void SetRequestPasswordChange(bool V) { FSettings.RequestPasswordChange = V; }
  TKvSSHCustomKeyStorage* KeyStorage() const { return FSettings.KeyStorage; }
  void SetKeyStorage(TKvSSHCustomKeyStorage* V);
  TKvSSHCustomKeyStorage* TrustedKeys() const { return FSettings.TrustedKeys; }
  void SetTrustedKeys(TKvSSHCustomKeyStorage* V);
  TKvSSHCertAuthMode CertAuthMode() const;
  void SetCertAuthMode(TKvSSHCertAuthMode V);
  // The GSS-API settings reach the running client; read while a session
  // runs they are the client's (the host name then is the target in use).
  TKvGSSBaseMechanism* GSSMechanism() const;
  void SetGSSMechanism(TKvGSSBaseMechanism* V);
  std::string GSSHostName() const;
  void SetGSSHostName(const std::string& V);
  bool GSSDelegateCredentials() const;
  void SetGSSDelegateCredentials(bool V);

  // ---- Algorithms ----
  int CompressionLevel() const { return FSettings.CompressionLevel; }
  void SetCompressionLevel(int V) { FSettings.CompressionLevel = V; }
  bool ForceCompression() const { return FSettings.ForceCompression; }
  void SetForceCompression(bool V) { FSettings.ForceCompression = V; }
  bool AutoAdjustCiphers() const { return FSettings.AutoAdjustCiphers; }
  void SetAutoAdjustCiphers(bool V) { FSettings.AutoAdjustCiphers = V; }
  TKvCryptoProviderManager* CryptoProviderManager() const { return FSettings.CryptoProviderManager; }
  void SetCryptoProviderManager(TKvCryptoProviderManager* V);
  bool ObfuscateHandshake() const { return FSettings.ObfuscateHandshake; }
  void SetObfuscateHandshake(bool V) { FSettings.ObfuscateHandshake = V; }
  const std::string& ObfuscationPassword() const { return FSettings.ObfuscationPassword; }
  void SetObfuscationPassword(const std::string& V) { FSettings.ObfuscationPassword = V; }

  // ---- Timing (ms) ----
  int SocketTimeout() const { return FWorkerSettings.SocketTimeout; }
  // Changes only a value that is not negative.
  void SetSocketTimeout(int V);
  int SessionTimeout() const { return FWorkerSettings.SessionTimeout; }
  void SetSessionTimeout(int V) { FWorkerSettings.SessionTimeout = V; }
  // Without a SessionTimeout, how long the handshake and the authentication
  // may take before the session ends with SSH_ERROR_LOGIN_TIMEOUT.
  int LoginDeadline() const { return FWorkerSettings.LoginDeadlineMs; }
  void SetLoginDeadline(int V) { FWorkerSettings.LoginDeadlineMs = V; }
  int KeepAlivePeriod() const { return FWorkerSettings.KeepAlivePeriod; }
  void SetKeepAlivePeriod(int V) { FWorkerSettings.KeepAlivePeriod = V; }
  int GlobalKeepAlivePeriod() const { return FWorkerSettings.GlobalKeepAlivePeriod; }
  void SetGlobalKeepAlivePeriod(int V) { FWorkerSettings.GlobalKeepAlivePeriod = V; }
  int InactivityPeriod() const { return FWorkerSettings.InactivityPeriod; }
  void SetInactivityPeriod(int V) { FWorkerSettings.InactivityPeriod = V; }

  // ---- Proxy ----
  // The properties of the proxy group (TKvProxySettings), which the worker's
  // socket takes as a whole.
  const TKvProxySettings& Proxy() const { return FWorkerSettings.Proxy; }
  bool UseSocks() const { return Proxy().UseSocks; }
  void SetUseSocks(bool V);
  const std::string& SocksServer() const { return Proxy().SocksServer; }
  void SetSocksServer(const std::string& V) { FWorkerSettings.Proxy.SocksServer = V; }
  int SocksPort() const { return Proxy().SocksPort; }
  void SetSocksPort(int V) { FWorkerSettings.Proxy.SocksPort = V; }
  TKvSocksVersion SocksVersion() const { return Proxy().SocksVersion; }
  void SetSocksVersion(TKvSocksVersion V) { FWorkerSettings.Proxy.SocksVersion = V; }
  TKvSocksAuthentication SocksAuthentication() const { return Proxy().SocksAuthentication; }
  void SetSocksAuthentication(TKvSocksAuthentication V) { FWorkerSettings.Proxy.SocksAuthentication = V; }
  const std::string& SocksUserCode() const { return Proxy().SocksUserCode; }
  void SetSocksUserCode(const std::string& V) { FWorkerSettings.Proxy.SocksUserCode = V; }
  const std::string& SocksPassword() const { return Proxy().SocksPassword; }
  void SetSocksPassword(const std::string& V) { FWorkerSettings.Proxy.SocksPassword = V; }
  bool SocksResolveAddress() const { return Proxy().SocksResolveAddress; }
  void SetSocksResolveAddress(bool V) { FWorkerSettings.Proxy.SocksResolveAddress = V; }
  bool SocksUseIPv6() const { return Proxy().SocksUseIPv6; }
  void SetSocksUseIPv6(bool V) { FWorkerSettings.Proxy.SocksUseIPv6 = V; }
  bool UseWebTunneling() const { return Proxy().UseWebTunneling; }
  void SetUseWebTunneling(bool V);
  const std::string& WebTunnelAddress() const { return Proxy().WebTunnelAddress; }
  void SetWebTunnelAddress(const std::string& V) { FWorkerSettings.Proxy.WebTunnelAddress = V; }
  int WebTunnelPort() const { return Proxy().WebTunnelPort; }
  void SetWebTunnelPort(int V) { FWorkerSettings.Proxy.WebTunnelPort = V; }
  TKvWebTunnelAuthentication WebTunnelAuthentication() const { return Proxy().WebTunnelAuthentication; }
  void SetWebTunnelAuthentication(TKvWebTunnelAuthentication V) { FWorkerSettings.Proxy.WebTunnelAuthentication = V; }
  const std::string& WebTunnelUserId() const { return Proxy().WebTunnelUserId; }
  void SetWebTunnelUserId(const std::string& V) { FWorkerSettings.Proxy.WebTunnelUserId = V; }
  const std::string& WebTunnelPassword() const { return Proxy().WebTunnelPassword; }
  void SetWebTunnelPassword(const std::string& V) { FWorkerSettings.Proxy.WebTunnelPassword = V; }
  std::vector<std::string>& WebTunnelRequestHeaders() { return FWorkerSettings.Proxy.WebTunnelRequestHeaders; }
  const std::vector<std::string>& WebTunnelRequestHeaders() const { return Proxy().WebTunnelRequestHeaders; }
  // Options of every socket the worker opens (Nagle stays off whatever
  // NoDelay says: the traffic is interactive).
  TKvSocketSettings& SocketSettings() { return FWorkerSettings.SocketSettings; }
  const TKvSocketSettings& SocketSettings() const { return FWorkerSettings.SocketSettings; }
  TKvPortKnock* PortKnock() const { return FWorkerSettings.PortKnock; }
  void SetPortKnock(TKvPortKnock* V);
  bool Knocked() const { return FKnocked.load(); }
  void SetKnocked(bool V) { FKnocked.store(V); }

  // ---- Worker and tunnels ----
  bool SynchronizeGUI() const { return FSynchronizeGUI; }
  void SetSynchronizeGUI(bool V) { FSynchronizeGUI = V; }
  // The worker's and the connections' thread priority, taken when the
  // threads start (see KvSSHApplyThreadPriority).
  TKvSSHForwardingPriority Priority() const { return FWorkerSettings.Priority; }
  void SetPriority(TKvSSHForwardingPriority V) { FWorkerSettings.Priority = V; }
  // Inert: the worker's threads wait on their sockets and events when idle,
  // so there is no idle pacing to adjust; kept for the settings that store it.
  bool AutoAdjustPriority() const { return FWorkerSettings.AutoAdjustPriority; }
  void SetAutoAdjustPriority(bool V) { FWorkerSettings.AutoAdjustPriority = V; }
  bool CloseIfNoActiveTunnels() const { return FCloseIfNoActiveTunnels; }
  void SetCloseIfNoActiveTunnels(bool V) { FCloseIfNoActiveTunnels = V; }
  bool FlushCachedDataOnClose() const { return FFlushCachedDataOnClose; }
  void SetFlushCachedDataOnClose(bool V) { FFlushCachedDataOnClose = V; }
  bool EstablishShellChannel() const { return FWorkerSettings.EstablishShellChannel; }
  void SetEstablishShellChannel(bool V) { FWorkerSettings.EstablishShellChannel = V; }
  int IncomingSpeedLimit() const { return FIncomingSpeedLimit; }
  void SetIncomingSpeedLimit(int V);
  int OutgoingSpeedLimit() const { return FOutgoingSpeedLimit; }
  void SetOutgoingSpeedLimit(int V);
  bool UseUTF8() const { return FSettings.UseUTF8; }
  void SetUseUTF8(bool V) { FSettings.UseUTF8 = V; }
  TKvSSHForwardingIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TKvSSHForwardingIntercept* V);

  // ---- Channel sizes (read back from the running client) ----
  int DefaultWindowSize() const;
  void SetDefaultWindowSize(int V);
  int MinWindowSize() const;
  void SetMinWindowSize(int V);
  int MaxSSHPacketSize() const;
  void SetMaxSSHPacketSize(int V);

  // ---- Tunnel 0 (created by the first read or write) ----
  const std::string& ForwardedHost() { return Tunnel0().ForwardedHost; }
  void SetForwardedHost(const std::string& V) { Tunnel0().ForwardedHost = V; }
  int ForwardedPort() { return Tunnel0().ForwardedPort; }
  void SetForwardedPort(int V) { Tunnel0().ForwardedPort = V; }
  const std::string& DestHost() { return Tunnel0().DestHost; }
  void SetDestHost(const std::string& V) { Tunnel0().DestHost = V; }
  int DestPort() { return Tunnel0().DestPort; }
  void SetDestPort(int V) { Tunnel0().DestPort = V; }
  int SocketReadBufSize() { return Tunnel0().SocketReadBufSize; }
  void SetSocketReadBufSize(int V) { Tunnel0().SocketReadBufSize = V; }
  int SocketWriteBufSize() { return Tunnel0().SocketWriteBufSize; }
  void SetSocketWriteBufSize(int V) { Tunnel0().SocketWriteBufSize = V; }
  int MaxCacheSize() { return Tunnel0().MaxCacheSize; }
  void SetMaxCacheSize(int V) { Tunnel0().MaxCacheSize = V; }

  // ---- Tunnel list ----
  TKvSSHForwardingTunnel* Tunnels(int Index) const;
  int TunnelCount() const;
  // Guards the list against a worker that reads it.
  std::recursive_mutex& TunnelListLock() const { return FTunnelListLock; }

  // ---- Algorithm switches: TKvSSHAlgorithmProperties ----
  // Priority of an authentication method bit (1, 2, 4, 8, 16; others 0).
  // Always 0: nothing sets them.
  int AuthTypePriority(int AuthType) const { return FSettings.AuthTypePriority(AuthType); }

  // ---- Session state (written by the worker) ----
  // The server's host key: cleared by Open, a copy of the server's key once
  // the handshake has ended. Read it in an event or while no worker runs.
  TKvSSHKey* ServerKey() const { return FServerKey.get(); }
  std::string ServerSoftwareName() const;
  TKvSSHNegotiatedAlgorithms NegotiatedAlgorithms() const;

  // ---- Events ----
  TKvSSHForwardingKeyboardEvent OnAuthenticationKeyboard;
  TKvSSHForwardingIntEvent OnAuthenticationFailed;
  TKvSSHForwardingNotifyEvent OnAuthenticationSuccess;
  TKvSSHForwardingIntEvent OnAuthenticationStart;
  TKvSSHForwardingAuthAttemptEvent OnAuthenticationAttempt;
  TKvSSHForwardingBannerEvent OnBanner;
  TKvSSHForwardingIntEvent OnError;
  TKvSSHForwardingKeyValidateEvent OnKeyValidate;
  TKvSSHForwardingDebugDataEvent OnDebugData;
  TKvSSHForwardingPrivateKeyNeededEvent OnPrivateKeyNeeded;
  TKvSSHForwardingNotifyEvent OnCiphersNegotiated;
  TKvSSHForwardingNotifyEvent OnOpen;
  TKvSSHForwardingNotifyEvent OnClose;
  TKvSSHForwardingConnectionEvent OnConnectionOpen;
  TKvSSHForwardingConnectionEvent OnConnectionClose;
  TKvSSHForwardingConnectionEvent OnConnectionChange;
  TKvSSHForwardingConnectionErrorEvent OnConnectionError;
  TKvSSHForwardingConnectionWorkEvent OnConnectionWork;
  TKvSSHForwardingTunnelEvent OnTunnelOpen;
  TKvSSHForwardingTunnelEvent OnTunnelClose;
  TKvSSHForwardingPasswordChangeEvent OnPasswordChangeRequest;
  TKvSSHForwardingBeforeConnectingEvent OnBeforeConnecting;
  TKvSSHForwardingKexInitEvent OnKexInitReceived;
  // A DNS security error while connecting (an EKvDNSSECError code);
  // OnClose follows.
  TKvSSHForwardingIntEvent OnDNSError;
  TKvSSHForwardingDNSKeyNeededEvent OnDNSKeyNeeded;
  TKvSSHForwardingDNSKeyValidateEvent OnDNSKeyValidate;
  TKvSSHForwardingDNSResolveEvent OnDNSResolve;

 protected:
  friend class TKvSSHForwardingSession;
  friend class TKvSSHForwardingTunnel;
  friend class TKvSSHLocalPortForwarding;

  // Returns the new worker, suspended, with its copy of the settings; the
  // base has none.
  virtual std::shared_ptr<TKvSSHForwardingSession> CreateSession() { return nullptr; }
  virtual void InitSpecificDefaults() {}
  void Notification(TKvComponent* AComponent, TOperation Operation) override;

  TKvSSHForwardingTunnel& Tunnel0();
  const std::shared_ptr<TKvHandOffQueue>& HandOff() const { return FHandOff; }

 private:
  // Worker side.
  void DropSession(TKvSSHForwardingSession* Session);
  void SetServerSoftwareName(const std::string& V);
  void SetServerKeyFrom(const TKvSSHKey& Key);
  void SetNegotiatedAlgorithms(const TKvSSHNegotiatedAlgorithms& V);
  // Runs Fn on the running client (under the client lock), when a worker runs.
  void ReachClient(const std::function<void(TKvSSHClient&)>& Fn) const;
  // The stored value of a setting the client may change for its server;
  // read while a session runs, the client's value replaces it first.
  template <class T>
  T ReadBack(T TKvSSHClientSettings::*Field) const;
  bool StillLinked(const TKvComponent* C) const override;

  std::shared_ptr<TKvHandOffQueue> FHandOff;
  mutable std::mutex FWorkerLock;
  std::shared_ptr<TKvSSHForwardingSession> FWorker;

  // What the worker copies at its creation, in one assignment; the client
  // settings are FSettings.
  TKvSSHForwardingWorkerSettings FWorkerSettings;
  TKvComponent* FCryptoProviderComponent = nullptr;  // the manager as a component, when it is one
  std::atomic<bool> FKnocked{false};
  bool FSynchronizeGUI = true;
  // The worker's, read while it runs: the client itself never ends the
  // connection with its last channel.
  bool FCloseIfNoActiveTunnels = true;
  bool FFlushCachedDataOnClose = true;
  int FIncomingSpeedLimit = 0, FOutgoingSpeedLimit = 0;
  TKvSSHForwardingIntercept* FIntercept = nullptr;

  mutable std::recursive_mutex FTunnelListLock;
  std::vector<std::unique_ptr<TKvSSHForwardingTunnel>> FTunnels;

  // Written by the worker, read by the application.
  mutable std::mutex FStateLock;
  std::unique_ptr<TKvSSHKey> FServerKey;
  std::string FServerSoftwareName;
  TKvSSHNegotiatedAlgorithms FNegotiated;
};

class TKvSSHLocalPortForwarding : public TKvSSHCustomForwarding {
 public:
  explicit TKvSSHLocalPortForwarding(TKvComponent* AOwner = nullptr);

  // Tunnel 0.
  bool ForwardedUseIPv6() { return Tunnel0().ForwardedUseIPv6; }
  void SetForwardedUseIPv6(bool V) { Tunnel0().ForwardedUseIPv6 = V; }
  bool UseDynamicForwarding() { return Tunnel0().UseDynamicForwarding; }
  void SetUseDynamicForwarding(bool V) { Tunnel0().UseDynamicForwarding = V; }
  bool ResolveDynamicForwardingAddresses() { return Tunnel0().ResolveDynamicForwardingAddresses; }
  void SetResolveDynamicForwardingAddresses(bool V) { Tunnel0().ResolveDynamicForwardingAddresses = V; }
  bool ReportRealClientLocationToServer() const { return FWorkerSettings.ReportRealClientLocationToServer; }
  void SetReportRealClientLocationToServer(bool V) { FWorkerSettings.ReportRealClientLocationToServer = V; }

  // Runs on the listening thread itself.
  TKvSSHForwardingAcceptEvent OnAccept;
  TKvSSHForwardingSocksAuthMethodEvent OnConnectionSocksAuthMethodChoose;
  TKvSSHForwardingSocksAuthPasswordEvent OnConnectionSocksAuthPassword;
  TKvSSHForwardingSocksConnectEvent OnConnectionSocksConnect;

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override;
  void InitSpecificDefaults() override { FWorkerSettings.ReportRealClientLocationToServer = false; }
};
