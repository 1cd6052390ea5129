#pragma once
// The client's channels, for both protocol branches: the table owns the
// channel objects, gives their numbers, finds a channel by its local or its
// remote number without a walk over the list, drops, flushes and tells them
// of the connection's end. For SSH-2 it is also the connection protocol:
// it routes the server's messages 90-100 to the channel they address,
// opens the channels of tunnels, starts a shell tunnel's session, and is
// the host the SSH-2 channels send through. The SSH-1 branch lists its
// channels here and is their host itself (KvSSH1Session).
//
// What the table needs of the connection it reaches through one narrow
// context (TKvSSHChannelContext), which the client implements.
//
// Threads: every operation runs under Lock(), the lock that serialises the
// whole connection (the client's; re-entrant, inert with the client's
// ThreadSafe False, in which case the caller serialises). The channels take
// it themselves for what their user calls.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/sync/KvSharedResource.h"
#include "ssh_client/KvSSHChannel.h"

class TKvSSHClient;
class TKvSSHReader;
class TKvSSHWriter;
class TKvSSHTunnelList;
class TKvCustomSSHTunnel;
class TKvCustomSSHTunnelParams;
class TKvShellSSHTunnel;
struct TKvSSHServerQuirks;

// What the channel table asks of its connection.
class TKvSSHChannelContext {
 public:
  virtual ~TKvSSHChannelContext() = default;
  // The connection takes and sends messages.
  virtual bool ChannelsRunning() const = 0;
  // A protocol failure: the error code, and the connection ends.
  virtual void FailChannels(int Code, const std::string& Text) = 0;
  // One SSH-2 message (its number first).
  virtual void SendChannelMessage(const TKvSSHWriter& Message) = 0;
  // A channel's bytes, cut into CHANNEL_DATA of at most its maximum packet.
  virtual void SendChannelPayload(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) = 0;
  // At most Max of a channel's bytes that Fill writes straight into the
  // CHANNEL_DATA packets that carry them (see TKvSSHChannelHost); false,
  // and Fill not called, when packets are not built in place now.
  virtual bool SendChannelPayloadFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
                                      ptrdiff_t& Filled) {
    return false;
  }
  // Channel data waits in the channels' caches (a key exchange runs).
  virtual bool ChannelSendHeld() const = 0;
  // The receive window is refilled by DefaultWindowSize once it falls
  // under MinWindowSize.
  virtual int ChannelMinWindowSize() const = 0;
  virtual int ChannelDefaultWindowSize() const = 0;
  virtual const TKvSSHServerQuirks& ChannelQuirks() const = 0;
  // The maximum packet announced for a session channel.
  virtual uint32_t ChannelSessionMaxPacket() const = 0;
  virtual TKvSSHTunnelList* ChannelTunnels() const = 0;
  // The tunnel's error event (through the client's DoTunnelError).
  virtual void ChannelTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) = 0;
  // The server's text of a refused open: to the debug event and the GSS
  // error text.
  virtual void ChannelRefusalText(const ByteArray& Description) = 0;
  // Text conversion for the requests; TextToWire raises EKvCharsetError for
  // a text the wire charset cannot hold.
  virtual ByteArray ChannelTextToWire(const std::string& Text) = 0;
  virtual std::string ChannelWireToText(const ByteArray& Bytes) = 0;
  // The server's CLOSE dropped the last channel.
  virtual void LastChannelDropped() = 0;
};

class TKvSSHChannelTable final : private TKvSSHChannelHost {
 public:
  // Owner: what the channels report as their Client.
  TKvSSHChannelTable(TKvSSHClient* Owner, TKvSharedResource& Lock, TKvSSHChannelContext& Context);
  // Channels still listed are unlinked and freed without notice.
  ~TKvSSHChannelTable() override;
  TKvSSHChannelTable(const TKvSSHChannelTable&) = delete;
  TKvSSHChannelTable& operator=(const TKvSSHChannelTable&) = delete;

  TKvSharedResource& Lock() { return FLock; }

