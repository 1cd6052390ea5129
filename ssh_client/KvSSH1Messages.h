#pragma once
// SSH-1.5 messages: numbers, the host key and session key exchange, the
// authentication helpers, the terminal request and the data messages.
// Payloads are the type byte followed by the data, as TKvSSH1PacketLayer
// frames them. Readers go through TKvSSHReader and raise EKvSSHError
// ("Invalid size") on a field that does not fit the message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHExceptions.h"

class TKvRSAKeyMaterial;
class TKvTerminalInfo;

enum : uint8_t {
  SSH1_MSG_DISCONNECT = 1,
  SSH1_SMSG_PUBLIC_KEY = 2,
  SSH1_CMSG_SESSION_KEY = 3,
  SSH1_CMSG_USER = 4,
  SSH1_CMSG_AUTH_RHOSTS = 5,
  SSH1_CMSG_AUTH_RSA = 6,
  SSH1_SMSG_AUTH_RSA_CHALLENGE = 7,
  SSH1_CMSG_AUTH_RSA_RESPONSE = 8,
  SSH1_CMSG_AUTH_PASSWORD = 9,
  SSH1_CMSG_REQUEST_PTY = 10,
  SSH1_CMSG_WINDOW_SIZE = 11,
  SSH1_CMSG_EXEC_SHELL = 12,
  SSH1_SMSG_SUCCESS = 14,
  SSH1_SMSG_FAILURE = 15,
  SSH1_CMSG_STDIN_DATA = 16,
  SSH1_SMSG_STDOUT_DATA = 17,
  SSH1_SMSG_STDERR_DATA = 18,
  SSH1_CMSG_EOF = 19,
  SSH1_SMSG_EXITSTATUS = 20,
  SSH1_MSG_CHANNEL_OPEN_CONFIRMATION = 21,
  SSH1_MSG_CHANNEL_OPEN_FAILURE = 22,
  SSH1_MSG_CHANNEL_DATA = 23,
  SSH1_MSG_CHANNEL_CLOSE = 24,
  SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION = 25,
  SSH1_SMSG_X11_OPEN = 27,
  SSH1_MSG_PORT_OPEN = 29,
  SSH1_SMSG_AGENT_OPEN = 31,
  SSH1_MSG_IGNORE = 32,
  SSH1_CMSG_EXIT_CONFIRMATION = 33,
  SSH1_CMSG_AUTH_RHOSTS_RSA = 35,
  SSH1_MSG_DEBUG = 36,
  SSH1_CMSG_REQUEST_COMPRESSION = 37,
};

// The session channel's number on both sides.
constexpr uint32_t SSH1_SESSION_CHANNEL = 0xFFFFFFFFu;
// Protocol flags the client sends: screen number in X11 requests and the
// originator in port opens.
constexpr uint32_t SSH1_CLIENT_PROTOCOL_FLAGS = 3;

// Authentication method bits of the SSH-1 branch (also the client's
// AuthenticationTypes bits that enable them).
enum : int {
  SSH1_AUTH_RHOSTS = 1,
  SSH1_AUTH_RSA = 2,
  SSH1_AUTH_PASSWORD = 4,
  SSH1_AUTH_RHOSTS_RSA = 8,
};

