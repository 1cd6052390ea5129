// The channel table's SSH-2 routes: the server's messages 90-100 to the
// channel they address, the opening of tunnels' channels, and the senders
// of an SSH-2 channel. What a message does to a channel's state is the
// channel's own (KvSSHChannel.cpp); the requests are KvSSHChannelRequests.cpp.
#include "ssh_client/KvSSHChannelTable.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHTransportState.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// Window and packet sizes the client announces when it opens a channel.
constexpr uint32_t kInitialWindow = 32768;
constexpr uint32_t kDirectTcpipMaxPacket = 16384;
// An initial window of 0 is taken as this.
constexpr uint32_t kZeroWindowSubstitute = 131072;

}  // namespace

void TKvSSHChannelTable::Route(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  switch (Payload[0]) {
    case SSH_MSG_CHANNEL_OPEN: return OnServerOpen(r);
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION: return OnOpenConfirmation(r);
    case SSH_MSG_CHANNEL_OPEN_FAILURE: return OnOpenFailure(r);
    case SSH_MSG_CHANNEL_WINDOW_ADJUST: return OnWindowAdjust(r);
    case SSH_MSG_CHANNEL_DATA: return OnData(r, false);
    case SSH_MSG_CHANNEL_EXTENDED_DATA: return OnData(r, true);
    case SSH_MSG_CHANNEL_EOF: return OnEOF(r);
    case SSH_MSG_CHANNEL_CLOSE: return OnClose(r);
    case SSH_MSG_CHANNEL_REQUEST: return OnRequest(r);
    case SSH_MSG_CHANNEL_SUCCESS: return OnRequestAnswer(r, true);
    case SSH_MSG_CHANNEL_FAILURE: return OnRequestAnswer(r, false);
    default: return;
  }
}

TKvSSHTunnelConnection* TKvSSHChannelTable::OpenChannelOf(TKvSSHReader& R) {
  TKvSSHTunnelConnection* c = FindOpen(R.UInt32());
  if (!c) Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  return c;
}

// ---- Opening ----

void TKvSSHChannelTable::OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data,
                                           TKvCustomSSHTunnelParams* Params) {
  if (auto* forward = dynamic_cast<TKvLocalPortForwardSSHTunnel*>(Tunnel)) {
    std::string originator = "0.0.0.0";
    int originatorPort = 0;
    if (auto* p = dynamic_cast<TKvLocalPortForwardSSHTunnelParams*>(Params)) {
      originator = p->OriginatorAddress;
      originatorPort = p->OriginatorPort;
    }
    // Numbering starts again at 1 whenever no channel is listed. LocalWindow
    // stays 0 (below the announced window): the first data brings it under
    // MinWindowSize and the refill goes out at once.
    TKvSSHClientTunnelConnection* c = Add(*this, NextNumber(true), forward, kInitialWindow, Data);
    TKvSSHWriter extra;
    extra.String(forward->ToHost()).UInt32(uint16_t(forward->ToPort()));
    extra.String(originator).UInt32(uint16_t(originatorPort));
    SendOpen(SSHStr::DirectTcpip, c->LocalChannel(), kInitialWindow, kDirectTcpipMaxPacket, extra.Data());
    return;
  }
  if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Tunnel)) {
    OpenSession(shell, Data);
    return;
  }
  FContext.ChannelTunnelError(Tunnel, SSH_TUNNEL_ERROR_NO_SSH2_CHANNEL, Data);
}

void TKvSSHChannelTable::OpenSession(TKvShellSSHTunnel* Tunnel, void* Data) {
  TKvSSHClientTunnelConnection* c = Add(*this, NextNumber(false), Tunnel, kInitialWindow, Data);
  SendOpen(SSHStr::Session, c->LocalChannel(), kInitialWindow, FContext.ChannelSessionMaxPacket(), ByteArray());
}

void TKvSSHChannelTable::OpenTunnelsFrom(int Index) {
  // Shell tunnels open one after another: the session start goes on from
  // the next index once this one's terminal or shell has been answered.
  TKvSSHTunnelList* list = FContext.ChannelTunnels();
  for (;; ++Index) {
    FNextTunnelIndex = Index;
    if (!list || Index < 0 || Index >= list->Count() || !Running()) return;
    TKvCustomSSHTunnel* t = list->Tunnels(Index);
    if (!t || !t->AutoOpen()) continue;
    if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(t)) {
      OpenSession(shell, nullptr);
      return;
    }
  }
}

