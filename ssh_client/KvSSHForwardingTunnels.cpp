// Tunnel definitions, the worker's tunnel states, the intercept hooks and
// the forwarded connection's queues, states and thread.
#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSHForwarding.h"

// ---- TKvSSHForwardingTunnel ----

bool TKvSSHForwardingTunnel::Active() const {
  // Active and the bound port are read under the same lock that SetListening takes, so a reader
  // sees both values from one update.
  std::lock_guard<std::mutex> L(FLock);
  return FActive;
}

int TKvSSHForwardingTunnel::BoundPort() const {
  std::lock_guard<std::mutex> L(FLock);
  return FBoundPort;
}

// Both fields change in one locked step, so Active never reads true beside the port of an earlier
// listen; ClearListening leaves the last bound port readable.
void TKvSSHForwardingTunnel::SetListening(int Port) {
  std::lock_guard<std::mutex> L(FLock);
  FActive = true;
  FBoundPort = Port;
}

void TKvSSHForwardingTunnel::ClearListening() {
  std::lock_guard<std::mutex> L(FLock);
  FActive = false;
}

void TKvSSHForwardingTunnel::Close() {
  // Throws ConnectionNotFound when the tunnel has no owner or the owner has no running worker;
  // otherwise the worker closes the matching tunnel state on this thread before the owner's
  // ProcessPendingSync runs.
  std::shared_ptr<TKvSSHForwardingSession> worker = FOwner ? FOwner->Worker() : nullptr;
  if (!worker) throw EKvSSHForwardingError(SSHForwardingText::ConnectionNotFound);
  worker->CloseTunnel(this);
  FOwner->ProcessPendingSync();
}

// ---- Tunnel states ----

void TKvSSHTunnelState::Assign(TKvSSHForwardingTunnel* ATunnel) {
  // The link is set even for null, but then the copied settings keep whatever values they held
  // before.
  SetTunnel(ATunnel);
  if (!ATunnel) return;
  ForwardedHost = ATunnel->ForwardedHost;
  ForwardedPort = ATunnel->ForwardedPort;
  DestHost = ATunnel->DestHost;
  DestPort = ATunnel->DestPort;
  ForwardedUseIPv6 = ATunnel->ForwardedUseIPv6;
  SocketReadBufSize = ATunnel->SocketReadBufSize;
  SocketWriteBufSize = ATunnel->SocketWriteBufSize;
  MaxCacheSize = ATunnel->MaxCacheSize;
  UseDynamicForwarding = ATunnel->UseDynamicForwarding;
  ResolveDynamicForwardingAddresses = ATunnel->ResolveDynamicForwardingAddresses;
}

TKvSSHForwardingTunnel* TKvSSHTunnelState::LockedTunnel() const {
  std::lock_guard<std::mutex> L(FTunnelLock);
  return Tunnel;
}

void TKvSSHTunnelState::SetTunnel(TKvSSHForwardingTunnel* ATunnel) {
  std::lock_guard<std::mutex> L(FTunnelLock);
  Tunnel = ATunnel;
}

bool TKvSSHTunnelState::Matches(const TKvSSHForwardingTunnel* ATunnel) const {
  // Only the four endpoint fields are compared; buffer sizes, IPv6 and dynamic forwarding are
  // ignored, so two tunnels with equal endpoints both match the same state.
  return ATunnel && ForwardedHost == ATunnel->ForwardedHost && ForwardedPort == ATunnel->ForwardedPort &&
         DestHost == ATunnel->DestHost && DestPort == ATunnel->DestPort;
}

std::string TKvSSHTunnelState::ListenHost() const {
  // An empty host would bind every local address and open the tunnel to the
  // whole network; listening beyond this machine must be asked for by name.
  if (!ForwardedHost.empty()) return ForwardedHost;
  // Example: an empty ForwardedHost with ForwardedUseIPv6 true listens on "::1" only.
  return ForwardedUseIPv6 ? "::1" : "127.0.0.1";
}


// ---- Intercept ----

void TKvSSHForwardingIntercept::PassToSocket(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
  // A null connection or a size of zero or less is dropped; the int is cast to size_t only after
  // the positive check.
  if (Conn && Size > 0) Conn->QueueForSocket(Buffer, size_t(Size));
}

void TKvSSHForwardingIntercept::PassToChannel(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
  if (Conn && Size > 0) Conn->QueueForChannel(Buffer, size_t(Size));
}

// ---- Byte queue ----

namespace {
// Room a new chunk starts with: channel data comes in packets of 16 to 32
// KiB, and a few of them make one write to the socket.
constexpr size_t kChunkCapacity = 128 * 1024;
}  // namespace

// Example: on an empty queue, 10 bytes open a chunk with 128 KiB reserved; a following 200 KiB no
// longer fits the remaining room, so a second chunk reserving exactly 200 KiB is opened.
void TKvSSHByteQueue::Append(const uint8_t* Data, size_t Size) {
  if (Size == 0) return;
  // Within the capacity the chunk never moves: a front being written stays.
  if (!FChunks.empty() && FChunks.back().capacity() - FChunks.back().size() >= Size) {
    FChunks.back().insert(FChunks.back().end(), Data, Data + Size);
  } else {
    FChunks.emplace_back();
    FChunks.back().reserve(std::max(Size, kChunkCapacity));
    FChunks.back().assign(Data, Data + Size);
  }
  FSize += Size;
}

// Only the unread part of the first chunk is returned, which may be less than Size(); the pointer
// stays valid until Drop, Take or Clear releases that chunk.
const uint8_t* TKvSSHByteQueue::Front(size_t& Size) const {
  if (FChunks.empty()) {
    Size = 0;
    return nullptr;
  }
  Size = FChunks.front().size() - FFront;
  return FChunks.front().data() + FFront;
}