// A failure of the session key or challenge steps: Code is the SSH error
// code to report, what() its text.
class EKvSSH1Error : public EKvSSHError {
 public:
  EKvSSH1Error(int Code, const std::string& Text) : EKvSSHError(Text), FCode(Code) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

// An SSH-1 multiple-precision integer: uint16 bit count, then the magnitude.
// Leading zero bytes are dropped and the bit count is exact.
void AppendSSH1MPInt(ByteArray& Out, const ByteArray& Magnitude);
// The bit count of a big-endian magnitude.
uint32_t SSH1BitCount(const ByteArray& Magnitude);

// ---- SSH_SMSG_PUBLIC_KEY ----
struct TSSH1PublicKeyMessage {
  std::array<uint8_t, 8> Cookie{};
  uint32_t ServerKeyBits = 0;
  ByteArray ServerExponent, ServerModulus;
  uint32_t HostKeyBits = 0;
  ByteArray HostExponent, HostModulus;
  uint32_t ProtocolFlags = 0;
  uint32_t SupportedCiphers = 0;          // bit n: cipher number n
  uint32_t SupportedAuthentications = 0;  // bit 1 rhosts, 2 RSA, 3 password, 4 rhosts-RSA
};
// Data: the message behind its type byte. Bits fields are read, not
// trusted; a modulus or exponent that is empty raises as well.
TSSH1PublicKeyMessage ReadSSH1PublicKey(const uint8_t* Data, size_t Size);
ByteArray WriteSSH1PublicKey(const TSSH1PublicKeyMessage& Message);  // payload, type included

// MD5 of host modulus, server modulus (minimal magnitudes) and cookie.
ByteArray SSH1SessionIdentifier(const ByteArray& HostModulus, const ByteArray& ServerModulus,
                                const std::array<uint8_t, 8>& Cookie);

// The client's cipher: the first of 3DES, Blowfish and IDEA that the server
// offers and Enabled (given the SSH-2 table index) allows. "none", DES and
// RC4 are never chosen. -1 when there is none (error 7 "Unsupported cipher").
int SSH1ChooseCipher(uint32_t ServerCiphers, const std::function<bool(int CipherTableIndex)>& Enabled);

// The methods both sides allow (SSH1_AUTH_* bits) from the server's mask and
// the client's AuthenticationTypes; 0 means error 8 "Unsupported AUTH type".
int SSH1AuthMethods(uint32_t ServerAuthentications, int AuthenticationTypes);

// SSH_CMSG_SESSION_KEY: the session key with its first 16 bytes XORed with
// the session identifier, RSA-encrypted (PKCS#1 v1.5) first with the key of
// the smaller modulus, then with the other. Raises EKvSSH1Error (103 "Key
// exchange failed") when it cannot be done: a session key that is not 32
// bytes, an inner key too small to take it, moduli too close for the outer
// key to take the inner result, or keys the library refuses.
ByteArray WriteSSH1SessionKey(int CipherNumber, const TSSH1PublicKeyMessage& Keys, const ByteArray& SessionKey,
                              const ByteArray& SessionIdentifier,
                              const TKvCryptoProviderManager* Manager = nullptr);

// The answer to SSH_SMSG_AUTH_RSA_CHALLENGE (Data behind the type byte) with
// the private key: MD5 of the 32 decrypted bytes and the session
// identifier, as the SSH_CMSG_AUTH_RSA_RESPONSE payload. Raises EKvSSH1Error
// (9 "Invalid RSA challenge") when the key cannot decrypt it or the result
// is not 32 bytes.
ByteArray WriteSSH1RSAResponse(const TKvRSAKeyMaterial& Key, const uint8_t* Data, size_t Size,
                               const ByteArray& SessionIdentifier);

// ---- authentication requests ----
ByteArray WriteSSH1User(const std::string& UserName);
ByteArray WriteSSH1AuthRhosts(const std::string& UserName);
ByteArray WriteSSH1AuthRSA(const ByteArray& Modulus);
ByteArray WriteSSH1AuthPassword(const std::string& Password);
// Bits: the exact bit count of the modulus.
ByteArray WriteSSH1AuthRhostsRSA(const std::string& ClientUserName, const ByteArray& Exponent,
                                 const ByteArray& Modulus);

// ---- session ----
// Terminal modes: opcodes 1-127 with a byte value, 128-159 with a uint32
// value, each mode the description holds (the 47 defaults without one),
// then both speeds 38400 (opcodes 192, 193) and the end byte; nothing
// more.
ByteArray EncodeSSH1TerminalModes(const TKvTerminalInfo* Info);
// SSH_CMSG_REQUEST_PTY: the description's type, rows, columns and pixels
// ("vt100", 24 by 80 without one), then the modes.
ByteArray WriteSSH1PtyRequest(const TKvTerminalInfo* Info);
ByteArray WriteSSH1WindowSize(int Rows, int Cols, int Width, int Height);
ByteArray WriteSSH1RequestCompression(int Level);
ByteArray WriteSSH1Disconnect(const std::string& Text);
// Messages without data (EXEC_SHELL, EOF, EXIT_CONFIRMATION, ...).
inline ByteArray WriteSSH1Empty(uint8_t Type) { return ByteArray{Type}; }

// ---- data ----
// The most data bytes one data message carries: well inside the client's
// send buffer, also when deflate makes the message a little longer, and
// within what every server takes.
constexpr size_t SSH1_MAX_DATA_PER_MESSAGE = 32768;
// Data for the session channel (SSH1_SESSION_CHANNEL: STDIN_DATA) or a port
// channel (CHANNEL_DATA to Remote), cut into messages of at most
// MaxPerMessage data bytes; nothing for Size 0.
std::vector<ByteArray> WriteSSH1Data(uint32_t Remote, const uint8_t* Data, size_t Size,
                                     size_t MaxPerMessage = SSH1_MAX_DATA_PER_MESSAGE);

// ---- port channels ----
ByteArray WriteSSH1PortOpen(uint32_t LocalChannel, const std::string& Host, uint32_t Port);
// CHANNEL_OPEN_FAILURE, CHANNEL_CLOSE, CHANNEL_CLOSE_CONFIRMATION.
ByteArray WriteSSH1ChannelNumber(uint8_t Type, uint32_t Channel);
struct TSSH1ChannelOpenConfirmation {
  uint32_t Recipient = 0;  // our channel
  uint32_t Sender = 0;     // the server's
};
TSSH1ChannelOpenConfirmation ReadSSH1ChannelOpenConfirmation(const uint8_t* Data, size_t Size);
// CHANNEL_OPEN_FAILURE, CHANNEL_CLOSE, CHANNEL_CLOSE_CONFIRMATION: the
// recipient channel.
uint32_t ReadSSH1ChannelNumber(const uint8_t* Data, size_t Size);
struct TSSH1ChannelData {
  uint32_t Recipient = 0;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};
TSSH1ChannelData ReadSSH1ChannelData(const uint8_t* Data, size_t Size);
// STDOUT_DATA, STDERR_DATA: the string's bytes (its length is checked).
ByteArray ReadSSH1SessionData(const uint8_t* Data, size_t Size);
uint32_t ReadSSH1ExitStatus(const uint8_t* Data, size_t Size);
// DISCONNECT and DEBUG: the text.
ByteArray ReadSSH1Text(const uint8_t* Data, size_t Size);
// The server's channel of its PORT_OPEN, X11_OPEN or AGENT_OPEN (the
// other fields are read for the first two), to refuse it.
uint32_t ReadSSH1ServerOpen(uint8_t Type, const uint8_t* Data, size_t Size);
