#pragma once
// Local port forwarding over one SSH-2 session.
//
// TKvSSHLocalPortForwarding holds the settings of the session and of its
// tunnels, starts a worker thread (TKvSSHForwardingSession) that owns the SSH
// client, and reports what happens through its events.
//
// Event hand-off. With SynchronizeGUI set, every event but OnAccept,
// OnConnectionWork and the intercept hooks runs on the user-interface thread:
// the raising thread puts the call into the component's one FIFO
// (TKvSSHForwardingHandOff) and waits until the handler has returned. The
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
// Locks of one worker, in the order they may be taken (a thread that holds
// one takes only those after it):
//   1. tunnel-state lock (TunnelStateLock)
//   2. client lock (ClientLock)
//   3. connection-list lock (ConnectionListLock)
//   4. leaf locks, which are never held while another lock is taken: the
//      component's tunnel-list lock, a tunnel's and a tunnel state's own
//      lock, a connection's state lock and socket-queue lock, the worker's
//      deferred-event lock, the hand-off queue's mutex.
// No lock is held while a thread waits for the user-interface thread or for
// another thread: an event raised while the thread holds the client or the
// tunnel-state lock is queued and handed over by the worker thread once it
// holds none (one that needs an answer, raised inside the protocol, lets
// the client lock go for the hand-off); connection events are counted in
// flight instead of being raised under a lock. The client and tunnel-state
// locks are re-entrant and, taken on the user-interface thread, serve the
// hand-off queue while they wait.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/ui/KvUIDispatcher.h"
#include "ssh_client/KvSSHClient.h"

#include "platform/net/KvPortKnock.h"
#include "platform/net/KvSocket.h"

class TKvSSHCustomForwarding;
class TKvSSHLocalPortForwarding;
class TKvSSHForwardingTunnel;
class TKvSSHForwardingSession;
class TKvSSHForwardedConnection;
class TKvSSHForwardingIntercept;
class TKvSSHTunnelState;
class TKvGSSBaseMechanism;            // GSS-API mechanism (GSS-API code)
class TKvLocalPortForwardSSHTunnel;   // tunnel code
class TKvShellSSHTunnel;
class TKvSSHTunnelList;
class TKvCustomSSHTunnel;
class TKvSSHLPFListeningThread;
class TKvSSHLocalPortForwardingSession;

// ---------------------------------------------------------------------------
// Errors

// Raised only on misuse by the application, and inside the worker (where it
// never escapes).
class EKvSSHForwardingError : public std::runtime_error {
 public:
  explicit EKvSSHForwardingError(const std::string& Message) : std::runtime_error(Message) {}
};

namespace SSHForwardingText {
inline constexpr const char* AlreadyConnected = "Component is already connected";
inline constexpr const char* KeyValidationHandlerMissing =
    "Key validation handler is not assigned. Please handle the OnKeyValidate event and implement proper "
    "certificate key code there.";
inline constexpr const char* ConnectionNotFound = "SSH connection not found";
inline constexpr const char* ConnectionError = "SSH connection error (%d)";
inline constexpr const char* ConnectionFailed = "SSH connection failed";
inline constexpr const char* ListenError = "Listen error";
inline constexpr const char* BindFailed = "Failed to bind server socket";
}  // namespace SSHForwardingText

// The exceptions that a worker thread or the hand-off does not swallow:
// out of memory and calls of operations no class implements. Everything
// else is dropped where a worker body or a handler lets it escape.
bool KvSSHIsFatalException(std::exception_ptr E);

// ---------------------------------------------------------------------------
// Settings kinds

enum TKvSSHForwardingPriority { sfpLow, sfpNormal, sfpHigh };

// Channel states of a forwarded connection (socket and channel alike).
enum : uint8_t {
  SSH_FWD_STATE_OPENING = 0,
  SSH_FWD_STATE_OPEN = 1,
  SSH_FWD_STATE_CLOSING = 2,
  SSH_FWD_STATE_CLOSED = 3,
};

// Negotiated protocol version and algorithms of the running session, as
// indexes into the tables of KvSSHConstants (-1 until known).
struct TKvSSHNegotiatedAlgorithms {
  int Version = -1;  // a TSSHVersion
  int Kex = -1;
  int HostKey = -1;
  int CipherCS = -1, CipherSC = -1;
  int MacCS = -1, MacSC = -1;
  int CompressionCS = -1, CompressionSC = -1;
};

// ---------------------------------------------------------------------------
// Event types. The Sender is the component, except for OnConnectionError and
// OnConnectionWork, whose Sender is the worker.

using TKvSSHForwardingNotifyEvent = std::function<void(TKvSSHCustomForwarding* Sender)>;
using TKvSSHForwardingIntEvent = std::function<void(TKvSSHCustomForwarding* Sender, int Value)>;
using TKvSSHForwardingAuthAttemptEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, int AuthType, TKvSSHKey* AuthParam)>;
using TKvSSHForwardingKeyboardEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const std::vector<std::string>& Prompts,
                       const std::vector<bool>& Echo, std::vector<std::string>& Responses)>;
using TKvSSHForwardingKeyValidateEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const TKvSSHKey& ServerKey, bool& Validate)>;
using TKvSSHForwardingPrivateKeyNeededEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHKey& Key, bool& Skip)>;
using TKvSSHForwardingPasswordChangeEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Prompt, std::string& NewPassword, bool& Cancel)>;
using TKvSSHForwardingBannerEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const ByteArray& Text, const ByteArray& Language)>;
using TKvSSHForwardingDebugDataEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const uint8_t* Buffer, int Size)>;
using TKvSSHForwardingKexInitEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const std::vector<std::string>& KexLines)>;
using TKvSSHForwardingBeforeConnectingEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHClient* Client, TKvSocket* Socket)>;
// The socket's DNS events (KvSocket.h), with the component as Sender.
using TKvSSHForwardingDNSKeyNeededEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Name, std::vector<std::string>& TrustAnchors)>;
using TKvSSHForwardingDNSKeyValidateEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const TKvDNSKey& Key, bool& Accept)>;
using TKvSSHForwardingDNSResolveEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Name, bool Secure, std::vector<std::string>& Addresses)>;
using TKvSSHForwardingTunnelEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardingTunnel* Tunnel)>;
using TKvSSHForwardingConnectionEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn)>;
using TKvSSHForwardingConnectionWorkEvent =
    std::function<void(TKvSSHForwardingSession* Sender, TKvSSHForwardedConnection* Conn)>;
using TKvSSHForwardingConnectionErrorEvent =
    std::function<void(TKvSSHForwardingSession* Sender, TKvSSHForwardedConnection* Conn, int ErrorCode)>;
using TKvSSHForwardingAcceptEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSocket* Socket, bool& Reject)>;
// SOCKS kinds are the SOCKS server's method numbers (0 none, 2 user name and
// password); AuthMethods is a bit per method number.
using TKvSSHForwardingSocksAuthMethodEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, int AuthMethods, int& AuthMethod, bool& Cancel)>;
using TKvSSHForwardingSocksAuthPasswordEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, const std::string& Username,
                       const std::string& Password, bool& Accept)>;
using TKvSSHForwardingSocksConnectEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, const std::string& DestHost,
                       int DestPort, bool& Allow)>;

// ---------------------------------------------------------------------------
// The hand-off queue: one per component, shared with its workers so that a
// late thread never reaches a destroyed component.

class TKvSSHForwardingHandOff : public std::enable_shared_from_this<TKvSSHForwardingHandOff> {
 public:
  TKvSSHForwardingHandOff() = default;
  TKvSSHForwardingHandOff(const TKvSSHForwardingHandOff&) = delete;
  TKvSSHForwardingHandOff& operator=(const TKvSSHForwardingHandOff&) = delete;

  // The dispatcher must outlive the component. Without one, the thread
  // given to SetUIThread is the user-interface thread.
  void SetDispatcher(TKvUIDispatcher* Dispatcher);
  TKvUIDispatcher* Dispatcher() const;
  void SetUIThread(std::thread::id Id);
  bool IsUIThread() const;

