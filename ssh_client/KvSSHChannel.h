#pragma once
// One channel of the SSH client (RFC 4254): its numbers, both windows, the
// send cache and its close state. TKvSSHTunnelConnection is the base;
// TKvSSHClientTunnelConnection is what the client creates, and it sends.
//
// The channel owns its state. Its close is two halves, as OpenSSH's nchan
// draws them: what the client has done to its own direction (TOut) and what
// the server has done to its (TIn); a close that waits for something (the
// server's confirmation, the send cache) says what it waits for (TCloseWait).
// Every change of a half goes through one place and raises OnStateChange.
// The channel table routes the server's messages to the channel's
// operations for them (ServerConfirmed, ServerEOF, ...); the channel sends
// through its host, the protocol branch that opened it.
//
// Ownership: the client's channel table (KvSSHChannelTable) owns every
// channel object. A channel lives from the open request until the server's
// CLOSE (or the refusal, or the end of the connection); its user (the
// tunnel's handlers, the forwarding worker) holds a pointer only until the
// close notice (OnClose / the tunnel's OnClose) reached it, and must not
// free it.
//
// Threads: every operation runs under its table's lock, the one that
// serialises the connection (taken by SendData, CanSend, Close, SendEOF and
// SetReceiveHeld themselves; inert with the client's ThreadSafe False, in
// which case the caller serialises). Events run on the thread that runs the
// client, inside that lock.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/KvTypes.h"

class TKvSSHClient;
class TKvCustomSSHTunnel;
class TKvSSHTunnelConnection;
class TKvSSHChannelTable;

// RemoteChannel until the server has confirmed the open.
constexpr uint32_t SSH_CHANNEL_UNASSIGNED = 0xFFFFFFFFu;

// Why a channel ended (its close notice's argument).
enum : uint8_t {
  SSH_CLOSE_NORMAL = 0,      // also after an exit status
  SSH_CLOSE_SIGNAL = 1,      // the remote command was ended by a signal
  SSH_CLOSE_CONNECTION = 2,  // the connection ended
};

// RequestState of a session channel.
enum : int {
  SSH_CHANNEL_REQUEST_NONE = 0,
  SSH_CHANNEL_REQUEST_PTY = 2,
  SSH_CHANNEL_REQUEST_SHELL = 6,
};

using TSSHChannelDataEvent = std::function<void(TKvSSHTunnelConnection* Sender, const uint8_t* Buffer, int Size)>;
using TSSHChannelCloseEvent = std::function<void(TKvSSHTunnelConnection* Sender, uint8_t CloseType)>;
using TSSHChannelNotifyEvent = std::function<void(TKvSSHTunnelConnection* Sender)>;
// A half of the channel changed: the transition in words ("out: eof sent").
using TSSHChannelStateEvent = std::function<void(TKvSSHTunnelConnection* Sender, const std::string& Transition)>;
// Writes channel data straight into the packets that carry it: gets their
// payload places in order and returns how many bytes it wrote there, from
// the first place on (a negative number: none, and what it tells).
using TKvSSHChannelFill = std::function<ptrdiff_t(const iovec* Pieces, int Count)>;

// What a channel asks of the protocol branch that opened it: the messages it
// sends, the state it goes by, and what its user's close becomes.
class TKvSSHChannelHost {
 public:
  virtual ~TKvSSHChannelHost() = default;
  // CHANNEL_DATA, in packets of at most the server's maximum packet.
  virtual void ChannelSendData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) = 0;
  // The same for at most Max bytes that Fill writes into the packets'
  // places; false (Fill not called) when the host builds no packets in
  // place now.
  virtual bool ChannelSendDataFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
                                   ptrdiff_t& Filled) {
    return false;
  }
  virtual void ChannelSendEOF(uint32_t RemoteChannel) = 0;
  virtual void ChannelSendClose(uint32_t RemoteChannel) = 0;
  virtual void ChannelSendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes) = 0;
  // Channel data waits in the caches: from the start of a key exchange
  // until the client's NEWKEYS has put new keys in force.
  virtual bool ChannelSendHeld() const = 0;
  // The receive window is refilled by DefaultWindowSize once it falls under
  // MinWindowSize.
  virtual int ChannelMinWindowSize() const = 0;
  virtual int ChannelDefaultWindowSize() const = 0;
  // The user's Close, after its notice (unless it waits for the cache):
  // normally the channel's CloseOut.
  virtual void ChannelClose(TKvSSHTunnelConnection* Channel, bool Flush) = 0;
};

