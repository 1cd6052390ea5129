#pragma once
// TCP stream socket of the platform: connect with a time-out (directly, through a
// SOCKS 4/4a/5 proxy or through an HTTP CONNECT proxy), waits on the socket
// together with a wake-up event, send and receive, bind, listen and accept.
//
// Results are 0 or an error code: an errno value (ECONNREFUSED, ETIMEDOUT,
// EPIPE, ...) or one of the KvSocketError... codes below. Nothing raises
// SIGPIPE: a send after the peer closed returns EPIPE or ECONNRESET.
//
// Names are resolved as the DNS settings say (KvDNS.h): by the system's
// resolver, or by the validating resolver, in which case Connect raises
// EKvDNSSECError when an answer fails the security checks. The DNS events
// run on the thread that calls Connect.
//
// One thread drives a socket; one other thread may send while it waits or
// receives (the state and the counters are atomic, each direction has its own
// rate limiter). Close and the setters are not to race with other calls.
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/net/KvDNS.h"
#include "platform/sync/KvEvent.h"

struct TKvSockAddr;
class TKvSocket;

// The application may add trust anchors for resolving Name (the settings
// name none).
using TKvDNSKeyNeededEvent =
    std::function<void(TKvSocket* Sender, const std::string& Name, std::vector<std::string>& TrustAnchors)>;
// Key signed a secure answer; Accept (preset True) False refuses it.
using TKvDNSKeyValidateEvent = std::function<void(TKvSocket* Sender, const TKvDNSKey& Key, bool& Accept)>;
// Name resolved (Secure: validated up to a trust anchor); the application may
// change the numeric Addresses. Entries that are not addresses of the family
// asked for are dropped; an empty list fails as a name not found.
using TKvDNSResolveEvent = std::function<void(TKvSocket* Sender, const std::string& Name, bool Secure,
                                              std::vector<std::string>& Addresses)>;

enum class TKvSocketState { ssNotConnected, ssConnecting, ssConnected, ssListening, ssClosing };
enum TKvSocksVersion { kvSocks4, kvSocks5 };
enum TKvSocksAuthentication { saNoAuthentication, saUsercode };
enum TKvWebTunnelAuthentication { wtaNoAuthentication, wtaBasic, wtaDigest, wtaNTLM };

// Error codes of our own, above the errno range.
enum : int {
  KvSocketErrorResolve = 20001,        // the host name did not resolve
  KvSocketErrorProxyProtocol,          // the proxy's answer is malformed, too long or cut short
  KvSocketErrorProxyClosed,            // the proxy closed the connection during the handshake
  KvSocketErrorSocksRefused,           // the SOCKS request was refused (reply in LastProxyReply)
  KvSocketErrorSocksNoAuthMethod,      // the SOCKS 5 server accepts none of our methods
  KvSocketErrorSocksAuthFailed,        // the SOCKS 5 server refused the user name and password
  KvSocketErrorHttpProxyRefused,       // CONNECT answered with a non-2xx status (LastProxyReply)
  KvSocketErrorHttpProxyAuth,          // 407 (or 401): the proxy wants (other) credentials
  KvSocketErrorProxyAuthUnsupported,   // the HTTP library was built without this proxy authentication
};

// Readiness bits returned by Wait.
enum : unsigned {
  kvwRead = 1,    // data (or the peer's end of stream) can be received / a connection accepted
  kvwWrite = 2,   // data can be sent
  kvwEvent = 4,   // the wake-up event is signalled
  kvwError = 8,   // the connection failed or was reset (a receive or send tells the code)
};

// Options applied to every socket before it connects or listens.
struct TKvSocketSettings {
  bool NoDelay = true;          // Nagle off: the traffic is interactive
  bool KeepAlive = false;       // TCP keep-alive probes
  int SendBufferSize = 0;       // SO_SNDBUF; 0 leaves the system's value
  int ReceiveBufferSize = 0;    // SO_RCVBUF
  bool ReuseAddress = true;     // SO_REUSEADDR on listening sockets
  int GracefulCloseTimeoutMs = 1000;  // how long a graceful Close waits for the peer's end
};

