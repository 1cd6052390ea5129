#pragma once
// One accepted local connection and its pump thread, as the component's
// events show it (its counters and states may be read from any thread).
// Created suspended by the listening thread. The object is counted: its
// thread holds it until its body ends, and each event posted for it holds
// it until that event has run, so that a handler never sees it gone.
//
// Locks: the state lock and the socket-queue lock are leaves (locks 4 of
// the order in KvSSHForwardingSession.h); the event bookkeeping (FDetached,
// FCloseReported, FInFlight) is under the worker's connection-list lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/KvByteQueue.h"
#include "ssh_client/forwarding/KvSSHForwardingEvents.h"
#include "ssh_client/forwarding/KvSSHForwardingTunnel.h"

class TKvSSHForwardingSession;
class TKvSSHForwardingIntercept;
class TKvSSHTunnelConnection;
class TKvLocalPortForwardSSHTunnel;
class TKvSocket;

class TKvSSHForwardedConnection : public TKvSSHTunnelSettings {
 public:
  explicit TKvSSHForwardedConnection(TKvSSHForwardingSession* AWorker);
  virtual ~TKvSSHForwardedConnection();
  TKvSSHForwardedConnection(const TKvSSHForwardedConnection&) = delete;
  TKvSSHForwardedConnection& operator=(const TKvSSHForwardedConnection&) = delete;

  // Gets what the pump needs (its wake-up event, its thread, which waits
  // until Start): false, with nothing started, when the system has none
  // left. The thread lets go of the object when the body has ended (after
  // DoConnectionClose), so nothing may use it once it has started, but for
  // a hold taken before.
  bool Prepare();
  void Start();
  // Prepare and Start; raises std::runtime_error when Prepare fails.
  void Resume();
  // A hold on the object: it is freed when the last hold goes (the first
  // one belongs to whoever created it, and goes with Release).
  std::shared_ptr<void> Hold();
  void Release();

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

  // Settings copied at accept: the tunnel's (its base), and these.
  // The priority its thread takes when it starts.
  TKvSSHForwardingPriority Priority = sfpNormal;
  // Inert, kept for the settings files that store it: the pump waits on its
  // socket and its wake-up event instead of pacing itself.
  bool AutoAdjustPriority = true;
  int KeepAlivePeriod = 0;
  int BoundPort = 0;
  bool UsingIPv6 = false;
  // Dynamic forwarding: the destination of the local client's request.
  std::string SocksDestHost;
  int SocksDestPort = 0;

 protected:
  // The pump. The base has no socket or channel to move bytes between and
  // ends at once.
  virtual void Execute() {}
  // What the pump needs besides its thread; raises when it cannot be had.
  virtual void AllocateResources() {}
  // Its end: the descriptors of what AllocateResources got go now, not when
  // the last posted event lets go of the object.
  virtual void ReleaseResources() {}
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
  TKvByteQueue& SocketQueue() { return FSocketQueue; }
  // The channel queue, for a pump that sends from it in place.
  TKvByteQueue& ChannelQueue() { return FChannelQueue; }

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
  TKvByteQueue FSocketQueue;
  TKvByteQueue FChannelQueue;
  // Under the session's connection-list lock: once detached nothing more
  // is raised for it; events and hook calls in flight keep it alive.
  std::atomic<bool> FDetached{false};
  bool FCloseReported = false;
  int FInFlight = 0;
  // A change event is posted and has not run yet.
  std::atomic<bool> FChangePending{false};
  // Waits for room in the worker's output queue.
  std::atomic<bool> FWantsRoom{false};
  std::atomic<int> FHolds{1};
};
