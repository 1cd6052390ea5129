#pragma once
// The pump of one local port-forwarding connection: it waits on its local
// socket and one wake-up event and moves the bytes between the socket and
// the connection's "direct-tcpip" channel. The worker writes channel data
// to the socket itself at the end of its pass when nothing waits before it.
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
  // The pump's loop, until both sides have closed.
  void Pump();
  size_t QueueLimit() const { return size_t(std::max(MaxCacheSize, 65536)); }
  TKvSSHTunnelConnection* Channel() {
    std::lock_guard<std::mutex> L(StateLock());
    return FChannel;
  }
  // Writes from the socket queue until it is empty or the socket is full;
  // true when the socket took bytes. Sets FSocketFull.
  bool WriteQueued();
  void CloseSocket();
  // Hands Data to the channel when it can take it now (client lock): its
  // window is open and the worker's output queue to the server is not full
  // (the pump is woken once it has room again).
  bool SendDirect(const uint8_t* Data, size_t Size);
  bool ChannelTakes(TKvSSHTunnelConnection* Channel);
  // Hands the channel queue to the channel while it can take more.
  bool SendQueued(uint8_t* Buffer, size_t Size);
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