// A Count larger than the queued bytes empties the queue and stops, and FSize drops only by the
// bytes actually removed.
void TKvSSHByteQueue::Drop(size_t Count) {
  while (Count > 0 && !FChunks.empty()) {
    const size_t n = std::min(Count, FChunks.front().size() - FFront);
    FFront += n;
    FSize -= n;
    Count -= n;
    if (FFront == FChunks.front().size()) {
      FChunks.pop_front();
      FFront = 0;
    }
  }
}

// Example: chunks of 5 and 8 bytes with FFront 2, Take of 6 copies 3 bytes and frees the first
// chunk, then 3 more, leaving FFront 3 and returning 6.
size_t TKvSSHByteQueue::Take(uint8_t* Dest, size_t Size) {
  size_t taken = 0;
  while (taken < Size && !FChunks.empty()) {
    ByteArray& front = FChunks.front();
    size_t n = std::min(Size - taken, front.size() - FFront);
    std::memcpy(Dest + taken, front.data() + FFront, n);
    taken += n;
    FFront += n;
    if (FFront == front.size()) {
      FChunks.pop_front();
      FFront = 0;
    }
  }
  FSize -= taken;
  return taken;
}

void TKvSSHByteQueue::Clear() {
  FChunks.clear();
  FFront = 0;
  FSize = 0;
}

// ---- Forwarded connection ----

TKvSSHForwardedConnection::TKvSSHForwardedConnection(TKvSSHForwardingSession* AWorker) : FWorker(AWorker) {
  // The intercept is fetched once here; a connection made without a worker or owner gets none
  // assigned.
  if (TKvSSHCustomForwarding* owner = AWorker ? AWorker->Owner() : nullptr) FIntercept = owner->Intercept();
}

TKvSSHForwardedConnection::~TKvSSHForwardedConnection() { delete FSocket; }

void TKvSSHForwardedConnection::SetSocket(TKvSocket* ASocket) {
  FSocket = ASocket;
  const bool connected = ASocket && ASocket->Connected();
  const bool connecting = ASocket && ASocket->State() == TKvSocketState::ssConnecting;
  // Connected maps to OPEN, a connect under way to OPENING, and everything else, a null socket
  // included, to CLOSED.
  SetSocketState(connected ? SSH_FWD_STATE_OPEN : connecting ? SSH_FWD_STATE_OPENING : SSH_FWD_STATE_CLOSED);
}

// Repeated calls do nothing once prepared; a non-fatal failure returns false with FPrepared still
// false, so a later call tries again.
bool TKvSSHForwardedConnection::Prepare() {
  if (FPrepared) return true;
  try {
    AllocateResources();
    // Not kept in a member: the thread may end and free this object before
    // an assignment would finish.
    std::thread t([this] {
      {
        std::unique_lock<std::mutex> L(FStateLock);
        // The thread exists from Prepare on but runs the connection only after Start sets
        // FStarted.
        FStartCond.wait(L, [&] { return FStarted; });
      }
      Run();
    });
    t.detach();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
    return false;
  }
  FPrepared = true;
  return true;
}

void TKvSSHForwardedConnection::Start() {
  std::lock_guard<std::mutex> L(FStateLock);
  FStarted = true;
  FStartCond.notify_all();
}

void TKvSSHForwardedConnection::Resume() {
  if (!Prepare()) throw std::runtime_error("No thread for the forwarded connection");
  Start();
}

void TKvSSHForwardedConnection::ChannelFailed(int Code) {
  // The code is stored before the close so that the connection's thread finds it in
  // RaiseChannelError.
  FChannelError = Code;
  ChannelClosed();
}

void TKvSSHForwardedConnection::RaiseChannelError() {
  // exchange(0) reports a stored code at most once; zero means there is nothing to report.
  if (const int code = FChannelError.exchange(0)) FWorker->DoConnectionError(this, code);
}

// The thread owns the object: the channel error is raised while the worker is still reachable, the
// close is reported, and the object deletes itself last.
void TKvSSHForwardedConnection::Run() {
  try {
    Execute();
  } catch (...) {
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
  RaiseChannelError();
  {
    // Waits for a ChannelClosed that is still finishing.
    std::lock_guard<std::mutex> L(FStateLock);
    FChannel = nullptr;
  }
  // After this the worker may be gone: nothing below touches it.
  FWorker->DoConnectionClose(this);
  delete this;
}

TKvSSHForwardingIntercept* TKvSSHForwardedConnection::Intercept() const {
  // Once detached (its close reported or the session ended) no intercept hook is called for this
  // connection.
  return FDetached.load() ? nullptr : FIntercept;
}

void TKvSSHForwardedConnection::AttachChannel(TKvSSHTunnelConnection* Channel) {
  {
    std::lock_guard<std::mutex> L(FStateLock);
    FChannel = Channel;
    FChannelState = SSH_FWD_STATE_OPEN;
  }
  WakePump();
}

void TKvSSHForwardedConnection::RequestClose(bool Flush) {
  {
    std::lock_guard<std::mutex> L(FStateLock);
    FCloseRequest = true;
    // A later request overwrites the flush choice of an earlier one.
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
  // If the session no longer admits events or the connection is detached, the data falls back to
  // the socket queue, so nothing is lost; intercepted data reaches the socket only through
  // PassToSocket.
  if (FIntercept) {
    TKvSSHConnectionEventScope scope(FWorker, this);
    if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) {
      i->InterceptChannelData(this, Buffer, Size);
      intercepted = true;
    }
  }
  if (!intercepted) QueueForSocket(Buffer, size_t(Size));
  // Counted whether the intercept took the data or it was queued.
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