void TKvSSHChannelTable::CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush) { Channel->CloseOut(Flush); }

// ---- Senders ----

void TKvSSHChannelTable::SendOpen(const ByteArray& Type, uint32_t Sender, uint32_t Window, uint32_t MaxPacket,
                                  const ByteArray& Extra) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN);
  w.String(Type).UInt32(Sender).UInt32(Window).UInt32(MaxPacket).Raw(Extra);
  FContext.SendChannelMessage(w);
}

void TKvSSHChannelTable::ChannelSendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes) {
  FContext.SendChannelMessage(TKvSSHWriter(SSH_MSG_CHANNEL_WINDOW_ADJUST).UInt32(RemoteChannel).UInt32(Bytes));
}

void TKvSSHChannelTable::ChannelSendEOF(uint32_t RemoteChannel) {
  FContext.SendChannelMessage(TKvSSHWriter(SSH_MSG_CHANNEL_EOF).UInt32(RemoteChannel));
}

void TKvSSHChannelTable::ChannelSendClose(uint32_t RemoteChannel) {
  FContext.SendChannelMessage(TKvSSHWriter(SSH_MSG_CHANNEL_CLOSE).UInt32(RemoteChannel));
}

// ---- The server's messages ----

void TKvSSHChannelTable::OnOpenConfirmation(TKvSSHReader& R) {
  uint32_t recipient = R.UInt32();
  uint32_t sender = R.UInt32();
  uint32_t window = R.UInt32();
  uint32_t maxPacket = R.UInt32();
  if (window == 0) window = kZeroWindowSubstitute;
  TKvSSHTunnelConnection* c = Find(recipient);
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
  if (use.Dropped() || !Running()) return;
  // Bytes given while it was opening (and an EOF asked for) go out now.
  if (c->SendCacheLength() > 0 || c->OutState() == TKvSSHTunnelConnection::TOut::EOFWanted) c->SendData(nullptr, 0);
}

void TKvSSHChannelTable::OnOpenFailure(TKvSSHReader& R) {
  uint32_t recipient = R.UInt32();
  uint32_t reason = R.UInt32();
  ByteArray description = R.String();
  if (!description.empty()) {
    FContext.ChannelRefusalText(description);
    if (!Running()) return;
  }
  TKvSSHTunnelConnection* c = Find(recipient);
  if (!c || c->Confirmed()) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  TKvSSHChannelUse use(c);
  TKvCustomSSHTunnel* tunnel = c->Tunnel();
  void* data = c->Data();
  // A channel closed while opening has had its notice; its user is gone.
  const bool report = c->CloseWait() != TKvSSHTunnelConnection::TCloseWait::Confirmation;
  Unlink(c);
  if (report && tunnel) FContext.ChannelTunnelError(tunnel, int(reason), data);
  c->Free();
}

void TKvSSHChannelTable::OnWindowAdjust(TKvSSHReader& R) {
  TKvSSHTunnelConnection* c = OpenChannelOf(R);
  if (!c) return;
  c->ServerWindowAdjust(R.UInt32(), FContext.ChannelQuirks().OpenSSH);
}

void TKvSSHChannelTable::OnData(TKvSSHReader& R, bool Extended) {
  TKvSSHTunnelConnection* c = FindOpen(R.UInt32());
  uint32_t type = 0, length = 0;
  if (c) {
    type = Extended ? R.UInt32() : 0;
    length = R.UInt32();
  }
  // Data beyond the window the client announced is a protocol error: a
  // server that ignores the window would otherwise fill memory without
  // bound while the channel's reader holds it.
  if (!c || length > R.Remaining() || length > c->ReceiveWindow()) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  TKvSSHChannelUse use(c);
  c->ServerData(length);
  if (!Running() || use.Dropped()) return;
  if (!Extended) {
    c->DoData(R.Current(), int(length));
    return;
  }
  if (auto* cc = dynamic_cast<TKvSSHClientTunnelConnection*>(c)) cc->SetExtendedDataType(type);
  c->DoExtendedData(R.Current(), int(length));
}

void TKvSSHChannelTable::OnEOF(TKvSSHReader& R) {
  if (TKvSSHTunnelConnection* c = OpenChannelOf(R)) c->ServerEOF();
}

void TKvSSHChannelTable::OnClose(TKvSSHReader& R) {
  TKvSSHTunnelConnection* c = OpenChannelOf(R);
  if (!c) return;
  TKvSSHChannelUse use(c);
  c->ServerClose();
  if (use.Dropped()) return;
  Drop(c, false);
}