  // Raising side: runs Fn on the user-interface thread and returns once it
  // has run (at once when called there). False when the call was dropped
  // because the queue was detached; Fn has then not run.
  bool Call(const std::function<void()>& Fn);
  // Runs Fn here and now, marked as a handler of this queue (SynchronizeGUI
  // cleared).
  void CallDirect(const std::function<void()>& Fn);

  // User-interface side: runs every queued call; returns how many ran. Does
  // nothing on another thread.
  int Drain();
  // Waits until Done() holds, running queued calls meanwhile when called on
  // the user-interface thread. Done is evaluated under the queue's mutex:
  // it may take only locks that come after the queue (a served lock's try).
  // TimeoutMs < 0: no bound. Returns Done().
  bool WaitServing(const std::function<bool()>& Done, int TimeoutMs = -1);
  // Makes a waiter test its condition again.
  void Wake();
  // Queued calls are dropped (their raisers released) and later calls are
  // refused.
  void Detach();
  bool Detached() const;
  // True while the calling thread is inside a handler run by this queue.
  bool InHandler() const;

  // Sessions whose thread body has not ended yet.
  uint64_t SessionStarted();
  void SessionEnded(uint64_t Id);
  std::vector<uint64_t> LiveSessions() const;
  // Waits, serving as WaitServing does, until none of Ids is live.
  void WaitForSessions(const std::vector<uint64_t>& Ids);

 private:
  struct TItem {
    const std::function<void()>* Fn;
    bool Done = false;
    bool Dropped = false;
  };
  void RunItem(TItem* It, std::unique_lock<std::mutex>& L);
  bool IsUIThreadLocked() const;
  void PostDrain();

  mutable std::mutex FMutex;
  std::condition_variable FWorkCond;  // the user-interface thread waits here
  std::condition_variable FDoneCond;  // raisers wait here
  std::deque<TItem*> FQueue;
  TKvUIDispatcher* FDispatcher = nullptr;
  std::thread::id FUIThread;
  bool FDetached = false;
  bool FDrainPosted = false;
  uint64_t FNextSession = 1;
  std::set<uint64_t> FLive;
};

// A re-entrant lock that the user-interface thread waits for while it runs
// the hand-off queue, so that a thread holding it and handing an event over
// is served instead of deadlocked.
class TKvSSHServedLock {
 public:
  explicit TKvSSHServedLock(std::shared_ptr<TKvSSHForwardingHandOff> HandOff) : FHandOff(std::move(HandOff)) {}
  TKvSSHServedLock(const TKvSSHServedLock&) = delete;
  TKvSSHServedLock& operator=(const TKvSSHServedLock&) = delete;
  void Lock();
  bool TryLock();
  void Unlock();
  // Used through std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool HeldByCurrentThread() const;
  // Lets go of every take of the calling thread (which holds the lock) and
  // returns how many there were; Relock takes it that many times again.
  int UnlockAll();
  void Relock(int Count);

 private:
  std::shared_ptr<TKvSSHForwardingHandOff> FHandOff;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::thread::id FOwner;
  int FCount = 0;
  std::atomic<int> FServedWaiters{0};
};

// ---------------------------------------------------------------------------
// Tunnels

// One forwarded port, owned by the component's tunnel list.
class TKvSSHForwardingTunnel {
 public:
  explicit TKvSSHForwardingTunnel(TKvSSHCustomForwarding* AOwner) : FOwner(AOwner) {}
  TKvSSHForwardingTunnel(const TKvSSHForwardingTunnel&) = delete;
  TKvSSHForwardingTunnel& operator=(const TKvSSHForwardingTunnel&) = delete;

  TKvSSHCustomForwarding* Owner() const { return FOwner; }

  // Local address to listen on; empty listens on the loopback address only
  // (see TKvSSHTunnelState::ListenHost).
  std::string ForwardedHost;
  int ForwardedPort = 0;  // 0: the system chooses (BoundPort tells which)
  std::string DestHost;
  int DestPort = 0;
  bool ForwardedUseIPv6 = false;
  bool Enabled = true;
  bool UseDynamicForwarding = false;
  bool ResolveDynamicForwardingAddresses = false;
  int SocketReadBufSize = 524288;
  int SocketWriteBufSize = 524288;
  int MaxCacheSize = 1048576;

  // Set by the worker.
  bool UsingIPv6() const { return FUsingIPv6.load(); }
  void SetUsingIPv6(bool Value) { FUsingIPv6.store(Value); }
  bool Active() const;
  int BoundPort() const;
  void SetListening(int Port);
  void ClearListening();

  // Asks the worker to close this tunnel; raises EKvSSHForwardingError "SSH
  // connection not found" when the owner has no worker.
  void Close();

 private:
  TKvSSHCustomForwarding* FOwner;
  mutable std::mutex FLock;
  bool FActive = false;
  int FBoundPort = 0;
  std::atomic<bool> FUsingIPv6{false};
};

// The worker's record of one open tunnel, owned by its tunnel-state list.
class TKvSSHTunnelState {
 public:
  TKvSSHTunnelState() = default;
  virtual ~TKvSSHTunnelState() = default;
  TKvSSHTunnelState(const TKvSSHTunnelState&) = delete;
  TKvSSHTunnelState& operator=(const TKvSSHTunnelState&) = delete;

  // Copies the tunnel's settings and remembers the tunnel.
  virtual void Assign(TKvSSHForwardingTunnel* ATunnel);
  // Same forwarded host and port and destination host and port (exact).
  virtual bool Matches(const TKvSSHForwardingTunnel* ATunnel) const;
  // The address to listen on: the forwarded host, or the loopback address
  // when it is empty (listening on every address must be asked for).
  std::string ListenHost() const;

  // The tunnel, for a thread that may not take the tunnel-state lock (a
  // listening thread, which the holders of that lock wait for).
  TKvSSHForwardingTunnel* LockedTunnel() const;
  // Sets Tunnel; the caller holds the tunnel-state lock.
  void SetTunnel(TKvSSHForwardingTunnel* ATunnel);

  // Open, then closing (one thread has taken the close on), then closed;
  // under the tunnel-state lock. A state leaves the list only when the
  // session ends, so the threads that opened it can still read it.
  enum TStage { tsOpen, tsClosing, tsClosed };
  TStage Stage = tsOpen;

  std::atomic<bool> Active{false};
  std::string ForwardedHost;
  int ForwardedPort = 0;
  std::string DestHost;
  int DestPort = 0;
  bool ForwardedUseIPv6 = false;
  // The tunnel's per-connection settings, copied by Assign.
  int SocketReadBufSize = 524288;
  int SocketWriteBufSize = 524288;
  int MaxCacheSize = 1048576;
  bool UseDynamicForwarding = false;
  bool ResolveDynamicForwardingAddresses = false;
  // The component's tunnel (not owned). Read and cleared under the worker's
  // tunnel-state lock: RemoveTunnel clears it before it frees the tunnel.
  // Written through SetTunnel only.
  TKvSSHForwardingTunnel* Tunnel = nullptr;

 private:
  mutable std::mutex FTunnelLock;
};

class TKvSSHLocalTunnelState : public TKvSSHTunnelState {
 public:
  TKvSSHLocalTunnelState();
  // Frees the SSH tunnel; the caller holds the client lock when a client
  // may still use it.
  ~TKvSSHLocalTunnelState() override;
  // Also the SSH tunnel's Port, ToHost and ToPort.
  void Assign(TKvSSHForwardingTunnel* ATunnel) override;

  // Owned.
  TKvLocalPortForwardSSHTunnel* SSHTunnel = nullptr;
  // The running listening thread, or none; under the tunnel-state lock.
  // Shared with the worker that waits for it to listen, so that a close
  // meanwhile cannot free it under that wait.
  std::shared_ptr<TKvSSHLPFListeningThread> ListeningThread;
};