class TKvSSHTunnelConnection {
 public:
  // The client's side of the channel (RFC 4254, 5.3).
  enum class TOut : uint8_t {
    Open,       // data goes out as the window allows
    EOFWanted,  // SendEOF: CHANNEL_EOF goes out once the cache has been sent
    EOFSent,    // nothing more goes out but the CLOSE
    CloseSent,
  };
  // The server's side.
  enum class TIn : uint8_t {
    Open,
    EOFReceived,    // the server sends no more data
    CloseReceived,  // the server has closed (or gone)
  };
  // What a close of the client waits for; a later value outranks an
  // earlier one.
  enum class TCloseWait : uint8_t {
    None,
    DrainAnswer,   // the server's EOF came: EOF and CLOSE once the cache is sent
    Drain,         // Close with FlushCachedData: notice, EOF and CLOSE once the cache is sent
    Confirmation,  // closed while opening: the CLOSE goes out when the server confirms
  };

  TKvSSHTunnelConnection();
  // Unlinks the object from its table and its tunnel when still linked.
  virtual ~TKvSSHTunnelConnection();
  TKvSSHTunnelConnection(const TKvSSHTunnelConnection&) = delete;
  TKvSSHTunnelConnection& operator=(const TKvSSHTunnelConnection&) = delete;

