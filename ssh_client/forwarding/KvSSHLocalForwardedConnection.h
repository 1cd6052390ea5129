#pragma once
// The pump of one local port-forwarding connection: it waits on its local
// socket and one wake-up event and moves the bytes between the socket and
// the connection's "direct-tcpip" channel, one object per direction. The
// worker writes channel data to the socket itself at the end of its pass
// when nothing waits before it.
#include <atomic>
#include <memory>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvEvent.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/forwarding/KvSSHForwardedConnection.h"
#include "ssh_client/forwarding/KvSSHForwardingIntercept.h"
#include "ssh_client/forwarding/KvSSHForwardingScopes.h"


class TKvSSHLocalForwardedConnection : public TKvSSHForwardedConnection {
 public:
  using TKvSSHForwardedConnection::TKvSSHForwardedConnection;

  // Channel data (worker thread, client lock held): queued, and written out
  // by the worker at the end of its pass; dropped once the local socket has
  // closed. A socket queue that has reached its limit holds the channel's
  // window (and, on SSH-1, which has none, every read from the server), so
  // that a slow local reader stops the server instead of filling memory.
  void DeliverChannelData(TKvSSHTunnelConnection* Channel, const uint8_t* Buffer, int Size) {
    if (Size <= 0) return;
    size_t queued;
    if (Intercept()) {
      ChannelDataReceived(Buffer, Size);
      queued = SocketQueueSize();
    } else {
      std::lock_guard<std::mutex> Q(SocketQueueLock());
      AddReceivedFromChannel(Size);
      if (SocketState() == SSH_FWD_STATE_CLOSED) return;
      SocketQueue().Append(Buffer, size_t(Size));
      queued = SocketQueue().Size();
    }
    if (!FHeld.load() && queued >= QueueLimit()) SetHeld(Channel, true);
  }
  // Writes what the socket takes now, from the worker thread; the pump is
  // told, for what is left and for its change event.
  void FlushFromWorker() {
    WriteQueued();
    // The pump is needed for what is left, for a full socket, for the
    // change event of the bytes written, and to let go of a hold once the
    // queue has gone down (nothing else comes for a held channel).
    if (FSocketFull || FSocketFailed || FHeld || Worker()->Settings().ConnectionChangeAssigned ||
        !SocketQueueEmpty())
      WakePump();
  }
  // Coalesced: one wake-up per pass of the pump, however many arrive.
  void WakePump() override {
    if (FWake && !FWakePending.exchange(true)) FWake->Set();
  }
  bool FlushPending = false;  // in the worker's list (client lock)
  // Dynamic forwarding: the SOCKS answer waits for the channel's open or
  // refusal, and goes out on the worker's thread before any channel data.
  void AnswerSocks(bool Granted, int ReasonCode = 0) {
    if (!FSocksPending.exchange(false)) return;
    int code = 1;  // general failure
    if (ReasonCode == SSH_TUNNEL_ADMINISTRATIVELY_PROHIBITED) code = 2;
    else if (ReasonCode == SSH_TUNNEL_CONNECT_FAILED) code = 5;
    std::lock_guard<std::mutex> Q(SocketQueueLock());
    if (TKvSocket* s = Socket(); s && s->Connected() && s->SocksReply(Granted, code) != 0) FSocketFailed = true;
  }

 protected:
  void Execute() override;
  // The wake-up event: a descriptor, which may be the one the system has
  // no more of.
  void AllocateResources() override { FWake = std::make_unique<TKvEvent>(false, false); }
  // Nothing wakes the pump once it has ended.
  void ReleaseResources() override { FWake.reset(); }

 private:
  // The local client's bytes to the channel. Its states, in the order they
  // come:
  //   Reading     a read may find bytes;
  //   Waiting     the last read took all there was: the next waits for the
  //               socket to say there is more;
  //   WaitingForWindow  the open channel takes nothing now (its window is
  //               used up, or the output to the server is full): the bytes
  //               stay in the socket until it does (its OnCanSend, or room
  //               in the output, wakes the pump);
  //   Full        the channel queue has reached its limit: no read until
  //               the channel has taken some;
  //   Draining    nothing more is read (the local client ended its side, or
  //               its socket closed): the queue goes to the channel;
  //   HalfClosed  the local client's end went to the channel as its EOF;
  //   Done        nothing more goes this way.
  class TUpstream {
   public:
    enum class TState { Reading, Waiting, WaitingForWindow, Full, Draining, HalfClosed, Done };
    explicit TUpstream(TKvSSHLocalForwardedConnection& Conn);
    TState State() const { return FState; }
    // One pass: read, hand over, end. True when something moved.
    bool Step();
    // The wait of the pass is about to start: whether it waits for bytes.
    bool WantsRead();

