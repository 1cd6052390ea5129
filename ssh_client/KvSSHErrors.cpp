/*
 * Maps the client's error codes to the text sent in its DISCONNECT and to a description for logs,
 * through one static table. Both lookups share a linear search for the code, and each has its own
 * answer for a code the table lacks: "" for the disconnect text and "Unknown error" for the
 * description. A third function turns the reason of a server DISCONNECT into a code.
 */
#include "ssh_client/KvSSHErrors.h"

namespace {

// One row per reportable code. Description is always set, while DisconnectText may be empty.
struct TErrorRow {
  int Code;
  const char* DisconnectText;  // "" when none or not fixed
  const char* Description;
};

// A code whose disconnect text depends on the failure keeps "" here. The protocol error's fixed
// wording therefore sits in its Description.
const TErrorRow kErrors[] = {
    {SSH_ERROR_INVALID_IDENTIFICATION_STRING, "", "Invalid server identification line"},
    {SSH_ERROR_INVALID_VERSION, "", "Unsupported protocol version"},
    {SSH_ERROR_UNKNOWN_MESSAGE, SSHErrorText::InvalidPacket, "Unknown message"},
    {SSH_ERROR_INVALID_CRC, SSHErrorText::InvalidCRC, "Invalid CRC checksum"},
    {SSH_ERROR_INVALID_PACKET_TYPE, SSHErrorText::InvalidPacketType, "Invalid packet type"},
    {SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket, "Invalid packet"},
    {SSH_ERROR_UNSUPPORTED_CIPHER, SSHErrorText::UnsupportedCipher, "No common algorithm"},
    {SSH_ERROR_UNSUPPORTED_AUTH_TYPE, SSHErrorText::UnsupportedAuthType, "Unsupported authentication type"},
    {SSH_ERROR_INVALID_RSA_CHALLENGE, SSHErrorText::InvalidRSAChallenge, "Invalid RSA challenge"},
    {SSH_ERROR_AUTHENTICATION_FAILED, SSHErrorText::AuthenticationFailed, "Authentication failed"},
    {SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize, "Invalid packet size"},
    {SSH_ERROR_HOST_NOT_ALLOWED_TO_CONNECT, "", "Host not allowed to connect"},
    {SSH_ERROR_PROTOCOL_ERROR, "", SSHErrorText::ProtocolError},
    {SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed, "Key exchange failed"},
    {SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC, "MAC error"},
    {SSH_ERROR_COMPRESSION_ERROR, "", "Compression error"},
    {SSH_ERROR_SERVICE_NOT_AVAILABLE, "", "Service not available"},
    {SSH_ERROR_PROTOCOL_VERSION_NOT_SUPPORTED, "", SSHErrorText::ProtocolVersionNotSupported},
    {SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, SSHErrorText::HostKeyNotVerifiable, "Host key not verifiable"},
    {SSH_ERROR_CONNECTION_LOST, "", "Connection lost"},
    {SSH_ERROR_BY_APPLICATION, "", "Disconnected by application"},
    {SSH_ERROR_TOO_MANY_CONNECTIONS, "", "Too many connections"},
    {SSH_ERROR_AUTH_CANCELLED_BY_USER, "", "Authentication cancelled by user"},
    {SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE, SSHErrorText::NoMoreAuthMethods,
     "No more authentication methods available"},
    {SSH_ERROR_ILLEGAL_USER_NAME, "", "Illegal user name"},
    {SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError, "Internal error"},
    {SSH_ERROR_NOT_CONNECTED, "", "Not connected"},
    {SSH_ERROR_GSS_KEX, "", "GSS-API key exchange error"},
    {SSH_ERROR_GSS_AUTH, "", "GSS-API authentication error"},
    {SSH_ERROR_TCP_CONNECTION_FAILED, "", "TCP connection failed"},
    {SSH_ERROR_TCP_BIND_FAILED, "", "Listening on the local port failed"},
    {SSH_ERROR_LOGIN_TIMEOUT, "", "No login within the deadline"},
};

// Scans the rows in order and returns the first whose code matches, or nullptr when none does.
const TErrorRow* Find(int Code) {
  for (const auto& r : kErrors)
    if (r.Code == Code) return &r;
  return nullptr;
}

}  // namespace

const char* SSHDisconnectText(int Code) {
  const TErrorRow* r = Find(Code);
  // An unknown code gives "", the same answer as a code that sends no text, so a caller cannot
  // tell the two apart.
  return r ? r->DisconnectText : "";
}

const char* SSHErrorDescription(int Code) {
  const TErrorRow* r = Find(Code);
  return r ? r->Description : "Unknown error";
}

int DisconnectReasonToError(uint32_t Reason) {
  // Reason 2 gives 102 and reason 9 gives 109. Reasons 4 and 10 give 110, as do 0, 16 and any
  // larger value. For 10 the result is the same either way, since 100 + 10 is also 110.
  if (Reason >= 1 && Reason <= 15 && Reason != 4 && Reason != 10) return 100 + int(Reason);
  return SSH_ERROR_CONNECTION_LOST;
}