  // ---- The channels, in the order they were opened ----
  const std::vector<TKvSSHTunnelConnection*>& Channels() const { return FList; }
  bool Empty() const { return FList.empty(); }
  // The first listed channel with that local number, or nullptr.
  TKvSSHTunnelConnection* Find(uint32_t LocalChannel) const;
  // The same, only once the server has confirmed it.
  TKvSSHTunnelConnection* FindOpen(uint32_t LocalChannel) const;
  // The first confirmed channel with that remote number, or nullptr.
  TKvSSHTunnelConnection* FindByRemote(uint32_t RemoteChannel) const;
  // Runs Fn on every channel listed now that is still listed when its turn
  // comes; a channel dropped meanwhile is not freed before the walk ends.
  template <class TFn>
  void ForEach(TFn&& Fn);

  // ---- Numbers ----
  // The last number given (a server's quirks may start it elsewhere than 0).
  int Counter() const { return FCounter; }
  void SetCounter(int Value) { FCounter = Value; }
  // Counter + 1 (from 1 again when RestartWhenEmpty and no channel is
  // listed), passing over numbers in use and SSH_CHANNEL_UNASSIGNED; the
  // counter becomes it.
  uint32_t NextNumber(bool RestartWhenEmpty);
  // A new connection: counter 0, no open pass. The channels have been
  // dropped.
  void Reset();

  // ---- Lifetime ----
  // A channel numbered Local for Tunnel, listed here and in the tunnel;
  // Host sends for it, Window is what its open announces.
  TKvSSHClientTunnelConnection* Add(TKvSSHChannelHost& Host, uint32_t Local, TKvCustomSSHTunnel* Tunnel,
                                    uint32_t Window, void* Data);
  // Out of the table and its tunnel, without notice; the caller frees it.
  void Unlink(TKvSSHTunnelConnection* Channel);
  // The close notice, then out of the lists, then freed (or, while in use,
  // freed by its last user). KeepConnection False: the context hears when
  // the last channel went.
  void Drop(TKvSSHTunnelConnection* Channel, bool KeepConnection);
  // Every channel: its close notice, then freed (a forwarded connection
  // waits for the notice).
  void DropAll();

  // ---- Every channel ----
  // Sends what every confirmed channel holds back (within its window), and
  // tells a sender that may go on; when new keys are in force.
  void Flush();
  // The server has gone: nothing more may be sent on any channel (SSH-1:
  // the close type says the connection ended).
  void ConnectionGone(bool SSH1);

  // ---- The channel's own notices ----
  // Its local number changed from Old.
  void LocalChanged(TKvSSHTunnelConnection* Channel, uint32_t Old);
  // Its remote number or its confirmation changed (from Old, indexed when
  // WasConfirmed).
  void RemoteChanged(TKvSSHTunnelConnection* Channel, bool WasConfirmed, uint32_t Old);
  // The object goes while still listed.
  void Destroyed(TKvSSHTunnelConnection* Channel) { Unlink(Channel); }