// A proxy on the way to the server: SOCKS 4, 4a or 5, or HTTP CONNECT. One
// struct for the socket and for every layer that passes the setting on
// (the forwarding component, its worker), so that passing it is an
// assignment.
struct TKvProxySettings {
  // SOCKS (used when UseSocks is set).
  bool UseSocks = false;
  std::string SocksServer;
  int SocksPort = 1080;
  TKvSocksVersion SocksVersion = kvSocks5;
  TKvSocksAuthentication SocksAuthentication = saNoAuthentication;
  std::string SocksUserCode, SocksPassword;
  // The proxy resolves the destination's name (SOCKS 4a, SOCKS 5 domain name).
  bool SocksResolveAddress = false;
  // Reach the SOCKS server over IPv6.
  bool SocksUseIPv6 = false;
  // HTTP CONNECT (used when UseWebTunneling is set and UseSocks is not).
  bool UseWebTunneling = false;
  std::string WebTunnelAddress;
  int WebTunnelPort = 0;
  // Basic credentials go with the first request; Digest and NTLM answer the
  // proxy's challenge, and only the scheme chosen here is ever used. An NTLM
  // user id may name the domain: "DOMAIN\user".
  TKvWebTunnelAuthentication WebTunnelAuthentication = wtaNoAuthentication;
  std::string WebTunnelUserId, WebTunnelPassword;
  // Extra request header lines ("Name: value"), sent after ours.
  std::vector<std::string> WebTunnelRequestHeaders;
};

// What the server side of a SOCKS handshake asks its user (dynamic forwarding).
struct TKvSocksAcceptHandlers {
  // Methods: the authentication kinds the client offers (bit 1 << kind).
  // Method is preset to no authentication when offered, else to user code;
  // Cancel refuses every method. Unset: that preset.
  std::function<void(unsigned Methods, TKvSocksAuthentication& Method, bool& Cancel)> OnAuthMethodChoose;
  // Accept is preset to False: without this handler user-code logins fail.
  std::function<void(const std::string& User, const std::string& Password, bool& Accept)> OnAuthPassword;
  // Allow is preset to True.
  std::function<void(const std::string& Host, int Port, bool& Allow)> OnConnect;
};

class TKvSocket {
 public:
  TKvSocket();
  ~TKvSocket();  // closes, forced
  TKvSocket(const TKvSocket&) = delete;
  TKvSocket& operator=(const TKvSocket&) = delete;

  // Where Connect goes; for an accepted socket, the peer's address and port.
  const std::string& Address() const { return FAddress; }
  void SetAddress(const std::string& Value) { FAddress = Value; }
  int Port() const { return FPort; }
  void SetPort(int Value) { FPort = Value; }
  bool UseIPv6() const { return FUseIPv6; }
  void SetUseIPv6(bool Value) { FUseIPv6 = Value; }

  // How names are resolved for Connect (the server's, the proxy's, and the
  // destination's when the proxy does not resolve it).
  TKvDNSSettings& DNS() { return FDNS; }
  const TKvDNSSettings& DNS() const { return FDNS; }
  void SetDNS(const TKvDNSSettings& Value) { FDNS = Value; }
  TKvDNSKeyNeededEvent OnDNSKeyNeeded;
  TKvDNSKeyValidateEvent OnDNSKeyValidate;
  TKvDNSResolveEvent OnDNSResolve;

  // The proxy on the way to Address (none by default).
  TKvProxySettings& Proxy() { return FProxy; }
  const TKvProxySettings& Proxy() const { return FProxy; }
  void SetProxy(const TKvProxySettings& Value) { FProxy = Value; }
  // The proxy's status line or SOCKS reply code of the last failed handshake.
  const std::string& LastProxyReply() const { return FLastProxyReply; }

