// The client's channel operations: what an application or a tunnel asks of
// the channels, under the client lock and by protocol branch, and the
// context the channel table sees of the connection. The table itself
// (KvSSHChannelTable) owns the channels, their numbers and the routes of
// the server's channel messages.
#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

// Data bytes per CHANNEL_DATA: the Tectia family takes no more, and no
// payload may outgrow the send buffer.
constexpr size_t kTectiaMaxData = 34000;
constexpr size_t kMaxData = 131944;

}  // namespace

// ---- The table's context ----

bool TKvSSHClient::ChannelSendHeld() const {
  // Between our KEXINIT and our NEWKEYS the packet layer would queue the
  // data; after our NEWKEYS the new keys protect it.
  return FKexDriver.ChannelDataHeld();
}

void TKvSSHClient::ChannelRefusalText(const ByteArray& Description) {
  DoDebugData(Description.data(), int(Description.size()));
  if (!PumpRunning()) return;
  try {
    FGSSErrorText = WireToText(Description);
  } catch (const EKvCharsetError&) {
    FGSSErrorText = StringOf(Description);
  }
}

void TKvSSHClient::LastChannelDropped() {
  if (FSettings.CloseIfNoActiveTunnels && FActive) DoCloseConnection();
}

void TKvSSHClient::CloseChannelsForDisconnect() {
  const bool ssh1 = !FState.IsSSH2();
  FChannels.ForEach([ssh1](TKvSSHTunnelConnection* c) {
    // SSH-1 keeps its shell session for the disconnect itself.
    if (ssh1 && dynamic_cast<TKvShellSSHTunnel*>(c->Tunnel())) return;
    c->Close(false);
  });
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
  FChannels.OpenTunnelChannel(Tunnel, Data, Params);
}

void TKvSSHClient::OpenTunnels() {
  TKvExclusiveLock lock(GetSharedResource());
  FChannels.OpenTunnelsFrom(0);
}

// ---- Closing ----

void TKvSSHClient::CloseChannel(TKvSSHTunnelConnection* Channel, bool FlushCachedData) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!Channel || Channel->Client() != this) return;
  if (!FState.IsSSH2()) {
    if (FSSH1) FSSH1->CloseChannel(Channel, FlushCachedData);
    return;
  }
  FChannels.CloseChannel(Channel, FlushCachedData);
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

bool TKvSSHClient::SendChannelPayloadFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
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
  FChannels.Flush();
}
