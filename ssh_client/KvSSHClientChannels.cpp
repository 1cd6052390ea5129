// The client's channels: numbering, opening for tunnels, the server's
// channel messages 91-97 (confirmation, refusal, window, data, EOF, close),
// the senders of those messages, the close rules and the channel objects'
// lifetime.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ssh_client/KvSSHClient.h"

namespace {

constexpr const char* kProtocolError = "Protocol error";
// Window and packet sizes the client announces when it opens a channel.
constexpr uint32_t kInitialWindow = 32768;
constexpr uint32_t kDirectTcpipMaxPacket = 16384;
// An initial window of 0 is taken as this.
constexpr uint32_t kZeroWindowSubstitute = 131072;
// Data bytes per CHANNEL_DATA: the Tectia family takes no more, and no
// payload may outgrow the send buffer.
constexpr size_t kTectiaMaxData = 34000;
constexpr size_t kMaxData = 131944;

int32_t ClampWindow(int64_t V) {
  return int32_t(std::clamp<int64_t>(V, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- Lookup ----

TKvSSHTunnelConnection* TKvSSHClient::FindChannel(uint32_t LocalChannel) const {
  for (TKvSSHTunnelConnection* c : FChannels)
    if (c->LocalChannel() == LocalChannel) return c;
  return nullptr;
}

TKvSSHTunnelConnection* TKvSSHClient::FindChannelByRemote(uint32_t RemoteChannel) const {
  for (TKvSSHTunnelConnection* c : FChannels)
    if (c->FConfirmed && c->RemoteChannel() == RemoteChannel) return c;
  return nullptr;
}

TKvSSHTunnelConnection* TKvSSHClient::FindOpenChannel(uint32_t LocalChannel) const {
  TKvSSHTunnelConnection* c = FindChannel(LocalChannel);
  return c && c->FConfirmed ? c : nullptr;
}

bool TKvSSHClient::ChannelSendHeld() const {
  // Between the own KEXINIT and the own NEWKEYS the packet layer would
  // queue the data; after the own NEWKEYS the new keys protect it.
  return FKexSendBlocked || (FKexInProgress && !FOwnNewKeysSent);
}

// ---- Lifetime ----

TKvSSHClientTunnelConnection* TKvSSHClient::NewChannel(TKvCustomSSHTunnel* Tunnel) {
  uint32_t number = uint32_t(FChannelNumberCounter + 1);
  while (FindChannel(number)) ++number;
  FChannelNumberCounter = int(number);
  auto* c = new TKvSSHClientTunnelConnection();
  c->FClient = this;
  c->FLocalChannel = number;
  c->FTunnel = Tunnel;
  FChannels.push_back(c);
  if (Tunnel) Tunnel->AddConnection(c);
  return c;
}

void TKvSSHClient::UnlinkChannel(TKvSSHTunnelConnection* Channel) {
  FChannels.erase(std::remove(FChannels.begin(), FChannels.end(), Channel), FChannels.end());
  if (Channel->FTunnel) {
    Channel->FTunnel->RemoveConnection(Channel);
    Channel->FTunnel = nullptr;
  }
  Channel->FClient = nullptr;
  Channel->FDropped = true;
}

void TKvSSHClient::FreeChannel(TKvSSHTunnelConnection* Channel) {
  if (Channel->FUseCount > 0) {
    Channel->FFreeRequested = true;
    return;
  }
  delete Channel;
}

void TKvSSHClient::DropChannel(TKvSSHTunnelConnection* Channel, bool KeepConnection) {
  if (Channel->FDropped) return;
  {
    TKvSSHChannelUse use(Channel);
    Channel->DoClose(Channel->FCloseType);
    if (!use.Dropped()) {
      UnlinkChannel(Channel);
      FreeChannel(Channel);
    }
  }
  if (FCloseIfNoActiveTunnels && FChannels.empty() && !KeepConnection && FActive) DoCloseConnection();
}

void TKvSSHClient::DropChannels() {
  // Every user hears of the end (a forwarded connection waits for it).
  std::vector<TKvSSHTunnelConnection*> channels = std::move(FChannels);
  FChannels.clear();
  for (TKvSSHTunnelConnection* c : channels) {
    if (c->FDropped) continue;
    TKvSSHChannelUse use(c);
    c->DoClose(c->FCloseType);
    if (!use.Dropped()) {
      UnlinkChannel(c);
      FreeChannel(c);
    }
  }
}

void TKvSSHClient::CloseChannelsForDisconnect() {
  std::vector<TKvSSHTunnelConnection*> channels = FChannels;
  for (TKvSSHTunnelConnection* c : channels) {
    if (std::find(FChannels.begin(), FChannels.end(), c) == FChannels.end()) continue;
    // SSH-1 keeps its shell session for the disconnect itself.
    if (FProtocolVersion == 0 && dynamic_cast<TKvShellSSHTunnel*>(c->FTunnel)) continue;
    c->Close(false);
  }
}

void TKvSSHClient::NotifyChannelsDisconnected() {
  // The server has gone: nothing more may be sent on any channel.
  for (TKvSSHTunnelConnection* c : FChannels) {
    c->FCloseReceived = true;
    if (FProtocolVersion == 0) c->FCloseType = SSH_CLOSE_CONNECTION;
  }
}

// ---- Tunnel list and tunnel errors ----

void TKvSSHClient::TunnelListChanged(TKvSSHTunnelList* Old, TKvSSHTunnelList* New) {
  FTunnelListComponent = New;
  if (New) FreeNotification(New);
  ReleaseLink(Old);
  if (Old && Old->FClient == this) Old->FClient = nullptr;
  if (New) {
    TKvSSHClient* previous = New->FClient;
    New->FClient = this;
    // A list serves one client.
    if (previous && previous != this && previous->TunnelList() == New) previous->SetTunnelList(nullptr);
  }
}

void TKvSSHClient::DoTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) {
  if (Tunnel) Tunnel->DoError(ErrorCode, Data);
}

void TKvSSHClient::CancelTunnel(TKvCustomSSHTunnel*) {}

// ---- Opening ----

void TKvSSHClient::OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!Tunnel) return;
  if (!FActive || !PumpRunning()) {
    DoTunnelError(Tunnel, SSH_TUNNEL_ERROR_NOT_CONNECTED, Data);
    return;
  }
  if (FProtocolVersion != 1) {
    DoTunnelError(Tunnel, SSH_TUNNEL_ERROR_NO_SSH1_CHANNEL, Data);
    return;
  }
  SSH2OpenTunnelChannel(Tunnel, Data, Params);
}

void TKvSSHClient::SSH2OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params) {
  if (auto* forward = dynamic_cast<TKvLocalPortForwardSSHTunnel*>(Tunnel)) {
    // Numbering starts again at 1 whenever no channel is listed.
    if (FChannels.empty()) FChannelNumberCounter = 0;
    std::string originator = "0.0.0.0";
    int originatorPort = 0;
    if (auto* p = dynamic_cast<TKvLocalPortForwardSSHTunnelParams*>(Params)) {
      originator = p->OriginatorAddress;
      originatorPort = p->OriginatorPort;
    }
    TKvSSHClientTunnelConnection* c = NewChannel(forward);
    c->FData = Data;
    c->FReceiveWindow = kInitialWindow;
    // LocalWindow stays 0 (below the announced window): the first data
    // brings it under MinWindowSize and the refill goes out at once.
    TKvSSHWriter extra;
    extra.String(forward->ToHost()).UInt32(uint16_t(forward->ToPort()));
    extra.String(originator).UInt32(uint16_t(originatorPort));
    SSH2SendChannelOpen(SSHStr::DirectTcpip, c->FLocalChannel, kInitialWindow, kDirectTcpipMaxPacket, extra.Data());
    return;
  }
  if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Tunnel)) {
    OpenSessionTunnel(shell, Data);
    return;
  }
  DoTunnelError(Tunnel, SSH_TUNNEL_ERROR_NO_SSH2_CHANNEL, Data);
}

