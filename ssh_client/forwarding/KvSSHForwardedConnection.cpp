/*
 * Ties one accepted local socket to an SSH channel and runs a detached pump thread between them.
 * Prepare allocates resources and starts a thread that blocks until Start. Run executes the pump,
 * reports any stored channel error, clears the channel, reports the close to the worker, frees
 * resources and queues, and then drops its hold. Other threads feed the pump through
 * AttachChannel, RequestClose, ChannelClosed and ChannelDataReceived; each changes state under a
 * lock and then calls WakePump. The lifetime is counted in FHolds, and the object deletes itself
 * when the last hold is released.
 */
#include "ssh_client/forwarding/KvSSHForwardedConnection.h"

#include <stdexcept>
#include <thread>

#include "platform/KvExceptionFilter.h"
#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/forwarding/KvSSHForwardingScopes.h"
#include "ssh_client/forwarding/KvSSHForwardingSession.h"
#include "ssh_client/forwarding/KvSSHForwardingSettings.h"

TKvSSHForwardedConnection::TKvSSHForwardedConnection(TKvSSHForwardingSession* AWorker) : FWorker(AWorker) {
  // The intercept is copied once, here; with no worker or no owner the connection has none.
  if (TKvSSHCustomForwarding* owner = AWorker ? AWorker->Owner() : nullptr) FIntercept = owner->Intercept();
}

TKvSSHForwardedConnection::~TKvSSHForwardedConnection() { delete FSocket; }

void TKvSSHForwardedConnection::SetSocket(TKvSocket* ASocket) {
  FSocket = ASocket;
  const bool connected = ASocket && ASocket->Connected();
  const bool connecting = ASocket && ASocket->State() == TKvSocketState::ssConnecting;
  // Null or unconnected sockets count as closed, connecting ones as opening.
  SetSocketState(connected ? SSH_FWD_STATE_OPEN : connecting ? SSH_FWD_STATE_OPENING : SSH_FWD_STATE_CLOSED);
}

bool TKvSSHForwardedConnection::Prepare() {
  // A second call starts no second thread. A failed call leaves FPrepared false, so a later call
  // tries again.
  if (FPrepared) return true;
  const bool ready = KvGuard([&] {
    AllocateResources();
    // Not kept in a member: the thread may end and free this object before
    // an assignment would finish.
    std::thread t([this] {
      {
        std::unique_lock<std::mutex> L(FStateLock);
        // The predicate covers spurious wake-ups and a Start that ran before the thread reached
        // the wait.
        FStartCond.wait(L, [&] { return FStarted; });
      }
      Run();
    });
    t.detach();
  });
  FPrepared = ready;
  return ready;
}

void TKvSSHForwardedConnection::Start() {
  std::lock_guard<std::mutex> L(FStateLock);
  // Set under the lock so the waiting thread cannot miss the change between its check and its
  // wait.
  FStarted = true;
  FStartCond.notify_all();
}

void TKvSSHForwardedConnection::Resume() {
  if (!Prepare()) throw std::runtime_error("No thread for the forwarded connection");
  Start();
}

std::shared_ptr<void> TKvSSHForwardedConnection::Hold() {
  ++FHolds;
  // The deleter calls Release instead of delete. For example, FHolds starts at 1; a posted event's
  // Hold makes it 2; the end of Run makes it 1; dropping the event's pointer makes it 0 and frees
  // the object.
  return std::shared_ptr<void>(this, [](void* P) { static_cast<TKvSSHForwardedConnection*>(P)->Release(); });
}

void TKvSSHForwardedConnection::Release() {
  if (--FHolds == 0) delete this;
}

void TKvSSHForwardedConnection::ChannelFailed(int Code) {
  // The code is stored before the close wakes the pump, so Run finds it once Execute returns.
  FChannelError = Code;
  ChannelClosed();
}

void TKvSSHForwardedConnection::RaiseChannelError() {
  // exchange(0) reports each failure once, even if this is called again.
  if (const int code = FChannelError.exchange(0)) FWorker->DoConnectionError(this, code);
}

