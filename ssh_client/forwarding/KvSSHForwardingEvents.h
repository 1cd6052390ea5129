#pragma once
// The forwarding component's types that an application sees: its error and
// texts, the state values of a forwarded connection, the negotiated
// algorithms and the event types.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/net/KvDNS.h"

class TKvSSHCustomForwarding;
class TKvSSHForwardingTunnel;
class TKvSSHForwardingSession;
class TKvSSHForwardedConnection;
class TKvSSHClient;
class TKvSSHKey;
class TKvSocket;

// ---------------------------------------------------------------------------
// Errors

// Raised only on misuse by the application, and inside the worker (where it
// never escapes).
class EKvSSHForwardingError : public std::runtime_error {
 public:
  explicit EKvSSHForwardingError(const std::string& Message) : std::runtime_error(Message) {}
};

namespace SSHForwardingText {
inline constexpr const char* AlreadyConnected = "Component is already connected";
inline constexpr const char* KeyValidationHandlerMissing =
    "Key validation handler is not assigned. Please handle the OnKeyValidate event and implement proper "
    "certificate key code there.";
inline constexpr const char* ConnectionNotFound = "SSH connection not found";
inline constexpr const char* ConnectionError = "SSH connection error (%d)";
inline constexpr const char* ConnectionFailed = "SSH connection failed";
inline constexpr const char* ListenError = "Listen error";
inline constexpr const char* BindFailed = "Failed to bind server socket";
}  // namespace SSHForwardingText

// ---------------------------------------------------------------------------
// Settings kinds

// The scheduling priority of the worker and forwarded-connection threads
// (see KvSSHApplyThreadPriority).
enum TKvSSHForwardingPriority { sfpLow, sfpNormal, sfpHigh };

// Channel states of a forwarded connection (socket and channel alike).
enum : uint8_t {
  SSH_FWD_STATE_OPENING = 0,
  SSH_FWD_STATE_OPEN = 1,
  SSH_FWD_STATE_CLOSING = 2,
  SSH_FWD_STATE_CLOSED = 3,
};

// Negotiated protocol version and algorithms of the running session, as
// indexes into the tables of KvSSHConstants (-1 until known).
struct TKvSSHNegotiatedAlgorithms {
  int Version = -1;  // a TSSHVersion
  int Kex = -1;
  int HostKey = -1;
  int CipherCS = -1, CipherSC = -1;
  int MacCS = -1, MacSC = -1;
  int CompressionCS = -1, CompressionSC = -1;
};


// ---------------------------------------------------------------------------
// Event types. The Sender is the component, except for OnConnectionError and
// OnConnectionWork, whose Sender is the worker.

using TKvSSHForwardingNotifyEvent = std::function<void(TKvSSHCustomForwarding* Sender)>;
using TKvSSHForwardingIntEvent = std::function<void(TKvSSHCustomForwarding* Sender, int Value)>;
using TKvSSHForwardingAuthAttemptEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, int AuthType, TKvSSHKey* AuthParam)>;
using TKvSSHForwardingKeyboardEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const std::vector<std::string>& Prompts,
                       const std::vector<bool>& Echo, std::vector<std::string>& Responses)>;
using TKvSSHForwardingKeyValidateEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const TKvSSHKey& ServerKey, bool& Validate)>;
using TKvSSHForwardingPrivateKeyNeededEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHKey& Key, bool& Skip)>;
using TKvSSHForwardingPasswordChangeEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Prompt, std::string& NewPassword, bool& Cancel)>;
using TKvSSHForwardingBannerEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const ByteArray& Text, const ByteArray& Language)>;
using TKvSSHForwardingDebugDataEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const uint8_t* Buffer, int Size)>;
using TKvSSHForwardingKexInitEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const std::vector<std::string>& KexLines)>;
using TKvSSHForwardingBeforeConnectingEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHClient* Client, TKvSocket* Socket)>;
// The socket's DNS events (KvSocket.h), with the component as Sender.
using TKvSSHForwardingDNSKeyNeededEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Name, std::vector<std::string>& TrustAnchors)>;
using TKvSSHForwardingDNSKeyValidateEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, const TKvDNSKey& Key, bool& Accept)>;
using TKvSSHForwardingDNSResolveEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, const std::string& Name, bool Secure, std::vector<std::string>& Addresses)>;
using TKvSSHForwardingTunnelEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardingTunnel* Tunnel)>;
using TKvSSHForwardingConnectionEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn)>;
using TKvSSHForwardingConnectionWorkEvent =
    std::function<void(TKvSSHForwardingSession* Sender, TKvSSHForwardedConnection* Conn)>;
using TKvSSHForwardingConnectionErrorEvent =
    std::function<void(TKvSSHForwardingSession* Sender, TKvSSHForwardedConnection* Conn, int ErrorCode)>;
using TKvSSHForwardingAcceptEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSocket* Socket, bool& Reject)>;
// SOCKS kinds are the SOCKS server's method numbers (0 none, 2 user name and
// password); AuthMethods is a bit per method number.
using TKvSSHForwardingSocksAuthMethodEvent = std::function<void(
    TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, int AuthMethods, int& AuthMethod, bool& Cancel)>;
using TKvSSHForwardingSocksAuthPasswordEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, const std::string& Username,
                       const std::string& Password, bool& Accept)>;
using TKvSSHForwardingSocksConnectEvent =
    std::function<void(TKvSSHCustomForwarding* Sender, TKvSSHForwardedConnection* Conn, const std::string& DestHost,
                       int DestPort, bool& Allow)>;

