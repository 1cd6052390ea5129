// The client's channels: numbering, opening for tunnels, the routing of the
// server's channel messages 91-97 (confirmation, refusal, window, data, EOF,
// close) to the channel they address, the senders of those messages and the
// channel objects' lifetime. What a message does to a channel's state is the
// channel's own (KvSSHChannel.cpp).
#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

// Window and packet sizes the client announces when it opens a channel.
constexpr uint32_t kInitialWindow = 32768;
constexpr uint32_t kDirectTcpipMaxPacket = 16384;
// An initial window of 0 is taken as this.
constexpr uint32_t kZeroWindowSubstitute = 131072;
// Data bytes per CHANNEL_DATA: the Tectia family takes no more, and no
// payload may outgrow the send buffer.
constexpr size_t kTectiaMaxData = 34000;
constexpr size_t kMaxData = 131944;

}  // namespace

// ---- Lookup ----

TKvSSHTunnelConnection* TKvSSHClient::FindChannel(uint32_t LocalChannel) const {
  for (TKvSSHTunnelConnection* c : FChannels)
    if (c->LocalChannel() == LocalChannel) return c;
  return nullptr;
}

TKvSSHTunnelConnection* TKvSSHClient::FindChannelByRemote(uint32_t RemoteChannel) const {
  for (TKvSSHTunnelConnection* c : FChannels)
    if (c->Confirmed() && c->RemoteChannel() == RemoteChannel) return c;
  return nullptr;
}

TKvSSHTunnelConnection* TKvSSHClient::FindOpenChannel(uint32_t LocalChannel) const {
  TKvSSHTunnelConnection* c = FindChannel(LocalChannel);
  return c && c->Confirmed() ? c : nullptr;
}

TKvSSHTunnelConnection* TKvSSHClient::OpenChannelOf(TKvSSHReader& R) {
  TKvSSHTunnelConnection* c = FindOpenChannel(R.UInt32());
  if (!c) Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  return c;
}

bool TKvSSHClient::ChannelSendHeld() const {
  // Between our KEXINIT and our NEWKEYS the packet layer would queue the
  // data; after our NEWKEYS the new keys protect it.
  return FKexDriver.ChannelDataHeld();
}

// ---- Lifetime ----

TKvSSHClientTunnelConnection* TKvSSHClient::NewChannel(TKvCustomSSHTunnel* Tunnel, uint32_t Number, void* Data) {
  while (FindChannel(Number)) ++Number;
  FState.ChannelNumberCounter = int(Number);
  auto* c = new TKvSSHClientTunnelConnection();
  c->Attach(this, this, Number, Tunnel, kInitialWindow);
  c->SetData(Data);
  FChannels.push_back(c);
  if (Tunnel) Tunnel->AddConnection(c);
  return c;
}

void TKvSSHClient::UnlinkChannel(TKvSSHTunnelConnection* Channel) {
  FChannels.erase(std::remove(FChannels.begin(), FChannels.end(), Channel), FChannels.end());
  Channel->Detach();
}

void TKvSSHClient::DropChannel(TKvSSHTunnelConnection* Channel, bool KeepConnection) {
  if (Channel->Dropped()) return;
  {
    TKvSSHChannelUse use(Channel);
    Channel->DoClose(Channel->CloseType());
    if (!use.Dropped()) {
      UnlinkChannel(Channel);
      Channel->Free();
    }
  }
  if (FSettings.CloseIfNoActiveTunnels && FChannels.empty() && !KeepConnection && FActive) DoCloseConnection();
}

void TKvSSHClient::DropChannels() {
  // Every user hears of the end (a forwarded connection waits for it).
  std::vector<TKvSSHTunnelConnection*> channels = std::move(FChannels);
  FChannels.clear();
  for (TKvSSHTunnelConnection* c : channels) {
    if (c->Dropped()) continue;
    TKvSSHChannelUse use(c);
    c->DoClose(c->CloseType());
    if (!use.Dropped()) {
      UnlinkChannel(c);
      c->Free();
    }
  }
}

void TKvSSHClient::CloseChannelsForDisconnect() {
  std::vector<TKvSSHTunnelConnection*> channels = FChannels;
  for (TKvSSHTunnelConnection* c : channels) {
    if (std::find(FChannels.begin(), FChannels.end(), c) == FChannels.end()) continue;
    // SSH-1 keeps its shell session for the disconnect itself.
    if (!FState.IsSSH2() && dynamic_cast<TKvShellSSHTunnel*>(c->Tunnel())) continue;
    c->Close(false);
  }
}

void TKvSSHClient::NotifyChannelsDisconnected() {
  // The server has gone: nothing more may be sent on any channel.
  for (TKvSSHTunnelConnection* c : FChannels) c->ConnectionGone(!FState.IsSSH2());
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
  if (!FState.IsSSH2()) {
    FSSH1->OpenTunnelChannel(Tunnel, Data);
    return;
  }
  SSH2OpenTunnelChannel(Tunnel, Data, Params);
}