void TKvSSHClient::OpenSessionTunnel(TKvShellSSHTunnel* Tunnel, void* Data) {
  TKvSSHClientTunnelConnection* c = NewChannel(Tunnel);
  c->FData = Data;
  c->FReceiveWindow = kInitialWindow;
  SSH2SendChannelOpen(SSHStr::Session, c->FLocalChannel, kInitialWindow, uint32_t(FServerMaxPacket), ByteArray());
}

void TKvSSHClient::OpenTunnelsAfterAuthentication() { OpenTunnels(); }

void TKvSSHClient::OpenTunnels() {
  TKvExclusiveLock lock(GetSharedResource());
  OpenTunnelsFrom(0);
}

void TKvSSHClient::OpenTunnelsFrom(int Index) {
  // Shell tunnels open one after another: the session start goes on from
  // the next index once this one's terminal or shell has been answered.
  for (;; ++Index) {
    FNextTunnelIndex = Index;
    if (!FTunnelList || Index < 0 || Index >= FTunnelList->Count() || !PumpRunning()) return;
    TKvCustomSSHTunnel* t = FTunnelList->Tunnels(Index);
    if (!t || !t->AutoOpen()) continue;
    if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(t)) {
      OpenSessionTunnel(shell, nullptr);
      return;
    }
  }
}

