#pragma once
// The forwarding worker: one per open component. Created suspended by
// CreateSession with a copy of the settings, resumed by Open; it frees
// itself when its body has ended and the last connection thread has gone.
// Its thread connects, runs the whole protocol and owns the SSH client and
// its socket; it waits on the server socket (readable, and writable while
// output waits) and one wake-up event, and never blocks on a write: what
// the socket does not take at once waits in the server output queue, which
// this thread writes out as the socket takes it while it goes on reading.
//
// Locks of one worker and of the objects it reaches, in the order they may
// be taken: a thread that holds one takes only those after it.
//   1. the tunnel-state lock (TunnelStateLock, a TKvServedLock): the states'
//      stages and tunnels.
//   2. the client lock (ClientLock, a TKvServedLock): every use of the SSH
//      client once the session runs (the client's own lock is switched off),
//      and the server output queue.
//   3. the connection-list lock (ConnectionListLock): the connections and
//      their event bookkeeping.
//   4. the component's tunnel-list lock (TKvSSHCustomForwarding::
//      TunnelListLock), taken under 1 to read a tunnel's settings.
//   5. leaves, never held while another lock is taken: a tunnel state's own
//      lock, a tunnel's own lock, a connection's state lock and its
//      socket-queue lock, the worker's deferred-event and closing locks, a
//      listening thread's end lock, the component's worker and session-state
//      locks, the hand-off queue's mutex and, after it, a served lock's own
//      mutex (a served wait tries the lock under the queue's mutex).
// No lock is held while a thread waits for the user-interface thread or for
// another thread: an event raised while the thread holds the client or the
// tunnel-state lock is queued and handed over by the worker thread once it
// holds neither (one that needs an answer, raised inside the protocol, lets
// the client lock go for the hand-off); connection events are counted in
// flight instead of being raised under a lock. The client and tunnel-state
// locks are re-entrant and, taken on the user-interface thread, serve the
// hand-off queue while they wait.
//
// Events that only report (the connection events, OnError, OnTunnelOpen and
// the like) are posted to the user-interface thread without waiting, so
// that no byte waits for that thread; a connection has at most one change
// event pending, and none after its close. Events whose handler answers
// (the key check, prompts, OnAccept, the SOCKS events) and OnClose wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/net/KvSocket.h"
#include "platform/sync/KvByteQueue.h"
#include "platform/sync/KvEvent.h"
#include "platform/sync/KvHandOff.h"
#include "platform/sync/KvServedLock.h"
#include "ssh_client/forwarding/KvSSHForwardingEvents.h"
#include "ssh_client/forwarding/KvSSHForwardingSettings.h"