  TKvSocketSettings& SocketSettings() { return FSettings; }
  const TKvSocketSettings& SocketSettings() const { return FSettings; }
  // The send buffer of the open socket (SO_SNDBUF) as the system reports it
  // (Linux reports twice the figure asked for); -1 without a socket.
  int SendBufferSize() const;
  // Asks for a send buffer of Bytes on the open socket, and keeps the figure
  // in the settings. False when there is no socket or the system refused.
  bool SetSendBufferSize(int Bytes);

  // Bytes per second in each direction; 0 = no limit.
  int IncomingSpeedLimit() const;
  void SetIncomingSpeedLimit(int Value);
  int OutgoingSpeedLimit() const;
  void SetOutgoingSpeedLimit(int Value);

  // Connects to Address:Port, through the proxy when one is set. TimeoutMs
  // bounds the whole of it (name lookup excepted: the validating resolver
  // has its own time-out); 0 or less: no time-out of our own. Abort, when
  // given and signalled, ends the attempt (ECANCELED). Raises EKvDNSSECError
  // (see above).
  int Connect(int TimeoutMs, TKvEvent* Abort = nullptr);

  // Server side of a SOCKS 4, 4a or 5 handshake on an accepted socket: reads
  // the greeting (and credentials) and the CONNECT request, asks the
  // handlers, and answers. With ResolveAddress a host name is resolved here
  // and DestHost is its address. Returns 0 with the destination; the success
  // reply is sent at once when ReplyNow, else by SocksReply once the caller
  // knows whether the destination is reachable. Any failure has been
  // answered when it returns.
  int SocksAccept(int TimeoutMs, bool ResolveAddress, const TKvSocksAcceptHandlers& Handlers, std::string& DestHost,
                  int& DestPort, bool ReplyNow = true, TKvEvent* Abort = nullptr);
  // Answers a pending SOCKS request; Socks5Code is the SOCKS 5 reply for a
  // refusal (5 = connection refused).
  int SocksReply(bool Granted, int Socks5Code = 5);
  TKvSocksVersion SocksAcceptedVersion() const { return FSocksAcceptedVersion; }

  // Listening side. An empty ListenAddress binds every local address.
  const std::string& ListenAddress() const { return FListenAddress; }
  void SetListenAddress(const std::string& Value) { FListenAddress = Value; }
  int ListenPort() const { return FListenPort; }
  void SetListenPort(int Value) { FListenPort = Value; }
  int Bind();
  int Listen(int Backlog = 0);  // 0: the system's maximum
  // Waits up to TimeoutMs for a connection; 0 with Client set, ETIMEDOUT,
  // ECANCELED when Wake was signalled, or the accept error. Transient errors
  // (see IsTransientAcceptError) leave the socket listening; when the process
  // is out of descriptors the pending connection is taken and dropped so that
  // the next wait does not return at once.
  int Accept(int TimeoutMs, std::unique_ptr<TKvSocket>& Client, TKvEvent* Wake = nullptr);
  static bool IsTransientAcceptError(int Code);
  int BoundPort() const { return FBoundPort; }
  bool UsingIPv6() const { return FUsingIPv6; }

  // Waits until one of What (kvwRead, kvwWrite) is ready, Wake is signalled
  // (kvwEvent; an auto-reset event is taken) or TimeoutMs passes (0 returned).
  // A negative time-out waits without end; 0 only looks.
  unsigned Wait(unsigned What, int TimeoutMs, TKvEvent* Wake = nullptr);
  // True when a Receive would not block (data, end of stream or an error).
  bool CanReceive(int TimeoutMs = 0, TKvEvent* Wake = nullptr);
  // True when a Send would take at least one byte (or report the error).
  bool CanSend(int TimeoutMs = 0, TKvEvent* Wake = nullptr);