// Accepts the local connections of one tunnel: binds and listens on the
// tunnel's address, then hands every accepted socket to the worker. Owned
// by its tunnel state; Terminate ends its wait at once.
class TKvSSHLPFListeningThread {
 public:
  TKvSSHLPFListeningThread(TKvSSHLocalPortForwardingSession* AWorker, TKvSSHLocalTunnelState* AState,
                           const std::string& ListenHost, int ListenPort, bool UseIPv6,
                           const TKvSocketSettings& Settings);
  // Joins the thread (Terminate first).
  ~TKvSSHLPFListeningThread();
  TKvSSHLPFListeningThread(const TKvSSHLPFListeningThread&) = delete;
  TKvSSHLPFListeningThread& operator=(const TKvSSHLPFListeningThread&) = delete;

  void Resume();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }

  TKvSSHLocalTunnelState* State() const { return FState; }
  // Set once the socket listens, once listening failed, or once the
  // thread has been given up.
  TKvEvent& StartedEvent() { return FStarted; }
  bool Listening() const { return FStart.load() == kListening; }
  bool Failed() const { return FStart.load() == kFailed; }
  // The worker gives up waiting for the socket to listen: false when it
  // listens (or failed) already. Once given up, the thread never listens.
  bool Abandon();
  // The thread's side: false when the worker gave up first.
  bool ClaimListening();
  // The body has ended (ListeningStopped has run).
  bool Ended() const { return FEnded.load(); }
  bool WaitEnded(int TimeoutMs);
  int BoundPort() const { return FBoundPort.load(); }
  bool UsingIPv6() const { return FUsingIPv6.load(); }

 private:
  void Run();

  enum { kStarting, kListening, kFailed, kAbandoned };
  TKvSSHLocalPortForwardingSession* FWorker;
  TKvSSHLocalTunnelState* FState;
  TKvSocket FSocket;
  TKvEvent FWake{true, false};
  TKvEvent FStarted{true, false};
  std::atomic<int> FStart{kStarting};
  std::atomic<bool> FTerminated{false}, FEnded{false};
  std::atomic<int> FBoundPort{0};
  std::atomic<bool> FUsingIPv6{false};
  std::mutex FEndLock;
  std::condition_variable FEndCond;
  std::thread FThread;
};

// ---------------------------------------------------------------------------
// Intercept: hooks that the connection and listening threads call.