// ---- Closing ----

void TKvSSHClient::CloseChannel(TKvSSHTunnelConnection* Channel, bool FlushCachedData) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!Channel || Channel->FClient != this) return;
  if (FProtocolVersion != 1) return;
  SSH2CloseChannel(Channel, FlushCachedData);
}

void TKvSSHClient::SSH2CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush) {
  if (Flush && Channel->SendCacheLength() > 0) {
    Channel->FCloseWhenSent = true;
    return;
  }
  if (Channel->FCloseSent) return;
  if (!Channel->FConfirmed) {
    // Sent when the confirmation comes, so that no channel stays open on
    // the server.
    Channel->FClosePending = true;
    return;
  }
  Channel->FCloseSent = true;
  const uint32_t remote = Channel->FRemoteChannel;
  TKvSSHChannelUse use(Channel);  // a failed send may end the connection
  if (!Channel->FEOFSent && !Channel->FCloseReceived) SSH2SendChannelEOF(Channel);
  SSH2SendChannelClose(remote);
}

void TKvSSHClient::FinishDrainedChannel(TKvSSHTunnelConnection* Channel) {
  if (Channel->FDropped || Channel->FCloseSent || Channel->FCloseReceived || !Channel->FConfirmed) return;
  if (Channel->FCloseWhenSent) {
    Channel->FCloseWhenSent = false;
    TKvSSHChannelUse use(Channel);
    if (!Channel->FCloseNotified) {
      Channel->FCloseNotified = true;
      Channel->DoClose(SSH_CLOSE_NORMAL);
      if (use.Dropped()) return;
    }
    SSH2CloseChannel(Channel, false);
    return;
  }
  if (Channel->FCloseAfterDrain) {
    SSH2CloseChannel(Channel, false);
    return;
  }
  if (Channel->FEOFRequested && !Channel->FEOFSent) SSH2SendChannelEOF(Channel);
}

void TKvSSHClient::SendEOF(uint32_t RemoteChannel) {
  TKvExclusiveLock lock(GetSharedResource());
  if (FProtocolVersion != 1) return;
  if (TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel)) c->SendEOF();
}

// ---- Sending data ----

void TKvSSHClient::SendChannelData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive) {
    SetErrorCode(SSH_ERROR_NOT_CONNECTED);
    return;
  }
  if (FProtocolVersion != 1 || !Buffer) return;
  TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel);
  if (!c) return;
  size_t limit = std::min<size_t>(c->FRemoteMaxPacket, kMaxData);
  if (FQuirks.TectiaFamily) limit = std::min(limit, kTectiaMaxData);
  // A maximum packet of 0 is refused at the confirmation; never loop on it.
  if (limit == 0) return;
  while (Size > 0 && PumpRunning()) {
    size_t n = std::min(limit, Size);
    uint8_t* p = FSendBuffer.data() + 5;
    p[0] = SSH_MSG_CHANNEL_DATA;
    StoreBE32(p + 1, RemoteChannel);
    StoreBE32(p + 5, uint32_t(n));
    std::memcpy(p + 9, Buffer, n);
    SSH2SendPacket(9 + n);
    Buffer += n;
    Size -= n;
  }
}