  // One non-blocking send: Sent is what went; EAGAIN when nothing could go.
  int Send(const void* Data, size_t Size, size_t& Sent);
  // One non-blocking receive: 0 with Received 0 means the peer ended its
  // side (sending stays possible); EAGAIN when nothing is there.
  int Receive(void* Data, size_t Size, size_t& Received);
  // The same for Count pieces in one system call: a send gathered from
  // them, a receive scattered into them in order.
  int SendV(const iovec* Pieces, int Count, size_t& Sent);
  int ReceiveV(const iovec* Pieces, int Count, size_t& Received);
  // Sends everything. Gives up with ETIMEDOUT when no byte could go for
  // StallTimeoutMs (negative: no limit) and with ECANCELED as soon as Abort
  // is signalled, so that a dead peer never holds the caller forever.
  int SendAll(const void* Data, size_t Size, int StallTimeoutMs, TKvEvent* Abort = nullptr);
  int SendAll(const ByteArray& Data, int StallTimeoutMs, TKvEvent* Abort = nullptr) {
    return SendAll(Data.data(), Data.size(), StallTimeoutMs, Abort);
  }
  // Receives until Size bytes, the end of stream (0, Received < Size), an
  // error, TimeoutMs (ETIMEDOUT) or Abort (ECANCELED).
  int ReceiveAll(void* Data, size_t Size, size_t& Received, int TimeoutMs, TKvEvent* Abort = nullptr);

  // Ends the sending side (FIN); receiving goes on.
  int ShutdownSend();
  // Closes. Graceful: ends the sending side and waits up to
  // GracefulCloseTimeoutMs for the peer to end its side. Forced: no waiting.
  // Neither resets the connection: data already sent is still delivered.
  void Close(bool Forced = true);

  TKvSocketState State() const { return FState.load(); }
  bool Connected() const { return FState.load() == TKvSocketState::ssConnected; }
  // The peer has ended its sending side (a receive returned 0).
  bool PeerClosed() const { return FPeerClosed.load(); }
  int LastError() const { return FLastError.load(); }
  std::string RemoteAddress() const;
  int RemotePort() const;
  std::string LocalAddress() const;
  int LocalPort() const;
  uint64_t BytesSent() const { return FBytesSent.load(); }
  uint64_t BytesReceived() const { return FBytesReceived.load(); }
  int Handle() const { return FFd; }

 private:
  struct RateLimiter;
  int Fail(int Code);
  int ResolveForConnect(const std::string& Host, int Port, bool IPv6, TKvEvent* Abort, std::vector<TKvSockAddr>& Out);
  int ApplySettings(int Fd, bool Listening);
  int ConnectTcp(const std::string& Host, int Port, bool IPv6, TKvDeadline& Deadline, TKvEvent* Abort);
  int ProxySocks4(const TKvDeadline& Deadline, TKvEvent* Abort);
  int ProxySocks5(const TKvDeadline& Deadline, TKvEvent* Abort);
  int ProxyHttpConnect(const TKvDeadline& Deadline, TKvEvent* Abort);
  int HandshakeSend(const ByteArray& Data, const TKvDeadline& Deadline, TKvEvent* Abort);
  int HandshakeReceive(void* Data, size_t Size, const TKvDeadline& Deadline, TKvEvent* Abort);
  void TakeAccepted(int Fd, const TKvSocketSettings& Settings);
  int HandshakeReceiveText(std::string& Text, const TKvDeadline& Deadline, TKvEvent* Abort);

  int FFd = -1;
  int FReserveFd = -1;  // spare descriptor of a listening socket, for EMFILE
  std::atomic<TKvSocketState> FState{TKvSocketState::ssNotConnected};
  std::atomic<bool> FPeerClosed{false};
  std::atomic<int> FLastError{0};
  std::atomic<uint64_t> FBytesSent{0}, FBytesReceived{0};

  std::string FAddress;
  int FPort = 0;
  bool FUseIPv6 = false;
  TKvDNSSettings FDNS;

  TKvProxySettings FProxy;
  std::string FLastProxyReply;
  TKvSocksVersion FSocksAcceptedVersion = kvSocks5;

  TKvSocketSettings FSettings;
  std::unique_ptr<RateLimiter> FIncoming, FOutgoing;

  std::string FListenAddress;
  int FListenPort = 0;
  int FBoundPort = 0;
  bool FUsingIPv6 = false;
};

// Text of a result code of this layer (errno texts included).
std::string KvSocketErrorText(int Code);