  // ---- Fields ----
  // None once the client has dropped the channel.
  TKvSSHClient* Client() const { return FClient; }
  virtual void SetClient(TKvSSHClient* Value) { FClient = Value; }
  // A listed channel is found by its numbers: its table hears of a change.
  uint32_t LocalChannel() const { return FLocalChannel; }
  virtual void SetLocalChannel(uint32_t Value);
  // SSH_CHANNEL_UNASSIGNED until OPEN_CONFIRMATION.
  uint32_t RemoteChannel() const { return FRemoteChannel; }
  virtual void SetRemoteChannel(uint32_t Value);
  // The server has confirmed the open.
  bool Confirmed() const { return FConfirmed; }
  bool CloseSent() const { return FOut == TOut::CloseSent; }
  virtual void SetCloseSent(bool Value);
  bool CloseReceived() const { return FIn == TIn::CloseReceived; }
  virtual void SetCloseReceived(bool Value);
  int ChannelKind() const { return FChannelKind; }
  virtual void SetChannelKind(int Value) { FChannelKind = Value; }
  int RequestState() const { return FRequestState; }
  virtual void SetRequestState(int Value) { FRequestState = Value; }
  int ExitStatus() const { return FExitStatus; }
  virtual void SetExitStatus(int Value) { FExitStatus = Value; }
  const std::string& ExitSignal() const { return FExitSignal; }
  virtual void SetExitSignal(const std::string& Value) { FExitSignal = Value; }
  const std::string& ExitMessage() const { return FExitMessage; }
  virtual void SetExitMessage(const std::string& Value) { FExitMessage = Value; }
  uint8_t CloseType() const { return FCloseType; }
  virtual void SetCloseType(uint8_t Value) { FCloseType = Value; }
  uint32_t RemoteWindow() const { return FRemoteWindow; }
  virtual void SetRemoteWindow(uint32_t Value) { FRemoteWindow = Value; }
  uint32_t RemoteMaxPacket() const { return FRemoteMaxPacket; }
  virtual void SetRemoteMaxPacket(uint32_t Value) { FRemoteMaxPacket = Value; }
  // Bytes handed to SendData that the server's window has not let out yet.
  size_t SendCacheLength() const { return FCacheEnd - FCacheStart; }
  int32_t LocalWindow() const { return FLocalWindow; }
  virtual void SetLocalWindow(int32_t Value) { FLocalWindow = Value; }
  // Bytes the server may still send: the window announced at the open plus
  // every adjustment sent, less what arrived. LocalWindow drives the refills
  // (it starts at 0 for a "direct-tcpip" channel); this one is enforced.
  uint32_t ReceiveWindow() const { return FReceiveWindow; }
  bool CloseWhenSent() const { return FCloseWait == TCloseWait::Drain; }
  virtual void SetCloseWhenSent(bool Value);
  TKvCustomSSHTunnel* Tunnel() const { return FTunnel; }
  // The caller's value given at the open (the forwarding worker's connection).
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }

  // The server has sent its EOF (it sends no more data).
  bool EOFReceived() const { return FIn != TIn::Open; }
  // EOF has been asked for with SendEOF (it goes out after the cached bytes).
  bool EOFRequested() const { return FOut != TOut::Open; }
  bool EOFSent() const { return FOut == TOut::EOFSent || (FOut == TOut::CloseSent && FEOFWentOut); }

  // ---- Close state ----
  TOut OutState() const { return FOut; }
  TIn InState() const { return FIn; }
  TCloseWait CloseWait() const { return FCloseWait; }
  // Both halves in words, for a log.
  std::string StateText() const;

  // ---- Receive window hold ----
  // While set, the client does not refill the receive window, so the server
  // stops once the window is used up: a consumer that cannot keep up (a full
  // local socket queue) holds it and memory stays bounded. Clearing it
  // refills the window at once when it is below the client's MinWindowSize.
  // Takes the table's lock.
  bool ReceiveHeld() const { return FReceiveHeld; }
  void SetReceiveHeld(bool Value);

  // ---- Raisers ----
  virtual void DoData(const uint8_t* Buffer, int Size);
  virtual void DoExtendedData(const uint8_t* Buffer, int Size);
  // The tunnel's DoClose (when the channel has a tunnel), then OnClose.
  virtual void DoClose(uint8_t ACloseType);
  void DoCanSend();

  // ---- Operations ----
  // Sends what the server's window allows and keeps the rest in the send
  // cache; SendData(nullptr, 0) only drains the cache. Bytes given after the
  // channel's close (or after SendEOF) are dropped.
  virtual void SendData(const uint8_t* Buffer, size_t Size) = 0;
  // Sends at most Max bytes that Fill writes straight into their packets,
  // within the server's window, where SendData would send at once (nothing
  // cached, the window open, no key exchange holding data back). False, and
  // Fill not called, otherwise: the caller goes by SendData. Filled is
  // Fill's result; the bytes it wrote have gone.
  virtual bool SendDataFrom(size_t Max, const TKvSSHChannelFill& Fill, ptrdiff_t& Filled) { return false; }
  // True while the channel takes data: it is not closing, no EOF was asked
  // for, and the cache is below the server's window (so a sender that asks
  // first keeps the cache within one window, key exchanges included). When
  // it turns True again, OnCanSend is raised.
  virtual bool CanSend();
  // Closes the channel: without FlushCachedData, or with nothing cached, the
  // close notice is raised at once and EOF and CLOSE go out (for a channel
  // the server has not confirmed yet they go out when it does, and it is not
  // reported open). With FlushCachedData and bytes cached, the notice, EOF
  // and CLOSE follow when the cache has been sent.
  void Close(bool FlushCachedData);
  // Ends the client's direction (half-close): CHANNEL_EOF goes out after
  // the cached bytes; the server's data still arrives.
  void SendEOF();

  // ---- The channel table and the protocol branch ----
  // Listed in Table (for AClient), numbered Local, for Tunnel, sending
  // through Host; Window is what the open announces, the server's data
  // within it is enforced.
  void Attach(TKvSSHClient* AClient, TKvSSHChannelTable* Table, TKvSSHChannelHost* Host, uint32_t Local,
              TKvCustomSSHTunnel* ATunnel, uint32_t Window);
  // The branch's close (the client's CloseChannel): with Flush and bytes cached the
  // close waits for the cache; before the confirmation it waits for that.
  void CloseOut(bool Flush);
  // OPEN_CONFIRMATION: the server's number, window and maximum packet.
  // False when the channel was closed while opening (the CLOSE has gone
  // out, and the channel is not to be reported open).
  bool ServerConfirmed(uint32_t Remote, uint32_t Window, uint32_t MaxPacket);
  // WINDOW_ADJUST, the OpenSSH quirk of the doubled first window applied.
  void ServerWindowAdjust(uint32_t Bytes, bool OpenSSHQuirk);
  // CHANNEL_DATA or EXTENDED_DATA of Length bytes has been checked against
  // the window: the window bookkeeping and its refill, before delivery.
  void ServerData(uint32_t Length);
  void ServerEOF();
  // CHANNEL_CLOSE: answered with the own CLOSE unless sent.
  void ServerClose();
  // The server has gone: nothing more may be sent.
  void ConnectionGone(bool SSH1);
  // The cache ran empty: what waited for it (the close, the EOF) goes out.
  void FinishDrained();
  // Refills the receive window when it is below MinWindowSize (and not
  // held).
  void RefillWindow();
  // Raises the close notice unless it has been raised; false when the
  // channel was dropped meanwhile.
  bool NotifyClosed(uint8_t ACloseType);
  // The table drops the channel: out of its table and tunnel.
  void Detach();
  // The tunnel goes: the channel forgets it.
  void ForgetTunnel() { FTunnel = nullptr; }
  bool Dropped() const { return FDropped; }
  // Frees the object, or, while it is in use, has its last user free it.
  void Free();

  // ---- Events (the channel is the Sender) ----
  TSSHChannelDataEvent OnData;
  TSSHChannelCloseEvent OnClose;
  TSSHChannelDataEvent OnExtendedData;
  // CanSend has become True again (the window grew, or the bytes held during
  // a key exchange went out): a sender that stopped can go on.
  TSSHChannelNotifyEvent OnCanSend;
  // A half of the close changed.
  TSSHChannelStateEvent OnStateChange;

 protected:
  friend class TKvSSHChannelUse;

  // True when new bytes are taken (not closing, no EOF asked for).
  bool Accepting() const { return FOut == TOut::Open && FIn != TIn::CloseReceived; }
  bool Closed() const { return FOut == TOut::CloseSent || FIn == TIn::CloseReceived; }
  void SetOut(TOut Value);
  void SetIn(TIn Value);
  void SetCloseWait(TCloseWait Value);
  // EOF and CLOSE go out (EOF unless sent or the server closed).
  void SendClose();

  // Send cache: bytes [FCacheStart, FCacheEnd) of FCache. The array grows
  // and never shrinks; the live bytes move to the front when it must grow.
  void CacheAppend(const uint8_t* Buffer, size_t Size);
  void CacheDrop(size_t Count);
  const uint8_t* CacheData() const { return FCache.data() + FCacheStart; }

  TKvSSHClient* FClient = nullptr;
  TKvSSHChannelTable* FTable = nullptr;
  TKvSSHChannelHost* FHost = nullptr;
  uint32_t FLocalChannel = 0;
  uint32_t FRemoteChannel = SSH_CHANNEL_UNASSIGNED;
  int FChannelKind = 0;
  int FRequestState = SSH_CHANNEL_REQUEST_NONE;
  int FExitStatus = 0;
  std::string FExitSignal;
  std::string FExitMessage;
  uint8_t FCloseType = SSH_CLOSE_NORMAL;
  uint32_t FRemoteWindow = 0;
  uint32_t FRemoteMaxPacket = 0;
  ByteArray FCache;
  size_t FCacheStart = 0, FCacheEnd = 0;
  int32_t FLocalWindow = 0;
  uint32_t FReceiveWindow = 0;
  void* FData = nullptr;
  TKvCustomSSHTunnel* FTunnel = nullptr;

  // The close state.
  bool FConfirmed = false;
  TOut FOut = TOut::Open;
  TIn FIn = TIn::Open;
  TCloseWait FCloseWait = TCloseWait::None;
  bool FEOFWentOut = false;    // CHANNEL_EOF was sent (it may be followed by the CLOSE)
  bool FCloseNotified = false; // the client-side close notice has been raised
  bool FReceiveHeld = false;

  // Lifetime.
  bool FDropped = false;       // out of the table; freed when no longer in use
  int FUseCount = 0;           // operations running on this object
  bool FFreeRequested = false;
};