class TKvSSHClient;
class TKvSSHCustomForwarding;
class TKvSSHForwardingTunnel;
class TKvSSHForwardedConnection;
class TKvSSHTunnelState;
class TKvSSHTunnelList;
class TKvShellSSHTunnel;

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
  const std::shared_ptr<TKvHandOffQueue>& HandOff() const { return FHandOff; }
  std::thread::id ThreadId() const { return FThreadId.load(); }

  // Locks.
  TKvServedLock& ClientLock() { return FClientLock; }
  TKvServedLock& TunnelStateLock() { return FTunnelStateLock; }
  std::recursive_mutex& ConnectionListLock() { return FConnectionListLock; }

  // Runs Fn with the client under the client lock (the user-interface
  // thread serves hand-offs while it waits for the lock).
  void WithClient(const std::function<void(TKvSSHClient&)>& Fn);
  // Packets sent to the server inside a batch (client lock held) are
  // written together when the outermost batch ends.
  void BeginSendBatch() { ++FBatchDepth; }
  void EndSendBatch();
  // The server output queue (client lock held): full once it holds
  // kServerOutputLimit bytes. A connection stops handing the channel data
  // while it is full and asks with WaitForRoom to be woken (its WakePump)
  // once the queue is half empty again.
  static constexpr size_t kServerOutputLimit = 1u << 20;
  bool ServerOutputFull() const { return FServerOut.Size() >= kServerOutputLimit; }
  void WaitForRoom(TKvSSHForwardedConnection* Conn);
  size_t ServerOutputSize() const { return FServerOut.Size(); }
  // A connection holds its channel's data because its local client does
  // not take it (or lets go). SSH-1 channels have no window: while any
  // connection holds, the worker reads nothing from the server.
  void HoldInput(bool Held);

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
  void SetSpeedLimits(int Incoming, int Outgoing);

  // Hand-off: runs Fn as the component's event, on the user-interface
  // thread with SynchronizeGUI, else here, and returns once it has run. The
  // caller holds no lock. False when the event was dropped (the component
  // is gone).
  bool DoSync(const std::function<void()>& Fn);
  // The same without waiting for the user-interface thread: Fn runs there
  // later, in the order of the hand-offs. Bounded as the hand-off queue's
  // Post says.
  bool DoPost(std::function<void()> Fn, bool Bounded = true);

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
  // At most one change is pending per connection; it reads the counters
  // when it runs.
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
  bool Connect();
  void OpenSession();
  void RunSession();
  void ClosingSequence();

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
  // holds the client lock. A send joins the output queue and is written at
  // once as far as the socket takes it, never waiting. A receive reads
  // what the socket has, without waiting.
  void SocketSend(const uint8_t* Buffer, int Size);
  // OnSendPlace: room at the end of the output queue where the client
  // builds its next packet, which SocketSend then takes where it is.
  uint8_t* SendPlace(int Size);
  void SocketReceive(uint8_t* Buffer, int MaxSize, int& Written);
  // One read of the server socket, without waiting (client lock held): the
  // bytes read, 0 when none came; the end of the connection or its failure
  // is ConnectionLost.
  size_t ReceiveFromServer(uint8_t* Buffer, size_t Size);
  // Gives the socket the server's address, the proxy and the socket
  // settings, knocks when a port knock is set, and connects. Raises
  // EKvSSHForwardingError on failure.
  void ConnectSocket();
  // Waits until the server socket is readable (unless input is held back),
  // writable (while output waits), the wake-up event is signalled or
  // TimeoutMs passes; what happened, as TKvSocket::Wait tells it.
  unsigned WaitForServer(int TimeoutMs);
  // After such a wait (under the client lock): writes what waits for the
  // server, feeds the client what one read of the socket brought, and ends
  // the session when the server has taken nothing for the stall time.
  void PumpServerData(unsigned What);
  // At the end of such a pass, still under the client lock.
  virtual void AfterServerData() {}
  // Writes what the server socket takes now from the output queue (client
  // lock held); what is left waits for the worker's next wait.
  void FlushServerOutput();
  // Reads from the server are allowed (client lock held): the output queue
  // is not over its hard limit (a server that does not read cannot make us
  // queue answers without end) and no SSH-1 connection holds its data.
  bool InputAllowed() const;
  // How long the output queue may wait with no byte taken by the server.
  int SendStallTimeoutMs() const;
  // The server socket ended or failed (under the client lock): OnError 110
  // unless the end was asked for or already explained, and the stop flag.
  void ConnectionLost();

  // With EstablishShellChannel: a shell channel beside the tunnels, and its
  // close in the closing sequence.
  void OpenShellChannel();
  void CloseShellChannel();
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

  // Work for the worker thread: its wake-up event (which Terminate and
  // SetStop signal too) ends the wait on the server socket.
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
  // What one read of the server socket brings (under the client lock).
  ByteArray FReadBuffer;
  // The server socket was read in this pass and not acknowledged yet.
  bool FAckDue = false;
  void AcknowledgeNow();
  // A send to the server failed or stalled: what follows is dropped.
  bool FSendFailed = false;
  bool FLostReported = false;
  int FBatchDepth = 0;
  // What the server socket has not taken yet (client lock), and the tick
  // count of its last progress (or of its start).
  TKvByteQueue FServerOut{true};
  uint32_t FServerOutSince = 0;
  // What is left of the room SendPlace handed out last (client lock): the
  // queue keeps its chunks, so that the room stays while the front is
  // written out; an Append or a Clear ends it.
  uint8_t* FPlace = nullptr;
  size_t FPlaceSize = 0;
  // The worker waits for the socket to take output: a thread that leaves
  // bytes in the queue need not wake it (client lock).
  bool FWaitsForWrite = false;
  std::atomic<bool> FRoomWanted{false};
  // Connections that hold their data (SSH-1 input is held back meanwhile).
  std::atomic<int> FHeldConnections{0};
  void WakeRoomWaiters();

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
  // Raises a component event that only reports: skipped when the handler is
  // not assigned, posted with copies of its arguments. Raised under the
  // client or the tunnel-state lock, it is queued and posted later.
  template <class TEvent, class... TArgs>
  void Relay(TEvent TKvSSHCustomForwarding::*Event, TArgs... Args);
  // The same for an event whose handler answers through its arguments:
  // it is handed over at once, the client lock let go meanwhile (raised
  // only inside the protocol, where nothing else depends on the client's
  // state: the handshake, the authentication, a key exchange).
  template <class TEvent, class... TArgs>
  void RelayNow(TEvent TKvSSHCustomForwarding::*Event, TArgs&&... Args);
  bool HoldsLock() const;
  // Posts an event of Conn; the connection object and this worker stay
  // alive until it has run or been dropped.
  void PostConnectionEvent(TKvSSHForwardedConnection* Conn, std::function<void(TKvSSHCustomForwarding*)> Call,
                           bool Bounded = true);

  std::atomic<TKvSSHCustomForwarding*> FOwner;
  std::shared_ptr<TKvHandOffQueue> FHandOff;
  uint64_t FSessionId = 0;
  bool FEventsClosed = false;  // under the connection-list lock
  // The client's tunnel list and the shell tunnel; they go before the client.
  std::unique_ptr<TKvSSHTunnelList> FTunnelList;
  std::unique_ptr<TKvShellSSHTunnel> FShellTunnel;
  std::unique_ptr<TKvSSHClient> FClient;
  TKvServedLock FClientLock;                 // lock 2
  TKvServedLock FTunnelStateLock;            // lock 1
  std::recursive_mutex FConnectionListLock;  // lock 3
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
  std::atomic<std::thread::id> FThreadId{};
  bool FResumed = false;
};
