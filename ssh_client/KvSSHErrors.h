#pragma once
// SSH error codes: what the client reports through OnError (SetErrorCode)
// and the texts it sends in SSH_MSG_DISCONNECT when a failure ends the
// connection.
#include <cstdint>
#include <string>

enum : int {
  SSH_ERROR_NONE = 0,
  // The client's own protocol failures.
  SSH_ERROR_INVALID_IDENTIFICATION_STRING = 1,  // no disconnect
  SSH_ERROR_INVALID_VERSION = 2,                // no disconnect
  SSH_ERROR_UNKNOWN_MESSAGE = 3,
  SSH_ERROR_INVALID_CRC = 4,
  SSH_ERROR_INVALID_PACKET_TYPE = 5,
  SSH_ERROR_INVALID_PACKET = 6,
  SSH_ERROR_UNSUPPORTED_CIPHER = 7,
  SSH_ERROR_UNSUPPORTED_AUTH_TYPE = 8,
  SSH_ERROR_INVALID_RSA_CHALLENGE = 9,
  SSH_ERROR_AUTHENTICATION_FAILED = 10,
  SSH_ERROR_INVALID_PACKET_SIZE = 11,
  // 100 + the reason of a server DISCONNECT; some are also the client's own.
  SSH_ERROR_HOST_NOT_ALLOWED_TO_CONNECT = 101,
  SSH_ERROR_PROTOCOL_ERROR = 102,
  SSH_ERROR_KEY_EXCHANGE_FAILED = 103,
  SSH_ERROR_MAC_ERROR = 105,
  SSH_ERROR_COMPRESSION_ERROR = 106,
  SSH_ERROR_SERVICE_NOT_AVAILABLE = 107,
  SSH_ERROR_PROTOCOL_VERSION_NOT_SUPPORTED = 108,
  SSH_ERROR_HOST_KEY_NOT_VERIFIABLE = 109,
  SSH_ERROR_CONNECTION_LOST = 110,
  SSH_ERROR_BY_APPLICATION = 111,
  SSH_ERROR_TOO_MANY_CONNECTIONS = 112,
  SSH_ERROR_AUTH_CANCELLED_BY_USER = 113,
  SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE = 114,
  SSH_ERROR_ILLEGAL_USER_NAME = 115,
  SSH_ERROR_INTERNAL_ERROR = 200,
  SSH_ERROR_NOT_CONNECTED = 222,      // channel data while not connected; no disconnect
  SSH_ERROR_GSS_KEX = 601,            // SSH_MSG_KEXGSS_ERROR received; no disconnect
  SSH_ERROR_GSS_AUTH = 603,           // SSH_MSG_USERAUTH_GSSAPI_ERROR received; no disconnect
  // The forwarding component's own.
  SSH_ERROR_TCP_CONNECTION_FAILED = 24577,  // followed by the close event
  SSH_ERROR_TCP_BIND_FAILED = 24578,        // listening on the local port failed; the session stays up
  SSH_ERROR_LOGIN_TIMEOUT = 24579,          // handshake and authentication did not end within the deadline
};

// The texts sent in SSH_MSG_DISCONNECT (reason 11), as the peer sees them.
namespace SSHErrorText {
inline constexpr const char* InvalidPacket = "Invalid packet";                // 3, 6, 102 (channel request)
inline constexpr const char* InvalidCRC = "Invalid CRC checksum";             // 4
inline constexpr const char* InvalidPacketType = "Invalid packet type";       // 5
inline constexpr const char* UnsupportedCipher = "Unsupported cipher";        // 7
inline constexpr const char* UnsupportedAuthType = "Unsupported AUTH type";   // 8
inline constexpr const char* InvalidRSAChallenge = "Invalid RSA challenge";   // 9
inline constexpr const char* AuthenticationFailed = "Authentication failed";  // 10
inline constexpr const char* InvalidPacketSize = "Invalid packet size";       // 11
inline constexpr const char* CannotInitializeObfuscation = "Cannot initialize obfuscation";  // 102
inline constexpr const char* ProtocolError = "Protocol error";                // 102
inline constexpr const char* KeyExchangeFailed = "Key exchange failed";       // 103
inline constexpr const char* InvalidMAC = "Invalid MAC";                      // 105
inline constexpr const char* DecompressedTooLarge = "Decompressed payload too large";  // 106
inline constexpr const char* CompressedTooLarge = "Compressed payload too large";      // 106
inline constexpr const char* CompressionUnavailable = "Compression is not available";  // 106
inline constexpr const char* ProtocolVersionNotSupported = "Protocol version not supported";  // 108
inline constexpr const char* HostKeyNotVerifiable = "Host key not verifiable";  // 109
inline constexpr const char* NoMoreAuthMethods = "No more authentication methods available";  // 114
inline constexpr const char* InternalError = "Internal error";                // 200
inline constexpr const char* ConnectionClosed = "Connection closed";          // Close(False), no error code
// The description of the client's refusal of a channel the server opens.
inline constexpr const char* ChannelRefused = "Forbidden";
// The prompt of a password change the client asks for itself.
inline constexpr const char* NewPasswordNeeded = "New password needed";
// The GSS-API key exchange's own texts (code 103).
inline constexpr const char* GSSKexUnexpectedContinuation = "GSSKEX: unexpected continuation packet";
inline constexpr const char* GSSKexCouldNotReply = "GSSKEX: could not reply to token";
inline constexpr const char* GSSKexTooManyTokens = "GSSKEX: too many tokens";
inline constexpr const char* GSSKexContextInitFailed = "GSSKEX: context initialization failed";
inline constexpr const char* GSSKexMutualAuthFailed = "GSSKEX: mutual authentication failed";
inline constexpr const char* GSSKexIntegrityFailure = "GSSKEX: integrity failure";
inline constexpr const char* GSSKexImportNameFailed = "GSSKEX: import name failed";
inline constexpr const char* GSSKexAcquireCredFailed = "GSSKEX: acquire credentials failed";
inline constexpr const char* GSSKexInitFailed = "GSSKEX: initialisation failed";
}  // namespace SSHErrorText

// The text the client sends in its DISCONNECT for a code it reports and that
// has one fixed text; "" for a code that sends none (1, 2, 222, 601, 603, the
// server's own codes 101-115 other than 103, 105, 109 and 114) or whose text
// depends on the failure (102, and 106 which sends the exception's message).
// 103 gives "Key exchange failed"; the GSS-API exchange uses its own texts.
const char* SSHDisconnectText(int Code);

// A short English description of any code of the table, for logs and tools;
// "Unknown error" for other values.
const char* SSHErrorDescription(int Code);

// The code of a server DISCONNECT: 100 + the reason for reasons 1-15 except 4
// (reserved) and 10 (connection lost); 110 for those two and any other value.
int DisconnectReasonToError(uint32_t Reason);