void TKvSSHClient::FlushChannels() {
  TKvExclusiveLock lock(GetSharedResource());
  std::vector<TKvSSHTunnelConnection*> channels = FChannels;
  for (TKvSSHTunnelConnection* c : channels) {
    if (!PumpRunning()) return;
    if (std::find(FChannels.begin(), FChannels.end(), c) == FChannels.end() || !c->FConfirmed) continue;
    TKvSSHChannelUse use(c);
    bool could = c->TKvSSHTunnelConnection::CanSend();
    c->SendData(nullptr, 0);
    if (!use.Dropped() && !could && c->TKvSSHTunnelConnection::CanSend()) c->DoCanSend();
  }
}

// ---- Receive window ----

void TKvSSHClient::RefillWindow(TKvSSHTunnelConnection* Channel) {
  if (Channel->FReceiveHeld || !Channel->FConfirmed || Channel->FCloseReceived || Channel->FDropped) return;
  if (Channel->FLocalWindow >= FMinWindowSize || FDefaultWindowSize <= 0) return;
  Channel->FLocalWindow = ClampWindow(int64_t(Channel->FLocalWindow) + FDefaultWindowSize);
  Channel->FReceiveWindow =
      uint32_t(std::min<uint64_t>(uint64_t(Channel->FReceiveWindow) + uint64_t(FDefaultWindowSize), 0xFFFFFFFFu));
  SSH2SendWindowAdjust(Channel->FRemoteChannel, uint32_t(FDefaultWindowSize));
}

// ---- Senders ----

void TKvSSHClient::SSH2SendChannelOpen(const ByteArray& Type, uint32_t Sender, uint32_t Window, uint32_t MaxPacket,
                                       const ByteArray& Extra) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN);
  w.String(Type).UInt32(Sender).UInt32(Window).UInt32(MaxPacket).Raw(Extra);
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_WINDOW_ADJUST);
  w.UInt32(RemoteChannel).UInt32(Bytes);
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendChannelEOF(TKvSSHTunnelConnection* Channel) {
  Channel->FEOFSent = true;
  TKvSSHWriter w(SSH_MSG_CHANNEL_EOF);
  w.UInt32(Channel->FRemoteChannel);
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendChannelClose(uint32_t RemoteChannel) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_CLOSE);
  w.UInt32(RemoteChannel);
  SSH2SendMessage(w);
}

// ---- Handlers ----

void TKvSSHClient::SSH2ParseChannelOpenConfirmation(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t recipient = r.UInt32();
  uint32_t sender = r.UInt32();
  uint32_t window = r.UInt32();
  uint32_t maxPacket = r.UInt32();
  if (window == 0) window = kZeroWindowSubstitute;
  TKvSSHTunnelConnection* c = FindChannel(recipient);
  // A channel the client never opened, or one confirmed already.
  if (!c || c->FConfirmed) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  // No data could ever go out on it.
  if (maxPacket == 0) {
    Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
    return;
  }
  c->FRemoteChannel = sender;
  c->FConfirmed = true;
  c->FRemoteWindow = window;
  c->FRemoteMaxPacket = maxPacket;
  TKvSSHChannelUse use(c);
  if (c->FClosePending) {
    // Closed while it was opening: its user has gone, only the server is told.
    SSH2CloseChannel(c, false);
    return;
  }
  if (dynamic_cast<TKvShellSSHTunnel*>(c->FTunnel))
    StartShellSession(c);
  else if (dynamic_cast<TKvLocalPortForwardSSHTunnel*>(c->FTunnel))
    c->FTunnel->DoOpen(c);
  if (use.Dropped() || !PumpRunning()) return;
  // Bytes given while it was opening (and an EOF asked for) go out now.
  if (c->SendCacheLength() > 0 || c->FEOFRequested) c->SendData(nullptr, 0);
}

void TKvSSHClient::SSH2ParseChannelOpenFailure(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t recipient = r.UInt32();
  uint32_t reason = r.UInt32();
  ByteArray description = r.String();
  if (!description.empty()) {
    DoDebugData(description.data(), int(description.size()));
    if (!PumpRunning()) return;
    try {
      FGSSErrorText = WireToText(description);
    } catch (const EKvCharsetError&) {
      FGSSErrorText = StringOf(description);
    }
  }
  TKvSSHTunnelConnection* c = FindChannel(recipient);
  if (!c || c->FConfirmed) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  TKvSSHChannelUse use(c);
  TKvCustomSSHTunnel* tunnel = c->FTunnel;
  void* data = c->FData;
  // A channel closed while opening has had its notice; its user is gone.
  const bool report = !c->FClosePending;
  UnlinkChannel(c);
  if (report && tunnel) DoTunnelError(tunnel, int(reason), data);
  FreeChannel(c);
}