void TKvSSHForwardedConnection::Run() {
  KvSSHApplyThreadPriority(Priority);
  KvGuard([&] { Execute(); });
  RaiseChannelError();
  {
    // Waits for a ChannelClosed that is still finishing.
    std::lock_guard<std::mutex> L(FStateLock);
    // Taking the lock also waits out a ChannelClosed that is still running on another thread.
    FChannel = nullptr;
  }
  // After this the worker may be gone: nothing below touches it.
  FWorker->DoConnectionClose(this);
  // What it held goes now, not when its last event has run.
  ReleaseResources();
  // The channel queue needs no lock because only the pump uses it; the client's thread may still
  // append to the socket queue, so that one is locked.
  FChannelQueue.Clear();
  {
    std::lock_guard<std::mutex> L(FSocketQueueLock);
    FSocketQueue.Clear();
  }
  // This can free the object, so nothing may follow it.
  Release();
}

TKvSSHForwardingIntercept* TKvSSHForwardedConnection::Intercept() const {
  // Once detached, the intercept is hidden even though FIntercept still holds it.
  return FDetached.load() ? nullptr : FIntercept;
}

void TKvSSHForwardedConnection::AttachChannel(TKvSSHTunnelConnection* Channel) {
  {
    std::lock_guard<std::mutex> L(FStateLock);
    // The channel and its state change together, so the pump never sees one without the other.
    FChannel = Channel;
    FChannelState = SSH_FWD_STATE_OPEN;
  }
  WakePump();
}

void TKvSSHForwardedConnection::RequestClose(bool Flush) {
  {
    std::lock_guard<std::mutex> L(FStateLock);
    FCloseRequest = true;
    // Repeated requests keep the Flush of the last one.
    FFlushOnClose = Flush;
  }
  WakePump();
}

bool TKvSSHForwardedConnection::CloseRequested(bool& Flush) {
  std::lock_guard<std::mutex> L(FStateLock);
  Flush = FFlushOnClose;
  return FCloseRequest;
}

void TKvSSHForwardedConnection::ChannelClosed() {
  {
    TKvSSHConnectionEventScope scope(FWorker, this);
    // The hook runs only when the event scope admits it and the connection is not detached.
    if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) i->InterceptChannelClose(this);
  }
  // All under the state lock, which the end of the pump takes before the
  // object goes: it may go as soon as both states read closed.
  std::lock_guard<std::mutex> L(FStateLock);
  FChannelState = SSH_FWD_STATE_CLOSED;
  FChannel = nullptr;
  WakePump();
}

void TKvSSHForwardedConnection::ChannelDataReceived(const uint8_t* Buffer, int Size) {
  if (Size <= 0) return;
  bool intercepted = false;
  // Without a configured intercept no event scope is taken. Data an intercept took is not queued
  // for the socket.
  if (FIntercept) {
    TKvSSHConnectionEventScope scope(FWorker, this);
    if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) {
      i->InterceptChannelData(this, Buffer, Size);
      intercepted = true;
    }
  }
  if (!intercepted) QueueForSocket(Buffer, size_t(Size));
  // Counts every byte received from the channel, whether it was intercepted or queued.
  FReceivedFromChannel += Size;
  WakePump();
}

void TKvSSHForwardedConnection::QueueForSocket(const uint8_t* Buffer, size_t Size) {
  std::lock_guard<std::mutex> L(FSocketQueueLock);
  FSocketQueue.Append(Buffer, Size);
}

size_t TKvSSHForwardedConnection::TakeForSocket(uint8_t* Buffer, size_t Size) {
  std::lock_guard<std::mutex> L(FSocketQueueLock);
  return FSocketQueue.Take(Buffer, Size);
}

size_t TKvSSHForwardedConnection::SocketQueueSize() const {
  std::lock_guard<std::mutex> L(FSocketQueueLock);
  return FSocketQueue.Size();
}

void TKvSSHForwardedConnection::QueueForChannel(const uint8_t* Buffer, size_t Size) {
  FChannelQueue.Append(Buffer, Size);
}

size_t TKvSSHForwardedConnection::TakeForChannel(uint8_t* Buffer, size_t Size) {
  return FChannelQueue.Take(Buffer, Size);
}