void TKvSSHClient::SSH2OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params) {
  if (auto* forward = dynamic_cast<TKvLocalPortForwardSSHTunnel*>(Tunnel)) {
    // Numbering starts again at 1 whenever no channel is listed.
    if (FChannels.empty()) FState.ChannelNumberCounter = 0;
    std::string originator = "0.0.0.0";
    int originatorPort = 0;
    if (auto* p = dynamic_cast<TKvLocalPortForwardSSHTunnelParams*>(Params)) {
      originator = p->OriginatorAddress;
      originatorPort = p->OriginatorPort;
    }
    // LocalWindow stays 0 (below the announced window): the first data
    // brings it under MinWindowSize and the refill goes out at once.
    TKvSSHClientTunnelConnection* c = NewChannel(forward, uint32_t(FState.ChannelNumberCounter + 1), Data);
    TKvSSHWriter extra;
    extra.String(forward->ToHost()).UInt32(uint16_t(forward->ToPort()));
    extra.String(originator).UInt32(uint16_t(originatorPort));
    SSH2SendChannelOpen(SSHStr::DirectTcpip, c->LocalChannel(), kInitialWindow, kDirectTcpipMaxPacket, extra.Data());
    return;
  }
  if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Tunnel)) {
    OpenSessionTunnel(shell, Data);
    return;
  }
  DoTunnelError(Tunnel, SSH_TUNNEL_ERROR_NO_SSH2_CHANNEL, Data);
}

void TKvSSHClient::OpenSessionTunnel(TKvShellSSHTunnel* Tunnel, void* Data) {
  TKvSSHClientTunnelConnection* c = NewChannel(Tunnel, uint32_t(FState.ChannelNumberCounter + 1), Data);
  SSH2SendChannelOpen(SSHStr::Session, c->LocalChannel(), kInitialWindow, uint32_t(FState.ServerMaxPacket),
                      ByteArray());
}

void TKvSSHClient::OpenTunnels() {
  TKvExclusiveLock lock(GetSharedResource());
  OpenTunnelsFrom(0);
}

void TKvSSHClient::OpenTunnelsFrom(int Index) {
  // Shell tunnels open one after another: the session start goes on from
  // the next index once this one's terminal or shell has been answered.
  for (;; ++Index) {
    FState.NextTunnelIndex = Index;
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
  if (!Channel || Channel->Client() != this) return;
  if (!FState.IsSSH2()) {
    if (FSSH1) FSSH1->CloseChannel(Channel, FlushCachedData);
    return;
  }
  Channel->CloseOut(FlushCachedData);
}

void TKvSSHClient::SendEOF(uint32_t RemoteChannel) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2()) return;
  if (TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel)) c->SendEOF();
}

// ---- Sending data ----

void TKvSSHClient::SendChannelData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive) {
    SetErrorCode(SSH_ERROR_NOT_CONNECTED);
    return;
  }
  if (!Buffer) return;
  if (!FState.IsSSH2()) return FSSH1->SendChannelData(RemoteChannel, Buffer, Size);
  TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel);
  if (!c) return;
  const size_t limit = ChannelDataLimit(c);
  // A maximum packet of 0 is refused at the confirmation; never loop on it.
  if (limit == 0) return;
  while (Size > 0 && PumpRunning()) {
    size_t n = std::min(limit, Size);
    // Built where its packet leaves from.
    uint8_t* p = FPackets.PayloadPlace(9 + n);
    p[0] = SSH_MSG_CHANNEL_DATA;
    StoreBE32(p + 1, RemoteChannel);
    StoreBE32(p + 5, uint32_t(n));
    std::memcpy(p + 9, Buffer, n);
    FPackets.SendPacket(9 + n);
    Buffer += n;
    Size -= n;
  }
}

size_t TKvSSHClient::ChannelDataLimit(const TKvSSHTunnelConnection* Channel) const {
  size_t limit = std::min<size_t>(Channel->RemoteMaxPacket(), kMaxData);
  if (FState.Quirks.TectiaFamily) limit = std::min(limit, kTectiaMaxData);
  return limit;
}

bool TKvSSHClient::ChannelSendDataFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
                                       ptrdiff_t& Filled) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive || !FState.IsSSH2() || !PumpRunning() || Max == 0) return false;
  TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel);
  const size_t limit = c ? ChannelDataLimit(c) : 0;
  if (limit == 0) return false;
  // One read fills this many packets at most.
  constexpr size_t kMaxPieces = 16;
  const size_t count = std::min(kMaxPieces, (Max + limit - 1) / limit);
  uint8_t* first = FPackets.PayloadPlaces(9 + limit, count);
  if (!first) return false;
  const size_t stride = FPackets.PacketSize(9 + limit);
  iovec pieces[kMaxPieces];
  size_t left = std::min(Max, count * limit);
  for (size_t i = 0; i < count; ++i) {
    pieces[i].iov_base = first + i * stride + 9;
    pieces[i].iov_len = std::min(limit, left);
    left -= pieces[i].iov_len;
  }
  Filled = Fill(pieces, int(count));
  // Each packet around the bytes that came, in their order.
  size_t sent = 0;
  for (size_t i = 0; Filled > 0 && sent < size_t(Filled) && PumpRunning(); ++i) {
    const size_t n = std::min(limit, size_t(Filled) - sent);
    uint8_t* p = first + i * stride;
    p[0] = SSH_MSG_CHANNEL_DATA;
    StoreBE32(p + 1, RemoteChannel);
    StoreBE32(p + 5, uint32_t(n));
    FPackets.SendPacketAt(p, 9 + n);
    sent += n;
  }
  return true;
}

