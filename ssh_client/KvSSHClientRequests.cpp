// Requests on the connection and the client's requests on a channel: the
// server's global requests and their answers, and the window change,
// signal and keep-alive an application sends, under the client lock and by
// protocol branch. The channel requests themselves are the channel table's
// (KvSSHChannelRequests.cpp).
#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"

namespace {

const ByteArray kPingMocana = BytesOf("ping-mocana-com");

}  // namespace

// ---- Requests the client sends on an open channel ----

void TKvSSHClient::SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive || !PumpRunning()) return;
  if (!FState.IsSSH2()) return FSSH1->SendWindowChange(Cols, Rows, Width, Height);
  FChannels.SendWindowChange(RemoteChannel, Cols, Rows, Width, Height);
}

void TKvSSHClient::SendSignal(uint32_t RemoteChannel, const std::string& Signal) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  FChannels.SendSignal(RemoteChannel, Signal);
}

void TKvSSHClient::SendChannelKeepAlive(TKvSSHTunnelConnection* Channel) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  FChannels.SendKeepAlive(Channel);
}

// ---- The server's global requests ----

void TKvSSHClient::SSH2ParseGlobalRequest(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray name = r.String();
  bool wantReply = r.Boolean();
  // What follows depends on the request; the client asks nothing of it,
  // so a shape it does not know is no error.
  if (!wantReply) return;
  SSH2SendMessage(TKvSSHWriter(name == kPingMocana ? SSH_MSG_REQUEST_SUCCESS : SSH_MSG_REQUEST_FAILURE));
}
