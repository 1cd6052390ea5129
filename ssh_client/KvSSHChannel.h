#pragma once
// One channel of the SSH client (RFC 4254): its numbers, both windows, the
// send cache and its close state. TKvSSHTunnelConnection is the base;
// TKvSSHClientTunnelConnection is what the client creates, and it sends.
//
// Ownership: the client owns every channel object. A channel lives from the
// open request until the server's CLOSE (or the refusal, or the end of the
// connection); its user (the tunnel's handlers, the forwarding worker) holds
// a pointer only until the close notice (OnClose / the tunnel's OnClose)
// reached it, and must not free it.
//
// Threads: every operation runs under the client lock (taken by SendData,
// CanSend, Close, SendEOF and SetReceiveHeld themselves; inert with the
// client's ThreadSafe False, in which case the caller serialises). Events
// run on the thread that runs the client, inside that lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/KvTypes.h"

class TKvSSHClient;
class TKvCustomSSHTunnel;
class TKvSSHTunnelConnection;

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

class TKvSSHTunnelConnection {
 public:
  TKvSSHTunnelConnection();
  // Unlinks the object from its client and its tunnel when still linked.
  virtual ~TKvSSHTunnelConnection();
  TKvSSHTunnelConnection(const TKvSSHTunnelConnection&) = delete;
  TKvSSHTunnelConnection& operator=(const TKvSSHTunnelConnection&) = delete;

  // ---- Fields ----
  // None once the client has dropped the channel.
  TKvSSHClient* Client() const { return FClient; }
  virtual void SetClient(TKvSSHClient* Value) { FClient = Value; }
  uint32_t LocalChannel() const { return FLocalChannel; }
  virtual void SetLocalChannel(uint32_t Value) { FLocalChannel = Value; }
  // SSH_CHANNEL_UNASSIGNED until OPEN_CONFIRMATION.
  uint32_t RemoteChannel() const { return FRemoteChannel; }
  virtual void SetRemoteChannel(uint32_t Value) { FRemoteChannel = Value; }
  // The server has confirmed the open.
  bool Confirmed() const { return FConfirmed; }
  bool CloseSent() const { return FCloseSent; }
  virtual void SetCloseSent(bool Value) { FCloseSent = Value; }
  bool CloseReceived() const { return FCloseReceived; }
  virtual void SetCloseReceived(bool Value) { FCloseReceived = Value; }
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
  bool CloseWhenSent() const { return FCloseWhenSent; }
  virtual void SetCloseWhenSent(bool Value) { FCloseWhenSent = Value; }
  TKvCustomSSHTunnel* Tunnel() const { return FTunnel; }
  // The caller's value given at the open (the forwarding worker's connection).
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }

  // The server has sent its EOF (it sends no more data).
  bool EOFReceived() const { return FEOFReceived; }
  // EOF has been asked for with SendEOF (it goes out after the cached bytes).
  bool EOFRequested() const { return FEOFRequested; }
  bool EOFSent() const { return FEOFSent; }

  // ---- Receive window hold ----
  // While set, the client does not refill the receive window, so the server
  // stops once the window is used up: a consumer that cannot keep up (a full
  // local socket queue) holds it and memory stays bounded. Clearing it
  // refills the window at once when it is below the client's MinWindowSize.
  // Takes the client lock.
  bool ReceiveHeld() const { return FReceiveHeld; }
  void SetReceiveHeld(bool Value);

  // ---- Raisers ----
  virtual void DoData(const uint8_t* Buffer, int Size);
  virtual void DoExtendedData(const uint8_t* Buffer, int Size);
  // The tunnel's DoClose (when the channel has a tunnel), then OnClose.
  virtual void DoClose(uint8_t ACloseType);
  virtual void DoCanSend();

  // ---- Operations ----
  // Sends what the server's window allows and keeps the rest in the send
  // cache; SendData(nullptr, 0) only drains the cache. Bytes given after the
  // channel's close (or after SendEOF) are dropped.
  virtual void SendData(const uint8_t* Buffer, size_t Size) = 0;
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

  // ---- Events (the channel is the Sender) ----
  TSSHChannelDataEvent OnData;
  TSSHChannelCloseEvent OnClose;
  TSSHChannelDataEvent OnExtendedData;
  // CanSend has become True again (the window grew, or the bytes held during
  // a key exchange went out): a sender that stopped can go on.
  TSSHChannelNotifyEvent OnCanSend;

 protected:
  friend class TKvSSHClient;
  friend class TKvCustomSSHTunnel;
  friend class TKvSSHChannelUse;

  // Send cache: bytes [FCacheStart, FCacheEnd) of FCache. The array grows
  // and never shrinks; the live bytes move to the front when it must grow.
  void CacheAppend(const uint8_t* Buffer, size_t Size);
  void CacheDrop(size_t Count);
  const uint8_t* CacheData() const { return FCache.data() + FCacheStart; }

  TKvSSHClient* FClient = nullptr;
  uint32_t FLocalChannel = 0;
  uint32_t FRemoteChannel = SSH_CHANNEL_UNASSIGNED;
  bool FCloseSent = false;
  bool FCloseReceived = false;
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
  bool FCloseWhenSent = false;
  TKvCustomSSHTunnel* FTunnel = nullptr;

  // State of the client's channel code.
  bool FConfirmed = false;
  bool FClosePending = false;     // closed before the server confirmed it
  bool FCloseNotified = false;    // the client-side close notice has been raised
  bool FCloseAfterDrain = false;  // the server's EOF came: EOF and CLOSE once the cache is out
  bool FEOFRequested = false;
  bool FEOFSent = false;
  bool FEOFReceived = false;
  bool FReceiveHeld = false;
  bool FDropped = false;          // out of the client's list; freed when no longer in use
  int FUseCount = 0;              // operations running on this object
  bool FFreeRequested = false;
};

class TKvSSHClientTunnelConnection : public TKvSSHTunnelConnection {
 public:
  TKvSSHClientTunnelConnection() = default;

  // Data type code of the last CHANNEL_EXTENDED_DATA (1: stderr).
  uint32_t ExtendedDataType() const { return FExtendedDataType; }
  void SetExtendedDataType(uint32_t Value) { FExtendedDataType = Value; }

  void SendData(const uint8_t* Buffer, size_t Size) override;
  bool CanSend() override;

 protected:
  friend class TKvSSHClient;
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