   private:
    bool Read();
    // The read goes straight into the packets of the channel, when it takes
    // data now and nothing is queued before.
    enum class TDirect { Done, ChannelBusy, NotNow };
    TDirect ReadIntoChannel(bool& Worked);
    void Received(const uint8_t* Data, size_t Size);
    bool SendQueued();
    bool SendDirect(const uint8_t* Data, size_t Size);
    bool SendEOF();
    // The state that follows from the queue and the socket while reading.
    void Settle();

    TKvSSHLocalForwardedConnection& FConn;
    TState FState = TState::Reading;
    bool FEOFDue = false;  // the local client ended its side (not a close)
    size_t FReadSize;
    size_t FCacheLimit;
    // Not zeroed: an idle connection's buffer costs no resident memory.
    std::unique_ptr<uint8_t[]> FBuffer;
  };

  // The channel's bytes to the local client. Its states:
  //   Open     what comes is written as the socket takes it;
  //   Blocked  the socket takes nothing now: the pump waits until it does;
  //   Closing  the channel is closing or closed: what is left goes out, then
  //            the socket closes (at once when the close asks for no flush,
  //            or when the local client has taken nothing for the stall
  //            time);
  //   Done     the socket has closed.
  class TDownstream {
   public:
    enum class TState { Open, Blocked, Closing, Done };
    explicit TDownstream(TKvSSHLocalForwardedConnection& Conn);
    TState State() const;
    bool Step();
    bool WantsWrite() const { return FConn.FSocketFull.load(); }
    // Time until the stall limit of a closing channel, or KvInfinite.
    int TimeLeft(uint32_t Now) const;

   private:
    TKvSSHLocalForwardedConnection& FConn;
    int64_t FLastSent = 0;
    int64_t FLastReceived = 0;
    // A local client that stops reading for good must not keep the
    // connection (and the worker) alive once the channel has gone: the
    // time runs from the channel's close or the last byte written.
    int FStall;
    uint32_t FLastWrite;
    bool FChannelGone = false;
  };

  // The pump's loop, until both sides have closed.
  void Pump();
  // The socket failed or its client went: it closes.
  bool CheckSocket();
  // The change event, the work event and the channel's keep-alive.
  void Report(bool Worked, uint32_t& LastKeepAlive);
  // Nothing moved: waits for the socket, for channel data, a close or a
  // window that grew (each wakes the pump), or for the keep-alive.
  void WaitForWork(TUpstream& Up, const TDownstream& Down, uint32_t LastKeepAlive);
  size_t QueueLimit() const { return size_t(std::max(MaxCacheSize, 65536)); }
  TKvSSHTunnelConnection* Channel() {
    std::lock_guard<std::mutex> L(StateLock());
    return FChannel;
  }
  // Writes from the socket queue until it is empty or the socket is full;
  // true when the socket took bytes. Sets FSocketFull.
  bool WriteQueued();
  void CloseSocket();
  bool ChannelTakes(TKvSSHTunnelConnection* Channel);
  // Holds the channel's data or lets go (client lock held).
  void SetHeld(TKvSSHTunnelConnection* Channel, bool Held);
  // Lets go once the local client has taken half of the queue, or once its
  // socket has closed (what was queued for it has gone with it).
  void ReleaseHold();
  // The server side of the local client's SOCKS request, then the channel
  // to its destination; false when the request failed or was refused.
  bool SocksHandshake();
  void Changed() {
    TKvSSHConnectionEventScope scope(Worker(), this);
    if (TKvSSHForwardingIntercept* i = scope ? Intercept() : nullptr) i->InterceptConnectionChange(this);
  }

  std::unique_ptr<TKvEvent> FWake;
  std::atomic<bool> FWakePending{false};
  std::atomic<bool> FHeld{false};
  std::atomic<bool> FSocketFull{false};
  std::atomic<bool> FSocketFailed{false};
  std::atomic<bool> FSocksPending{false};
};