void TKvSSHClient::SSH2ParseChannelWindowAdjust(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t recipient = r.UInt32();
  uint32_t bytes = r.UInt32();
  TKvSSHTunnelConnection* c = FindOpenChannel(recipient);
  if (!c) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  TKvSSHChannelUse use(c);
  bool could = c->TKvSSHTunnelConnection::CanSend();
  uint64_t window = std::min<uint64_t>(uint64_t(c->FRemoteWindow) + bytes, 0xFFFFFFFFu);
  // Older OpenSSH servers announce their window twice.
  if (FQuirks.OpenSSH && window == 262144 && bytes == 131072) window = 131072;
  c->FRemoteWindow = uint32_t(window);
  c->SendData(nullptr, 0);
  if (!use.Dropped() && !could && c->TKvSSHTunnelConnection::CanSend()) c->DoCanSend();
}

void TKvSSHClient::ReceiveChannelData(TKvSSHTunnelConnection* Channel, uint32_t Length) {
  Channel->FLocalWindow = ClampWindow(int64_t(Channel->FLocalWindow) - int64_t(Length));
  Channel->FReceiveWindow -= Length;
  // The refill goes out before the data is delivered.
  RefillWindow(Channel);
}

TKvSSHTunnelConnection* TKvSSHClient::ReadChannelData(TKvSSHReader& R, bool Extended, uint32_t& Type,
                                                      uint32_t& Length) {
  TKvSSHTunnelConnection* c = FindOpenChannel(R.UInt32());
  if (c) {
    Type = Extended ? R.UInt32() : 0;
    Length = R.UInt32();
    // Data beyond the window the client announced is a protocol error: a
    // server that ignores the window would otherwise fill memory without
    // bound while the channel's reader holds it.
    if (Length <= R.Remaining() && Length <= c->FReceiveWindow) return c;
  }
  Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  return nullptr;
}

void TKvSSHClient::SSH2ParseChannelData(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t type = 0, length = 0;
  TKvSSHTunnelConnection* c = ReadChannelData(r, false, type, length);
  if (!c) return;
  TKvSSHChannelUse use(c);
  ReceiveChannelData(c, length);
  if (!PumpRunning() || use.Dropped()) return;
  c->DoData(r.Current(), int(length));
}

void TKvSSHClient::SSH2ParseChannelExtendedData(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t type = 0, length = 0;
  TKvSSHTunnelConnection* c = ReadChannelData(r, true, type, length);
  if (!c) return;
  TKvSSHChannelUse use(c);
  ReceiveChannelData(c, length);
  if (!PumpRunning() || use.Dropped()) return;
  if (auto* cc = dynamic_cast<TKvSSHClientTunnelConnection*>(c)) cc->FExtendedDataType = type;
  c->DoExtendedData(r.Current(), int(length));
}

void TKvSSHClient::SSH2ParseChannelEOF(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  TKvSSHTunnelConnection* c = FindOpenChannel(r.UInt32());
  if (!c) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  c->FEOFReceived = true;
  if (c->FCloseSent) return;
  // What the client still holds goes out first, then its EOF and CLOSE.
  if (c->SendCacheLength() == 0) {
    SSH2CloseChannel(c, false);
    return;
  }
  c->FCloseAfterDrain = true;
  TKvSSHChannelUse use(c);
  c->SendData(nullptr, 0);
}

void TKvSSHClient::SSH2ParseChannelClose(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  TKvSSHTunnelConnection* c = FindOpenChannel(r.UInt32());
  if (!c) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  c->FCloseReceived = true;
  TKvSSHChannelUse use(c);
  if (!c->FCloseSent) {
    c->FCloseSent = true;
    SSH2SendChannelClose(c->FRemoteChannel);
    if (use.Dropped()) return;
  }
  DropChannel(c, false);
}