class TKvSSHForwardingIntercept : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  virtual void InterceptAccept(TKvSocket* Socket, bool& Reject) { Reject = false; }
  virtual void InterceptChannelOpen(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptChannelData(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
    PassToSocket(Conn, Buffer, Size);
  }
  virtual void InterceptChannelClose(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptSocketData(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
    PassToChannel(Conn, Buffer, Size);
  }
  virtual void InterceptSocketConnect(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptConnectionChange(TKvSSHForwardedConnection* Conn) {}

  void PassToSocket(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size);
  void PassToChannel(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size);
};

// ---------------------------------------------------------------------------
// Byte queue of a connection: chunks in arrival order, so that taking from
// the front never moves what remains.

class TKvSSHByteQueue {
 public:
  // Small pieces join the last chunk while it has room, so that a writer
  // takes them in few large writes.
  void Append(const uint8_t* Data, size_t Size);
  // Copies out up to Size bytes from the front and drops them.
  size_t Take(uint8_t* Dest, size_t Size);
  // The bytes at the front, in one piece (nullptr when empty), and the drop
  // of Count of them once written.
  const uint8_t* Front(size_t& Size) const;
  void Drop(size_t Count);
  size_t Size() const { return FSize; }
  bool Empty() const { return FSize == 0; }
  void Clear();

 private:
  std::deque<ByteArray> FChunks;
  size_t FFront = 0;  // bytes of the first chunk already taken
  size_t FSize = 0;
};

// ---------------------------------------------------------------------------
// One accepted local connection and its pump thread (created suspended by
// the listening thread; frees itself when its body ends).

class TKvSSHForwardedConnection {
 public:
  explicit TKvSSHForwardedConnection(TKvSSHForwardingSession* AWorker);
  virtual ~TKvSSHForwardedConnection();
  TKvSSHForwardedConnection(const TKvSSHForwardedConnection&) = delete;
  TKvSSHForwardedConnection& operator=(const TKvSSHForwardedConnection&) = delete;

  // Gets what the pump needs (its wake-up event, its thread, which waits
  // until Start): false, with nothing started, when the system has none
  // left. The object frees itself when the body has ended (after
  // DoConnectionClose), so nothing may use it once it has started.
  bool Prepare();
  void Start();
  // Prepare and Start; raises std::runtime_error when Prepare fails.
  void Resume();

  TKvSSHForwardingSession* Worker() const { return FWorker; }
  // The accepted local socket (its Address is the local client's).
  TKvSocket* Socket() const { return FSocket; }
  // The component's tunnel (not owned; not to be used after the tunnel is
  // removed).
  TKvSSHForwardingTunnel* Tunnel() const { return FTunnel; }

  // Counters and states may be read from any thread.
  int64_t ReceivedFromSocket() const { return FReceivedFromSocket.load(); }
  int64_t SentToSocket() const { return FSentToSocket.load(); }
  int64_t ReceivedFromChannel() const { return FReceivedFromChannel.load(); }
  int64_t SentToChannel() const { return FSentToChannel.load(); }
  uint8_t SocketState() const { return FSocketState.load(); }
  uint8_t ChannelState() const { return FChannelState.load(); }

  // Takes the accepted socket (owned from now on).
  void SetSocket(TKvSocket* ASocket);
  // Called by other threads, under the state lock.
  void AttachChannel(TKvSSHTunnelConnection* Channel);
  void RequestClose(bool Flush);
  void ChannelClosed();
  // The channel failed or was refused with Code: the pump raises
  // OnConnectionError on its own thread, then counts the channel closed.
  void ChannelFailed(int Code);
  // Channel data for the socket, on the thread that runs the client.
  void ChannelDataReceived(const uint8_t* Buffer, int Size);

  // Queues. The socket queue is filled by the client's thread and emptied by
  // whichever thread writes to the socket, under its lock; the channel
  // queue belongs to the pump alone.
  void QueueForSocket(const uint8_t* Buffer, size_t Size);
  size_t TakeForSocket(uint8_t* Buffer, size_t Size);
  size_t SocketQueueSize() const;
  bool SocketQueueEmpty() const { return SocketQueueSize() == 0; }
  void QueueForChannel(const uint8_t* Buffer, size_t Size);
  size_t TakeForChannel(uint8_t* Buffer, size_t Size);
  size_t ChannelQueueSize() const { return FChannelQueue.Size(); }

  // The intercept, or none once the connection has been detached from the
  // component (after its close was reported). Call the hooks inside a
  // TKvSSHConnectionEventScope.
  TKvSSHForwardingIntercept* Intercept() const;
  // True once the component has been told that this connection closed: it
  // raises nothing more and calls no intercept hook.
  bool Detached() const { return FDetached.load(); }

  // Settings copied at accept.
  bool AutoAdjustPriority = true;
  int KeepAlivePeriod = 0;
  int SocketReadBufSize = 524288;
  int SocketWriteBufSize = 524288;
  int MaxCacheSize = 1048576;
  std::string ForwardedHost, DestHost;
  int ForwardedPort = 0, DestPort = 0, BoundPort = 0;
  bool UsingIPv6 = false;
  bool UseDynamicForwarding = false;
  bool ResolveDynamicForwardingAddresses = false;
  std::string SocksDestHost;
  int SocksDestPort = 0;

 protected:
  // The pump. The base has no socket or channel to move bytes between and
  // ends at once.
  virtual void Execute() {}
  // What the pump needs besides its thread; raises when it cannot be had.
  virtual void AllocateResources() {}
  // Raises OnConnectionError for a channel failure not reported yet.
  void RaiseChannelError();
  // Called whenever other threads give the pump work (channel data, a close
  // request, the channel's close), so that its wait ends at once.
  virtual void WakePump() {}

  std::mutex& StateLock() { return FStateLock; }
  bool CloseRequested(bool& Flush);
  void SetSocketState(uint8_t V) { FSocketState.store(V); }
  void SetChannelState(uint8_t V) { FChannelState.store(V); }
  void AddReceivedFromSocket(int64_t N) { FReceivedFromSocket += N; }
  void AddSentToSocket(int64_t N) { FSentToSocket += N; }
  void AddSentToChannel(int64_t N) { FSentToChannel += N; }
  void AddReceivedFromChannel(int64_t N) { FReceivedFromChannel += N; }
  // The socket queue and its lock, for a pump that writes from it in place.
  std::mutex& SocketQueueLock() const { return FSocketQueueLock; }
  TKvSSHByteQueue& SocketQueue() { return FSocketQueue; }

  TKvSSHForwardingSession* FWorker;
  TKvSocket* FSocket = nullptr;                   // owned once the socket layer sets it
  TKvSSHTunnelConnection* FChannel = nullptr;     // guarded by the state lock
  TKvSSHForwardingTunnel* FTunnel = nullptr;
  TKvLocalPortForwardSSHTunnel* FSSHTunnel = nullptr;  // the tunnel state's
  TKvSSHForwardingIntercept* FIntercept = nullptr;     // copied at accept

 private:
  friend class TKvSSHForwardingSession;
  friend class TKvSSHLocalPortForwardingSession;
  friend class TKvSSHLocalForwardedConnection;
  void Run();

  std::mutex FStateLock;
  // The pump's thread waits here until Start.
  std::condition_variable FStartCond;
  bool FStarted = false;
  bool FPrepared = false;
  std::atomic<int> FChannelError{0};
  bool FCloseRequest = false;
  bool FFlushOnClose = true;
  std::atomic<uint8_t> FSocketState{SSH_FWD_STATE_OPEN};
  std::atomic<uint8_t> FChannelState{SSH_FWD_STATE_OPENING};
  std::atomic<int64_t> FReceivedFromSocket{0}, FSentToSocket{0}, FReceivedFromChannel{0}, FSentToChannel{0};
  mutable std::mutex FSocketQueueLock;
  TKvSSHByteQueue FSocketQueue;
  TKvSSHByteQueue FChannelQueue;
  // Under the session's connection-list lock: once detached nothing more
  // is raised for it; events and hook calls in flight keep it alive.
  std::atomic<bool> FDetached{false};
  bool FCloseReported = false;
  int FInFlight = 0;
};

// With SessionTimeout 0, the handshake and the authentication must end
// within this time (OpenSSH's servers give a login two minutes too); when it
// passes the session ends with SSH_ERROR_LOGIN_TIMEOUT.
inline constexpr int SSH_LOGIN_DEADLINE_MS = 120000;

// ---------------------------------------------------------------------------
// What the worker's threads read of the component, copied when the worker is
// created (on the user-interface thread), so that no thread reads the
// component's fields while the application may write them.

struct TKvSSHForwardingWorkerSettings {
  std::string Address;
  int Port = 22;
  bool UseIPv6 = false;
  TKvDNSSettings DNS;
  bool UseSocks = false;
  std::string SocksServer;
  int SocksPort = 1080;
  TKvSocksVersion SocksVersion = kvSocks5;
  TKvSocksAuthentication SocksAuthentication = saNoAuthentication;
  std::string SocksUserCode, SocksPassword;
  bool SocksResolveAddress = false;
  bool SocksUseIPv6 = false;
  bool UseWebTunneling = false;
  std::string WebTunnelAddress;
  int WebTunnelPort = 0;
  TKvWebTunnelAuthentication WebTunnelAuthentication = wtaNoAuthentication;
  std::string WebTunnelUserId, WebTunnelPassword;
  std::vector<std::string> WebTunnelRequestHeaders;
  TKvSocketSettings SocketSettings;
  TKvPortKnock* PortKnock = nullptr;
  int SocketTimeout = 0;
  int SessionTimeout = 0;
  int KeepAlivePeriod = 0;
  int GlobalKeepAlivePeriod = 0;
  int InactivityPeriod = 0;
  TKvSSHForwardingPriority Priority = sfpNormal;
  bool AutoAdjustPriority = true;
  bool EstablishShellChannel = false;
  bool ObfuscateHandshake = false;
  bool ReportRealClientLocationToServer = false;
  // OnConnectionChange has a handler: a pump wakes for every byte moved.
  bool ConnectionChangeAssigned = false;
  // How long the handshake and the authentication may take together when
  // SessionTimeout is 0.
  int LoginDeadlineMs = SSH_LOGIN_DEADLINE_MS;
};

// ---------------------------------------------------------------------------
// The worker: one per open component. Created suspended by CreateSession
// with a copy of the settings, resumed by Open; it frees itself when its
// body has ended and the last connection thread has gone.

class TKvSSHForwardingSession : public std::enable_shared_from_this<TKvSSHForwardingSession> {
 public:
  explicit TKvSSHForwardingSession(TKvSSHCustomForwarding* AOwner);
  virtual ~TKvSSHForwardingSession();
  TKvSSHForwardingSession(const TKvSSHForwardingSession&) = delete;
  TKvSSHForwardingSession& operator=(const TKvSSHForwardingSession&) = delete;

  // Starts the thread. Called once.
  void Resume();
  // Asks the thread to end; every loop of the body tests it.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Stop flag: set by failures, the peer's close and CloseTunnel.
  void SetStop();
  bool Stopped() const { return FStop.load(); }

  // Set by the component's Close before it asks the thread to end.
  std::atomic<bool> FlushOnClose{true};
  std::atomic<bool> GracefulClose{true};
  std::atomic<bool> ClosedByUser{false};

  // The component, or none once the worker has dropped itself from it.
  TKvSSHCustomForwarding* Owner() const { return FOwner.load(); }
  TKvSSHClient* Client() const { return FClient.get(); }
  // The socket to the server (owned for the worker's life).
  TKvSocket* Socket() const { return FSocket.get(); }
  const TKvSSHForwardingWorkerSettings& Settings() const { return FSettings; }
  bool SynchronizeGUI() const { return FSynchronizeGUI; }
  const std::shared_ptr<TKvSSHForwardingHandOff>& HandOff() const { return FHandOff; }
  std::thread::id ThreadId() const { return FThreadId.load(); }

  // Locks.
  TKvSSHServedLock& ClientLock() { return FClientLock; }
  TKvSSHServedLock& TunnelStateLock() { return FTunnelStateLock; }
  std::recursive_mutex& ConnectionListLock() { return FConnectionListLock; }

  // Runs Fn with the client under the client lock (the user-interface
  // thread serves hand-offs while it waits for the lock).
  void WithClient(const std::function<void(TKvSSHClient&)>& Fn);
  // Packets sent to the server inside a batch (client lock held) go out in
  // one write when the outermost batch ends.
  void BeginSendBatch() { ++FBatchDepth; }
  void EndSendBatch();

  // Tunnels.
  // True when the tunnel listens.
  virtual bool OpenTunnel(TKvSSHForwardingTunnel* Tunnel) { return false; }
  // Closes the state of this tunnel (it stays listed, closed, until the
  // session ends); with CloseIfNoActiveTunnels the session stops when no
  // active tunnel remains. Holds no lock while it waits for the listening
  // thread.
  virtual void CloseTunnel(TKvSSHForwardingTunnel* Tunnel);
  // The component frees Tunnel: no state may point at it afterwards.
  void ForgetTunnel(TKvSSHForwardingTunnel* Tunnel);
  // A thread has taken on the close of a state (under the tunnel-state
  // lock) / has finished it; the end of the session waits for those
  // under way before it frees the states.
  void BeginClosing();
  void EndClosing();
  void WaitForClosings();
  // Socket rate limits (bytes per second, 0 = none).
  virtual void SetSpeedLimits(int Incoming, int Outgoing);

  // Hand-off: runs Fn as the component's event, on the user-interface
  // thread with SynchronizeGUI, else here. The caller holds no lock. False
  // when the event was dropped (the component is gone).
  bool DoSync(const std::function<void()>& Fn);

  // Brackets an event or a hook call: false once the session's events have
  // closed or, with Conn, once Conn is detached. While one is in flight, the
  // end of the session and Conn's own end wait for it. Takes the
  // connection-list lock for a moment.
  bool BeginEvent(TKvSSHForwardedConnection* Conn);
  void EndEvent(TKvSSHForwardedConnection* Conn);

  // Connection events (the listening and connection threads call them).
  void DoConnectionOpen(TKvSSHForwardedConnection* Conn);
  // The last thing a connection does: OnConnectionClose unless already
  // reported, then the connection leaves the list.
  void DoConnectionClose(TKvSSHForwardedConnection* Conn);
  void DoConnectionChange(TKvSSHForwardedConnection* Conn);
  void DoConnectionError(TKvSSHForwardedConnection* Conn, int ErrorCode);
  void DoConnectionWork(TKvSSHForwardedConnection* Conn);
  size_t ConnectionCount();

  // Event relays for the worker's own events.
  void DoOpen();
  void DoError(int ErrorCode);  // OnError; with a handler assigned, the stop flag too
  void DoDNSError(int ErrorCode);
  // OnError for a tunnel that could not listen: the session goes on.
  void DoListenError(int ErrorCode);
  void DoTunnelOpen(TKvSSHForwardingTunnel* Tunnel);
  void DoTunnelClose(TKvSSHForwardingTunnel* Tunnel);

  // Listen failure reported by a listening thread.
  std::atomic<bool> ListenFailed{false};
  std::atomic<int> ListenErrorCode{0};

  // Tick count of the last byte on the server socket.
  std::atomic<uint32_t> LastActivity{0};

  // Events queued because they were raised under the client or the
  // tunnel-state lock; the worker thread hands them over in order once it
  // holds neither. Any thread may queue; only the worker delivers.
  void Defer(std::function<void()> Event);
  void DeliverDeferred();

 protected:
  friend class TKvSSHCustomForwarding;

  // ---- The body ----
  // Steps of the session, on the worker thread. Execute runs them in order:
  // DoBeforeConnecting; Connect (connect, handshake, authentication; false
  // when the session could not be established: the closing sequence is
  // skipped); OpenSession (shell channel, tunnels, OnOpen); RunSession (the
  // receive loop); ClosingSequence. Exceptions that the steps let escape are
  // dropped (fatal kinds excepted); the closing sequence runs after a
  // failure in OpenSession or RunSession.
  virtual void Execute();
  virtual bool Connect();
  virtual void OpenSession();
  virtual void RunSession();
  virtual void ClosingSequence();

  // Virtual operations of the worker.
  virtual void TunnelClosed(TKvSSHTunnelState* State) {}
  virtual void AfterCreate() {}
  virtual void BeforeDestroy() {}
  virtual void DoBeforeConnecting();
  // False when tunnels were enabled and none of them listens: the
  // session then stays up without reporting itself open.
  virtual bool OpenTunnels() { return true; }
  virtual void CloseAll() {}
  virtual void AfterClose() {}
  // Socket I/O for the client's OnSend and OnReceive, on whichever thread
  // holds the client lock. A send waits for the socket while it makes
  // progress; one that cannot go on for the stall time, or once a stop was
  // asked for, gives up and stops the session. A receive serves the
  // read-ahead buffer and reads the socket (without waiting) when it is
  // empty and the current pass allows it.
  virtual void SocketSend(const uint8_t* Buffer, int Size);
  virtual void SocketReceive(uint8_t* Buffer, int MaxSize, int& Written);
  // Gives the socket the server's address, the proxy and the socket
  // settings, knocks when a port knock is set, and connects. Raises
  // EKvSSHForwardingError on failure.
  virtual void ConnectSocket();
  // Runs the client on what the server sent (under the client lock): one
  // read of the socket, then every complete piece of it.
  void PumpServerData();
  // At the end of such a pass, still under the client lock.
  virtual void AfterServerData() {}
  // Writes to the server socket, as SocketSend describes.
  void SendToServer(const uint8_t* Buffer, size_t Size);
  // How long a send to the server may make no progress.
  int SendStallTimeoutMs() const;
  // The server socket ended or failed (under the client lock): OnError 110
  // unless the end was asked for or already explained, and the stop flag.
  void ConnectionLost();

  // With EstablishShellChannel: a shell channel beside the tunnels, and its
  // close in the closing sequence.
  virtual void OpenShellChannel();
  virtual void CloseShellChannel();
  TKvSSHTunnelList* TunnelList() const { return FTunnelList.get(); }
  // The client's Active, read under the client lock.
  bool ClientActive();
  // Copies the client's server key and software name into the component.
  void CopyServerKey();
  void CopyNegotiatedAlgorithms(const TKvSSHNegotiatedAlgorithms& Value);
  // Raises an event of the session (not of a connection): Call gets the
  // component and calls its handler. Queued when raised under the client
  // or the tunnel-state lock.
  void Raise(std::function<void(TKvSSHCustomForwarding*)> Call);

  // Waits until Wakeup, Terminate or SetStop is called, or TimeoutMs have
  // passed (< 0: no bound). True when woken.
  bool WaitForWakeup(int TimeoutMs);
  void Wakeup();

  // The tunnel states (under the tunnel-state lock).
  std::vector<std::unique_ptr<TKvSSHTunnelState>> FTunnelStates;
  // The live connections (under the connection-list lock).
  std::vector<TKvSSHForwardedConnection*> FConnections;

  // Settings that the worker reads on its own threads, copied at creation.
  bool FSynchronizeGUI = true;
  int FIncomingSpeedLimit = 0, FOutgoingSpeedLimit = 0;
  TKvSSHForwardingWorkerSettings FSettings;

  std::unique_ptr<TKvSocket> FSocket;
  // Set by Wakeup, Terminate and SetStop: ends the session loop's wait on
  // the socket (auto-reset).
  TKvEvent FWakeEvent{false, false};
  // Set by Terminate and SetStop: ends the connect and any send that
  // cannot go on (manual reset).
  TKvEvent FAbortEvent{true, false};
  // Read-ahead of the server socket (under the client lock).
  ByteArray FReadAhead;
  size_t FReadPos = 0, FReadEnd = 0;
  bool FReadAllowed = false;
  // The server socket was read in this pass and not acknowledged yet.
  bool FAckDue = false;
  void AcknowledgeNow();
  // A send to the server gave up: what follows is dropped.
  bool FSendFailed = false;
  bool FLostReported = false;
  int FBatchDepth = 0;
  ByteArray FSendBatch;

 private:
  void HookClient();
  void HookSocket();
  void CopyWorkerSettings(const TKvSSHCustomForwarding& Owner);
  void Run();
  // Reports every connection still alive as closed, detaches it, then drops
  // this worker from the component and raises OnClose.
  void FinishSession();
  void WaitForConnections();
  void UnlinkClient();
  // Raises a component event: skipped when the handler is not assigned.
  // Raised under the client or the tunnel-state lock, it is queued with
  // copies of its arguments and handed over later.
  template <class TEvent, class... TArgs>
  void Relay(TEvent TKvSSHCustomForwarding::*Event, TArgs... Args);
  // The same for an event whose handler answers through its arguments:
  // it is handed over at once, the client lock let go meanwhile (raised
  // only inside the protocol, where nothing else depends on the client's
  // state: the handshake, the authentication, a key exchange).
  template <class TEvent, class... TArgs>
  void RelayNow(TEvent TKvSSHCustomForwarding::*Event, TArgs&&... Args);
  bool HoldsLock() const;

  std::atomic<TKvSSHCustomForwarding*> FOwner;
  std::shared_ptr<TKvSSHForwardingHandOff> FHandOff;
  uint64_t FSessionId = 0;
  bool FEventsClosed = false;  // under the connection-list lock
  // The client's tunnel list and the shell tunnel; they go before the client.
  std::unique_ptr<TKvSSHTunnelList> FTunnelList;
  std::unique_ptr<TKvShellSSHTunnel> FShellTunnel;
  std::unique_ptr<TKvSSHClient> FClient;
  TKvSSHServedLock FClientLock;
  TKvSSHServedLock FTunnelStateLock;
  std::recursive_mutex FConnectionListLock;
  // Under the connection-list lock: the list changed, or an event ended.
  std::condition_variable_any FConnectionsGone;
  int FEventsInFlight = 0;
  // Leaf lock of the closes under way.
  std::mutex FClosingLock;
  std::condition_variable FClosingDone;
  int FClosing = 0;
  // Leaf lock of the deferred events.
  std::mutex FDeferredLock;
  std::deque<std::function<void()>> FDeferred;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStop{false};
  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  bool FWoken = false;
  std::atomic<std::thread::id> FThreadId{};
  bool FResumed = false;
};

// A send batch for a scope (client lock held).
class TKvSSHSendBatch {
 public:
  explicit TKvSSHSendBatch(TKvSSHForwardingSession& S) : FSession(S) { FSession.BeginSendBatch(); }
  ~TKvSSHSendBatch() { FSession.EndSendBatch(); }
  TKvSSHSendBatch(const TKvSSHSendBatch&) = delete;
  TKvSSHSendBatch& operator=(const TKvSSHSendBatch&) = delete;

 private:
  TKvSSHForwardingSession& FSession;
};

// An event or a hook call of one connection (TKvSSHForwardingSession::
// BeginEvent / EndEvent); false when nothing may be raised.
class TKvSSHConnectionEventScope {
 public:
  TKvSSHConnectionEventScope(TKvSSHForwardingSession* S, TKvSSHForwardedConnection* C)
      : FSession(S), FConn(C), FActive(S && S->BeginEvent(C)) {}
  ~TKvSSHConnectionEventScope() {
    if (FActive) FSession->EndEvent(FConn);
  }
  TKvSSHConnectionEventScope(const TKvSSHConnectionEventScope&) = delete;
  TKvSSHConnectionEventScope& operator=(const TKvSSHConnectionEventScope&) = delete;
  explicit operator bool() const { return FActive; }

 private:
  TKvSSHForwardingSession* FSession;
  TKvSSHForwardedConnection* FConn;
  bool FActive;
};

class TKvSSHLocalForwardedConnection;

class TKvSSHLocalPortForwardingSession : public TKvSSHForwardingSession {
 public:
  using TKvSSHForwardingSession::TKvSSHForwardingSession;

  // A tunnel state and its listening thread; OnTunnelOpen once it listens,
  // OnError 24578 when listening fails (the session goes on).
  bool OpenTunnel(TKvSSHForwardingTunnel* Tunnel) override;

  // Called by a listening thread once its socket listens: false when the
  // worker has given it up meanwhile (it must not accept anything then).
  virtual bool ListeningStarted(TKvSSHLPFListeningThread* Thread);
  void ListeningStopped(TKvSSHLPFListeningThread* Thread);
  // OnAccept (and the intercept) may reject the socket; else it becomes a
  // connection with its channel.
  void SocketAccepted(TKvSSHLPFListeningThread* Thread, std::unique_ptr<TKvSocket> Socket);
  void ConnectionAccepted(TKvSSHLPFListeningThread* Thread, std::unique_ptr<TKvSocket> Socket);

 protected:
  bool OpenTunnels() override;
  void CloseAll() override;
  void TunnelClosed(TKvSSHTunnelState* State) override;
  // Every tunnel state has been closed and freed by the closing sequence.
  void BeforeDestroy() override;

  // Starts the state's listening thread and waits until it listens, fails,
  // SocketTimeout passes or the session stops; true when it listens.
  // Raises EKvSSHForwardingError "Listen error" when listening failed;
  // after the time-out the thread is stopped and OnTunnelOpen is still
  // raised.
  bool StartListening(TKvSSHLocalTunnelState* State);
  // Ends the state's listening thread (serving the hand-off when called on
  // the user-interface thread).
  void StopListening(TKvSSHLocalTunnelState* State);
  // Frees the states of a closed session (client lock held): no connection
  // may reach their SSH tunnels afterwards.
  void FreeStates(std::vector<std::unique_ptr<TKvSSHTunnelState>>& States);
  // The state's SSH tunnel joins the client's tunnel list, its events
  // reach the connections (under the tunnel-state lock).
  virtual void AttachTunnelState(TKvSSHLocalTunnelState* State);
  // Closes every channel of the state's SSH tunnel at once (under the
  // client lock).
  virtual void CloseTunnelChannels(TKvSSHLocalTunnelState* State);
  friend class TKvSSHLocalForwardedConnection;
  // The object of a new connection (suspended).
  virtual TKvSSHForwardedConnection* CreateConnection();
  // Asks the server for the connection's channel (under the client lock).
  virtual void OpenChannel(TKvSSHForwardedConnection* Conn, TKvSSHLocalTunnelState* State);
  // Dynamic forwarding: the channel to the destination the local client
  // asked for in its SOCKS request (under the client lock).
  void OpenDynamicChannel(TKvSSHForwardedConnection* Conn, const std::string& Host, int Port);
  // The SOCKS events of the component, relayed like the client's.
  void DoSocksAuthMethodChoose(TKvSSHForwardedConnection* Conn, unsigned Methods, TKvSocksAuthentication& Method,
                               bool& Cancel);
  void DoSocksAuthPassword(TKvSSHForwardedConnection* Conn, const std::string& User, const std::string& Password,
                           bool& Accept);
  void DoSocksConnect(TKvSSHForwardedConnection* Conn, const std::string& Host, int Port, bool& Allow);
  // The SSH tunnel's events, on the thread that runs the client (under the
  // client lock). The connection is the channel's data.
  void TunnelConnectionOpened(TKvSSHTunnelConnection* Channel);
  void TunnelConnectionClosed(TKvSSHTunnelConnection* Channel);
  void TunnelConnectionError(int ErrorCode, void* Data);
  // After the closing sequence no channel event can come any more: a
  // connection still waiting for one counts its channel closed.
  void AfterClose() override;
  // Channel data of a pass is written to the local sockets at its end, from
  // this thread, when nothing waits before it (one write for many packets,
  // no hand-over to the pump); the pump writes what the socket does not
  // take.
  void AfterServerData() override;
  void FlushLater(TKvSSHLocalForwardedConnection* Conn);
  void FlushNow(TKvSSHForwardedConnection* Conn);

 private:
  std::vector<TKvSSHLocalForwardedConnection*> FToFlush;  // under the client lock
  // Cleared when the closing sequence starts: what the listening threads
  // accept from then on is refused.
  std::atomic<bool> FAccepting{true};
};

// Copies the component's settings into a client, as the worker does when it
// is created: every algorithm switch and priority, identity, authentication,
// key storages, window sizes, obfuscation, the authentication-type
// priorities; CloseIfNoActiveTunnels False whatever the component holds.
void KvSSHCopyForwardingSettings(const TKvSSHCustomForwarding& Source, TKvSSHClient& Client);

// ---------------------------------------------------------------------------
// The component

class TKvSSHCustomForwarding : public TKvComponent {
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
  const std::string& Address() const { return FAddress; }
  void SetAddress(const std::string& V) { FAddress = V; }
  // How the server's name is resolved; the worker's socket gets a copy.
  TKvDNSSettings& DNS() { return FDNS; }
  const TKvDNSSettings& DNS() const { return FDNS; }
  void SetDNS(const TKvDNSSettings& V) { FDNS = V; }
  int Port() const { return FPort; }
  void SetPort(int V) { FPort = V; }
  bool UseIPv6() const { return FUseIPv6; }
  void SetUseIPv6(bool V) { FUseIPv6 = V; }

  // ---- Identity ----
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& V) { FUsername = V; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& V) { FPassword = V; }
  const std::string& ClientHostname() const { return FClientHostname; }
  void SetClientHostname(const std::string& V) { FClientHostname = V; }
  const std::string& ClientUsername() const { return FClientUsername; }
  void SetClientUsername(const std::string& V) { FClientUsername = V; }
  const std::string& SoftwareName() const { return FSoftwareName; }
  void SetSoftwareName(const std::string& V) { FSoftwareName = V; }
  TSSHVersions Versions() const { return FVersions; }
  void SetVersions(TSSHVersions V) { FVersions = V; }

  // ---- Authentication ----
  int AuthenticationTypes() const { return FAuthenticationTypes; }
  void SetAuthenticationTypes(int V) { FAuthenticationTypes = V; }
  int AuthAttempts() const { return FAuthAttempts; }
  void SetAuthAttempts(int V);
  TKvSSHAuthOrder SSHAuthOrder() const { return FSSHAuthOrder; }
  void SetSSHAuthOrder(TKvSSHAuthOrder V);
  bool RequestPasswordChange() const { return FRequestPasswordChange; }
  void SetRequestPasswordChange(bool V) { FRequestPasswordChange = V; }
  TKvSSHCustomKeyStorage* KeyStorage() const { return FKeyStorage; }
  void SetKeyStorage(TKvSSHCustomKeyStorage* V);
  TKvSSHCustomKeyStorage* TrustedKeys() const { return FTrustedKeys; }
  void SetTrustedKeys(TKvSSHCustomKeyStorage* V);
  TKvSSHCertAuthMode CertAuthMode() const;
  void SetCertAuthMode(TKvSSHCertAuthMode V);
  TKvGSSBaseMechanism* GSSMechanism() const { return FGSSMechanism; }
  void SetGSSMechanism(TKvGSSBaseMechanism* V) { FGSSMechanism = V; }
  const std::string& GSSHostName() const { return FGSSHostName; }
  void SetGSSHostName(const std::string& V) { FGSSHostName = V; }
  bool GSSDelegateCredentials() const { return FGSSDelegateCredentials; }
  void SetGSSDelegateCredentials(bool V) { FGSSDelegateCredentials = V; }

  // ---- Algorithms ----
  int CompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(int V) { FCompressionLevel = V; }
  bool ForceCompression() const { return FForceCompression; }
  void SetForceCompression(bool V) { FForceCompression = V; }
  bool AutoAdjustCiphers() const { return FAutoAdjustCiphers; }
  void SetAutoAdjustCiphers(bool V) { FAutoAdjustCiphers = V; }
  TKvCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TKvCryptoProviderManager* V);
  bool ObfuscateHandshake() const { return FObfuscateHandshake; }
  void SetObfuscateHandshake(bool V) { FObfuscateHandshake = V; }
  const std::string& ObfuscationPassword() const { return FObfuscationPassword; }
  void SetObfuscationPassword(const std::string& V) { FObfuscationPassword = V; }

  // ---- Timing (ms) ----
  int SocketTimeout() const { return FSocketTimeout; }
  // Changes only a value that is not negative.
  void SetSocketTimeout(int V);
  int SessionTimeout() const { return FSessionTimeout; }
  void SetSessionTimeout(int V) { FSessionTimeout = V; }
  int KeepAlivePeriod() const { return FKeepAlivePeriod; }
  void SetKeepAlivePeriod(int V) { FKeepAlivePeriod = V; }
  int GlobalKeepAlivePeriod() const { return FGlobalKeepAlivePeriod; }
  void SetGlobalKeepAlivePeriod(int V) { FGlobalKeepAlivePeriod = V; }
  int InactivityPeriod() const { return FInactivityPeriod; }
  void SetInactivityPeriod(int V) { FInactivityPeriod = V; }

  // ---- Proxy ----
  bool UseSocks() const { return FUseSocks; }
  void SetUseSocks(bool V);
  const std::string& SocksServer() const { return FSocksServer; }
  void SetSocksServer(const std::string& V) { FSocksServer = V; }
  int SocksPort() const { return FSocksPort; }
  void SetSocksPort(int V) { FSocksPort = V; }
  TKvSocksVersion SocksVersion() const { return FSocksVersion; }
  void SetSocksVersion(TKvSocksVersion V) { FSocksVersion = V; }
  TKvSocksAuthentication SocksAuthentication() const { return FSocksAuthentication; }
  void SetSocksAuthentication(TKvSocksAuthentication V) { FSocksAuthentication = V; }
  const std::string& SocksUserCode() const { return FSocksUserCode; }
  void SetSocksUserCode(const std::string& V) { FSocksUserCode = V; }
  const std::string& SocksPassword() const { return FSocksPassword; }
  void SetSocksPassword(const std::string& V) { FSocksPassword = V; }
  bool SocksResolveAddress() const { return FSocksResolveAddress; }
  void SetSocksResolveAddress(bool V) { FSocksResolveAddress = V; }
  bool SocksUseIPv6() const { return FSocksUseIPv6; }
  void SetSocksUseIPv6(bool V) { FSocksUseIPv6 = V; }
  bool UseWebTunneling() const { return FUseWebTunneling; }
  void SetUseWebTunneling(bool V);
  const std::string& WebTunnelAddress() const { return FWebTunnelAddress; }
  void SetWebTunnelAddress(const std::string& V) { FWebTunnelAddress = V; }
  int WebTunnelPort() const { return FWebTunnelPort; }
  void SetWebTunnelPort(int V) { FWebTunnelPort = V; }
  TKvWebTunnelAuthentication WebTunnelAuthentication() const { return FWebTunnelAuthentication; }
  void SetWebTunnelAuthentication(TKvWebTunnelAuthentication V) { FWebTunnelAuthentication = V; }
  const std::string& WebTunnelUserId() const { return FWebTunnelUserId; }
  void SetWebTunnelUserId(const std::string& V) { FWebTunnelUserId = V; }
  const std::string& WebTunnelPassword() const { return FWebTunnelPassword; }
  void SetWebTunnelPassword(const std::string& V) { FWebTunnelPassword = V; }
  std::vector<std::string>& WebTunnelRequestHeaders() { return FWebTunnelRequestHeaders; }
  const std::vector<std::string>& WebTunnelRequestHeaders() const { return FWebTunnelRequestHeaders; }
  // Options of every socket the worker opens (Nagle stays off whatever
  // NoDelay says: the traffic is interactive).
  TKvSocketSettings& SocketSettings() { return FSocketSettings; }
  const TKvSocketSettings& SocketSettings() const { return FSocketSettings; }
  TKvPortKnock* PortKnock() const { return FPortKnock; }
  void SetPortKnock(TKvPortKnock* V);
  bool Knocked() const { return FKnocked.load(); }
  void SetKnocked(bool V) { FKnocked.store(V); }

  // ---- Worker and tunnels ----
  bool SynchronizeGUI() const { return FSynchronizeGUI; }
  void SetSynchronizeGUI(bool V) { FSynchronizeGUI = V; }
  TKvSSHForwardingPriority Priority() const { return FPriority; }
  void SetPriority(TKvSSHForwardingPriority V) { FPriority = V; }
  bool AutoAdjustPriority() const { return FAutoAdjustPriority; }
  void SetAutoAdjustPriority(bool V) { FAutoAdjustPriority = V; }
  bool CloseIfNoActiveTunnels() const { return FCloseIfNoActiveTunnels; }
  void SetCloseIfNoActiveTunnels(bool V) { FCloseIfNoActiveTunnels = V; }
  bool FlushCachedDataOnClose() const { return FFlushCachedDataOnClose; }
  void SetFlushCachedDataOnClose(bool V) { FFlushCachedDataOnClose = V; }
  bool EstablishShellChannel() const { return FEstablishShellChannel; }
  void SetEstablishShellChannel(bool V) { FEstablishShellChannel = V; }
  int IncomingSpeedLimit() const { return FIncomingSpeedLimit; }
  void SetIncomingSpeedLimit(int V);
  int OutgoingSpeedLimit() const { return FOutgoingSpeedLimit; }
  void SetOutgoingSpeedLimit(int V);
  bool UseUTF8() const { return FUseUTF8; }
  void SetUseUTF8(bool V) { FUseUTF8 = V; }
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

  // ---- Algorithm switches (indexes into the tables of KvSSHConstants) ----
  bool EncryptionAlgorithms(int I) const { return FCiphers.Enabled(I); }
  void SetEncryptionAlgorithms(int I, bool V) { FCiphers.SetEnabled(I, V); }
  int EncryptionAlgorithmPriorities(int I) const { return FCiphers.Priority(I); }
  void SetEncryptionAlgorithmPriorities(int I, int V) { FCiphers.SetPriority(I, V); }
  bool CompressionAlgorithms(int I) const { return FCompressions.Enabled(I); }
  void SetCompressionAlgorithms(int I, bool V) { FCompressions.SetEnabled(I, V); }
  int CompressionAlgorithmPriorities(int I) const { return FCompressions.Priority(I); }
  void SetCompressionAlgorithmPriorities(int I, int V) { FCompressions.SetPriority(I, V); }
  bool MacAlgorithms(int I) const { return FMacs.Enabled(I); }
  void SetMacAlgorithms(int I, bool V) { FMacs.SetEnabled(I, V); }
  int MacAlgorithmPriorities(int I) const { return FMacs.Priority(I); }
  void SetMacAlgorithmPriorities(int I, int V) { FMacs.SetPriority(I, V); }
  bool PublicKeyAlgorithms(int I) const { return FHostKeys.Enabled(I); }
  void SetPublicKeyAlgorithms(int I, bool V) { FHostKeys.SetEnabled(I, V); }
  int PublicKeyAlgorithmPriorities(int I) const { return FHostKeys.Priority(I); }
  void SetPublicKeyAlgorithmPriorities(int I, int V) { FHostKeys.SetPriority(I, V); }
  bool KexAlgorithms(int I) const { return FKexes.Enabled(I); }
  void SetKexAlgorithms(int I, bool V) { FKexes.SetEnabled(I, V); }
  int KexAlgorithmPriorities(int I) const { return FKexes.Priority(I); }
  void SetKexAlgorithmPriorities(int I, int V) { FKexes.SetPriority(I, V); }
  // Priority of an authentication method bit (1, 2, 4, 8, 16; others 0).
  // Always 0: nothing sets them.
  int AuthTypePriority(int AuthType) const;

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

  // Returns the new worker, suspended, with its copy of the settings; the
  // base has none.
  virtual std::shared_ptr<TKvSSHForwardingSession> CreateSession() { return nullptr; }
  virtual void InitSpecificDefaults() {}
  void Notification(TKvComponent* AComponent, TOperation Operation) override;

  TKvSSHForwardingTunnel& Tunnel0();
  const std::shared_ptr<TKvSSHForwardingHandOff>& HandOff() const { return FHandOff; }

 private:
  // Worker side.
  void DropSession(TKvSSHForwardingSession* Session);
  void SetServerSoftwareName(const std::string& V);
  void SetServerKeyFrom(const TKvSSHKey& Key);
  void SetNegotiatedAlgorithms(const TKvSSHNegotiatedAlgorithms& V);
  // Runs Fn on the running client (under the client lock), when a worker runs.
  void ReachClient(const std::function<void(TKvSSHClient&)>& Fn) const;
  bool StillLinked(const TKvComponent* C) const override;

  std::shared_ptr<TKvSSHForwardingHandOff> FHandOff;
  mutable std::mutex FWorkerLock;
  std::shared_ptr<TKvSSHForwardingSession> FWorker;

  std::string FAddress;
  int FPort = 22;
  bool FUseIPv6 = false;
  TKvDNSSettings FDNS;
  std::string FUsername, FPassword, FClientHostname, FClientUsername;
  std::string FSoftwareName = "Kovra.9";
  TSSHVersions FVersions{kvSSH2};
  int FAuthenticationTypes = SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD;
  int FAuthAttempts = 1;
  TKvSSHAuthOrder FSSHAuthOrder = aoDefault;
  bool FRequestPasswordChange = false;
  TKvSSHCustomKeyStorage* FKeyStorage = nullptr;
  TKvSSHCustomKeyStorage* FTrustedKeys = nullptr;
  mutable TKvSSHCertAuthMode FCertAuthMode = camAuto;
  TKvGSSBaseMechanism* FGSSMechanism = nullptr;
  std::string FGSSHostName;
  bool FGSSDelegateCredentials = false;
  int FCompressionLevel = 0;
  bool FForceCompression = false;
  bool FAutoAdjustCiphers = false;
  TKvCryptoProviderManager* FCryptoProviderManager = nullptr;
  TKvComponent* FCryptoProviderComponent = nullptr;
  bool FObfuscateHandshake = false;
  std::string FObfuscationPassword;
  int FSocketTimeout = 0;
  int FSessionTimeout = 0;
  int FKeepAlivePeriod = 0;
  int FGlobalKeepAlivePeriod = 0;
  int FInactivityPeriod = 0;
  bool FUseSocks = false;
  std::string FSocksServer;
  int FSocksPort = 1080;
  TKvSocksVersion FSocksVersion = kvSocks5;
  TKvSocksAuthentication FSocksAuthentication = saNoAuthentication;
  std::string FSocksUserCode, FSocksPassword;
  bool FSocksResolveAddress = false;
  bool FSocksUseIPv6 = false;
  bool FUseWebTunneling = false;
  std::string FWebTunnelAddress;
  int FWebTunnelPort = 0;
  TKvWebTunnelAuthentication FWebTunnelAuthentication = wtaNoAuthentication;
  std::string FWebTunnelUserId, FWebTunnelPassword;
  std::vector<std::string> FWebTunnelRequestHeaders;
  TKvSocketSettings FSocketSettings;
  TKvPortKnock* FPortKnock = nullptr;
  std::atomic<bool> FKnocked{false};
  bool FSynchronizeGUI = true;
  TKvSSHForwardingPriority FPriority = sfpNormal;
  bool FAutoAdjustPriority = true;
  bool FCloseIfNoActiveTunnels = true;
  bool FFlushCachedDataOnClose = true;
  bool FEstablishShellChannel = false;
  int FIncomingSpeedLimit = 0, FOutgoingSpeedLimit = 0;
  bool FUseUTF8 = false;
  TKvSSHForwardingIntercept* FIntercept = nullptr;
  mutable int FDefaultWindowSize = SSH_DEFAULT_WINDOW_SIZE;
  mutable int FMinWindowSize = SSH_DEFAULT_MIN_WINDOW_SIZE;
  mutable int FMaxSSHPacketSize = SSH_DEFAULT_MAX_PACKET_SIZE;

  mutable std::recursive_mutex FTunnelListLock;
  std::vector<std::unique_ptr<TKvSSHForwardingTunnel>> FTunnels;

  TKvSSHAlgorithmSwitches<SSH_CIPHER_COUNT> FCiphers;
  TKvSSHAlgorithmSwitches<SSH_COMPRESSION_COUNT> FCompressions;
  TKvSSHAlgorithmSwitches<SSH_MAC_COUNT> FMacs;
  TKvSSHAlgorithmSwitches<SSH_KEX_COUNT> FKexes;
  TKvSSHAlgorithmSwitches<SSH_HOSTKEY_COUNT> FHostKeys;
  std::array<int, 5> FAuthTypePriorities{};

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
  bool ReportRealClientLocationToServer() const { return FReportRealClientLocationToServer; }
  void SetReportRealClientLocationToServer(bool V) { FReportRealClientLocationToServer = V; }

  // Runs on the listening thread itself.
  TKvSSHForwardingAcceptEvent OnAccept;
  TKvSSHForwardingSocksAuthMethodEvent OnConnectionSocksAuthMethodChoose;
  TKvSSHForwardingSocksAuthPasswordEvent OnConnectionSocksAuthPassword;
  TKvSSHForwardingSocksConnectEvent OnConnectionSocksConnect;

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override;
  void InitSpecificDefaults() override { FReportRealClientLocationToServer = false; }

 private:
  bool FReportRealClientLocationToServer = false;
};