void TKvSSHClient::FlushChannels() {
  TKvExclusiveLock lock(GetSharedResource());
  std::vector<TKvSSHTunnelConnection*> channels = FChannels;
  for (TKvSSHTunnelConnection* c : channels) {
    if (!PumpRunning()) return;
    if (std::find(FChannels.begin(), FChannels.end(), c) == FChannels.end() || !c->Confirmed()) continue;
    TKvSSHChannelUse use(c);
    bool could = c->TKvSSHTunnelConnection::CanSend();
    c->SendData(nullptr, 0);
    if (!use.Dropped() && !could && c->TKvSSHTunnelConnection::CanSend()) c->DoCanSend();
  }
}

// ---- Senders ----

void TKvSSHClient::SSH2SendChannelOpen(const ByteArray& Type, uint32_t Sender, uint32_t Window, uint32_t MaxPacket,
                                       const ByteArray& Extra) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN);
  w.String(Type).UInt32(Sender).UInt32(Window).UInt32(MaxPacket).Raw(Extra);
  SSH2SendMessage(w);
}

void TKvSSHClient::ChannelSendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_CHANNEL_WINDOW_ADJUST).UInt32(RemoteChannel).UInt32(Bytes));
}

void TKvSSHClient::ChannelSendEOF(uint32_t RemoteChannel) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_CHANNEL_EOF).UInt32(RemoteChannel));
}

void TKvSSHClient::ChannelSendClose(uint32_t RemoteChannel) {
  SSH2SendMessage(TKvSSHWriter(SSH_MSG_CHANNEL_CLOSE).UInt32(RemoteChannel));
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
  if (!c || c->Confirmed()) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  // No data could ever go out on it.
  if (maxPacket == 0) {
    Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
    return;
  }
  TKvSSHChannelUse use(c);
  if (!c->ServerConfirmed(sender, window, maxPacket)) return;
  if (dynamic_cast<TKvShellSSHTunnel*>(c->Tunnel()))
    StartShellSession(c);
  else if (dynamic_cast<TKvLocalPortForwardSSHTunnel*>(c->Tunnel()))
    c->Tunnel()->DoOpen(c);
  if (use.Dropped() || !PumpRunning()) return;
  // Bytes given while it was opening (and an EOF asked for) go out now.
  if (c->SendCacheLength() > 0 || c->OutState() == TKvSSHTunnelConnection::TOut::EOFWanted) c->SendData(nullptr, 0);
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
  if (!c || c->Confirmed()) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  TKvSSHChannelUse use(c);
  TKvCustomSSHTunnel* tunnel = c->Tunnel();
  void* data = c->Data();
  // A channel closed while opening has had its notice; its user is gone.
  const bool report = c->CloseWait() != TKvSSHTunnelConnection::TCloseWait::Confirmation;
  UnlinkChannel(c);
  if (report && tunnel) DoTunnelError(tunnel, int(reason), data);
  c->Free();
}

void TKvSSHClient::SSH2ParseChannelWindowAdjust(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  TKvSSHTunnelConnection* c = OpenChannelOf(r);
  if (!c) return;
  c->ServerWindowAdjust(r.UInt32(), FState.Quirks.OpenSSH);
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
    if (Length <= R.Remaining() && Length <= c->ReceiveWindow()) return c;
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
  c->ServerData(length);
  if (!PumpRunning() || use.Dropped()) return;
  c->DoData(r.Current(), int(length));
}

void TKvSSHClient::SSH2ParseChannelExtendedData(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t type = 0, length = 0;
  TKvSSHTunnelConnection* c = ReadChannelData(r, true, type, length);
  if (!c) return;
  TKvSSHChannelUse use(c);
  c->ServerData(length);
  if (!PumpRunning() || use.Dropped()) return;
  if (auto* cc = dynamic_cast<TKvSSHClientTunnelConnection*>(c)) cc->SetExtendedDataType(type);
  c->DoExtendedData(r.Current(), int(length));
}

void TKvSSHClient::SSH2ParseChannelEOF(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  if (TKvSSHTunnelConnection* c = OpenChannelOf(r)) c->ServerEOF();
}

void TKvSSHClient::SSH2ParseChannelClose(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  TKvSSHTunnelConnection* c = OpenChannelOf(r);
  if (!c) return;
  TKvSSHChannelUse use(c);
  c->ServerClose();
  if (use.Dropped()) return;
  DropChannel(c, false);
}