class TKvSSHClientTunnelConnection : public TKvSSHTunnelConnection {
 public:
  TKvSSHClientTunnelConnection() = default;

  // Data type code of the last CHANNEL_EXTENDED_DATA (1: stderr).
  uint32_t ExtendedDataType() const { return FExtendedDataType; }
  void SetExtendedDataType(uint32_t Value) { FExtendedDataType = Value; }

  void SendData(const uint8_t* Buffer, size_t Size) override;
  bool SendDataFrom(size_t Max, const TKvSSHChannelFill& Fill, ptrdiff_t& Filled) override;
  bool CanSend() override;

 protected:
  uint32_t FExtendedDataType = 0;
};

// Marks a channel as in use for a scope: a drop that happens meanwhile
// (the connection ends inside a send or an event) only unlinks it, and the
// last use frees it.
class TKvSSHChannelUse {
 public:
  explicit TKvSSHChannelUse(TKvSSHTunnelConnection* Channel) : FChannel(Channel) { ++FChannel->FUseCount; }
  ~TKvSSHChannelUse();
  TKvSSHChannelUse(const TKvSSHChannelUse&) = delete;
  TKvSSHChannelUse& operator=(const TKvSSHChannelUse&) = delete;
  // The channel has been dropped meanwhile: nothing more may be done with it.
  bool Dropped() const { return FChannel->FDropped; }

 private:
  TKvSSHTunnelConnection* FChannel;
};
