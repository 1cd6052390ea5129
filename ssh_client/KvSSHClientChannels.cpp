// Channels, channel requests and global requests. STUB until that code
// lands: a client without channels refuses what the server opens or asks,
// and any answer about a channel or request it never made is a protocol
// error.
#include "ssh_client/KvSSHClient.h"

namespace {
constexpr const char* kProtocolError = "Protocol error";
constexpr uint32_t kOpenAdministrativelyProhibited = 1;  // RFC 4254, 5.1
}  // namespace

void TKvSSHClient::SSH2ParseGlobalRequest(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  r.String();  // request name
  if (r.Boolean()) SSH2SendMessage(TKvSSHWriter(SSH_MSG_REQUEST_FAILURE));
}

void TKvSSHClient::SSH2ParseChannelOpen(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  r.String();  // channel type
  uint32_t sender = r.UInt32();
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN_FAILURE);
  w.UInt32(sender).UInt32(kOpenAdministrativelyProhibited).String("").String("");
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2ParseRequestSuccess(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseRequestFailure(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelOpenConfirmation(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
}
void TKvSSHClient::SSH2ParseChannelOpenFailure(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
}
void TKvSSHClient::SSH2ParseChannelWindowAdjust(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
}
void TKvSSHClient::SSH2ParseChannelData(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelExtendedData(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError);
}
void TKvSSHClient::SSH2ParseChannelEOF(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelClose(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelRequest(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelSuccess(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }
void TKvSSHClient::SSH2ParseChannelFailure(const uint8_t*, size_t) { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); }

// No channel objects exist yet.
void TKvSSHClient::SendChannelKeepAlive(TKvSSHTunnelConnection*) {}
void TKvSSHClient::CloseChannelsForDisconnect() {}
void TKvSSHClient::NotifyChannelsDisconnected() {}