  // ---- SSH-2 (KvSSHChannelRoutes.cpp, KvSSHChannelRequests.cpp) ----
  // A server message 90-100 (its number first), to the channel it
  // addresses.
  void Route(const uint8_t* Payload, size_t Length);
  // Opens a channel for a tunnel: "direct-tcpip" for a local port
  // forwarding tunnel, "session" for a shell tunnel, else tunnel error 704.
  void OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params);
  // The open pass over the auto-open shell tunnels from Index, one after
  // another.
  void OpenTunnelsFrom(int Index);
  // The tunnel the open pass stands at (-1 before any).
  int NextTunnelIndex() const { return FNextTunnelIndex; }
  // The client's close of an SSH-2 channel.
  void CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush);
  // Requests on an open channel (nothing for a channel that is closing).
  void SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height);
  void SendSignal(uint32_t RemoteChannel, const std::string& Signal);
  // Channel nullptr: the first confirmed channel that is not closing.
  void SendKeepAlive(TKvSSHTunnelConnection* Channel);

 private:
  struct TEntry {
    uint64_t Order;  // when it was listed: the list's order
    TKvSSHTunnelConnection* Channel;
  };
  using TIndex = std::unordered_multimap<uint32_t, TEntry>;
  static TKvSSHTunnelConnection* First(const TIndex& Index, uint32_t Number);
  static void Erase(TIndex& Index, uint32_t Number, const TKvSSHTunnelConnection* Channel);
  bool Listed(const TKvSSHTunnelConnection* Channel) const { return FOrder.count(Channel) > 0; }

  // SSH-2 routes.
  void OnServerOpen(TKvSSHReader& R);
  void OnOpenConfirmation(TKvSSHReader& R);
  void OnOpenFailure(TKvSSHReader& R);
  void OnWindowAdjust(TKvSSHReader& R);
  void OnData(TKvSSHReader& R, bool Extended);
  void OnEOF(TKvSSHReader& R);
  void OnClose(TKvSSHReader& R);
  void OnRequest(TKvSSHReader& R);
  void OnRequestAnswer(TKvSSHReader& R, bool Success);
  // The channel the server addresses, when it is listed and confirmed;
  // none (and the connection ended with error 6) otherwise.
  TKvSSHTunnelConnection* OpenChannelOf(TKvSSHReader& R);
  void Fail(int Code, const std::string& Text) { FContext.FailChannels(Code, Text); }
  bool Running() const { return FContext.ChannelsRunning(); }

  // SSH-2 opening and the session start of a shell tunnel's channel.
  void OpenSession(TKvShellSSHTunnel* Tunnel, void* Data);
  void SendOpen(const ByteArray& Type, uint32_t Sender, uint32_t Window, uint32_t MaxPacket, const ByteArray& Extra);
  void StartShellSession(TKvSSHTunnelConnection* Channel);
  void SendEnvironment(uint32_t RemoteChannel, const std::vector<std::string>& Environment);
  void SendPtyRequest(TKvSSHTunnelConnection* Channel);
  void SendRequest(uint32_t RemoteChannel, const ByteArray& Type, bool WantReply,
                   const ByteArray& Fields = ByteArray());
  void RequestAnswered(TKvSSHTunnelConnection* Channel, bool Success);

  // TKvSSHChannelHost: how an SSH-2 channel sends.
  void ChannelSendData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) override {
    FContext.SendChannelPayload(RemoteChannel, Buffer, Size);
  }
  bool ChannelSendDataFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
                           ptrdiff_t& Filled) override {
    return FContext.SendChannelPayloadFrom(RemoteChannel, Max, Fill, Filled);
  }
  void ChannelSendEOF(uint32_t RemoteChannel) override;
  void ChannelSendClose(uint32_t RemoteChannel) override;
  void ChannelSendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes) override;
  bool ChannelSendHeld() const override { return FContext.ChannelSendHeld(); }
  int ChannelMinWindowSize() const override { return FContext.ChannelMinWindowSize(); }
  int ChannelDefaultWindowSize() const override { return FContext.ChannelDefaultWindowSize(); }
  void ChannelClose(TKvSSHTunnelConnection* Channel, bool Flush) override { Channel->CloseOut(Flush); }

  TKvSSHClient* FOwner;
  TKvSharedResource& FLock;
  TKvSSHChannelContext& FContext;
  std::vector<TKvSSHTunnelConnection*> FList;
  // By number; a number twice (a server that confirms two channels with
  // one number) finds the one listed first, as the list would.
  TIndex FByLocal, FByRemote;
  std::unordered_map<const TKvSSHTunnelConnection*, uint64_t> FOrder;
  uint64_t FNextOrder = 0;
  int FCounter = 0;
  int FNextTunnelIndex = -1;
};

template <class TFn>
void TKvSSHChannelTable::ForEach(TFn&& Fn) {
  const std::vector<TKvSSHTunnelConnection*> channels = FList;
  std::deque<TKvSSHChannelUse> uses;
  for (TKvSSHTunnelConnection* c : channels) uses.emplace_back(c);
  for (TKvSSHTunnelConnection* c : channels)
    if (!c->Dropped()) Fn(c);
}
