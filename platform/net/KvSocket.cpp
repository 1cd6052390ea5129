/*
 * Implements a non-blocking TCP socket with blocking helpers. Connect resolves the host,
 * optionally through DNSSEC and the OnDNSResolve hook, connects within one deadline, then runs the
 * SOCKS 4, SOCKS 5 or HTTP CONNECT handshake on that same deadline. Bind, Listen and Accept serve
 * incoming connections. Sends and receives never block and move no more than a per-direction token
 * bucket grants; Wait folds those buckets into its poll, and SendAll and ReceiveAll loop over
 * both. FState, FLastError and FPeerClosed are atomics updated by connect, transfer and shutdown
 * calls.
 */
#include "platform/net/KvSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/net/KvHttpTunnel.h"
#include "platform/net/KvSocketAddress.h"

// Token bucket of one direction: at most a tenth of a second's worth in one go.
struct TKvSocket::RateLimiter {
  std::mutex M;
  // Bytes per second. 0 means no limit, and SetLimit turns a negative value into 0.
  int Limit = 0;
  // Holds fractions of a byte. Refill caps the total at Burst, so an idle direction saves up no
  // more than a tenth of a second's worth.
  double Tokens = 0;
  uint64_t Last = 0;

  // A limit of 10000 gives a burst of 1000 bytes. Below 10 bytes per second the burst is still one
  // byte, so some data can always move.
  double Burst() const { return std::max(double(Limit) / 10.0, 1.0); }
  void Refill() {
    uint64_t now = KvMonotonicMs();
    // Tokens grow by the elapsed milliseconds times Limit/1000. At a limit of 10000, 50 ms add
    // 500.
    Tokens = std::min(Burst(), Tokens + double(now - Last) * Limit / 1000.0);
    Last = now;
  }
  void SetLimit(int Value) {
    std::lock_guard<std::mutex> g(M);
    Limit = std::max(Value, 0);
    // A new limit starts with a full burst and a fresh clock, so time that passed under the old
    // limit does not count.
    Tokens = Burst();
    Last = KvMonotonicMs();
  }
  int GetLimit() {
    std::lock_guard<std::mutex> g(M);
    return Limit;
  }
  // Grants the whole size when there is no limit, otherwise the whole tokens on hand. A grant of 0
  // makes SendV and ReceiveV return EAGAIN.
  size_t Allow(size_t Size) {
    std::lock_guard<std::mutex> g(M);
    if (Limit <= 0) return Size;
    Refill();
    return std::min(Size, size_t(Tokens));
  }
  // Charges the bytes the system actually moved rather than the grant, so a short send costs only
  // what it sent.
  void Consume(size_t Count) {
    std::lock_guard<std::mutex> g(M);
    if (Limit > 0) Tokens -= double(Count);
  }
  // Milliseconds until at least one byte may pass.
  int DelayMs() {
    std::lock_guard<std::mutex> g(M);
    if (Limit <= 0) return 0;
    Refill();
    if (Tokens >= 1.0) return 0;
    // Returns the time needed to earn the missing part of one token. Limit 100 with Tokens 0.5
    // gives ceil(0.5*1000/100) = 5 ms. At least 1 ms is returned, so a waiter never polls with a
    // zero slice.
    return std::max(1, int(std::ceil((1.0 - Tokens) * 1000.0 / Limit)));
  }
};

namespace {

// Codes of a passing shortage or an interruption leave the state alone. Every other send or
// receive error marks the connection lost.
bool IsConnectionLost(int Code) {
  switch (Code) {
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return false;
    default:
      return true;
  }
}

// The result of setsockopt is discarded.
void SetInt(int Fd, int Level, int Name, int Value) { setsockopt(Fd, Level, Name, &Value, sizeof Value); }

}  // namespace

TKvSocket::TKvSocket() : FIncoming(std::make_unique<RateLimiter>()), FOutgoing(std::make_unique<RateLimiter>()) {}

TKvSocket::~TKvSocket() { Close(true); }

int TKvSocket::IncomingSpeedLimit() const { return FIncoming->GetLimit(); }
void TKvSocket::SetIncomingSpeedLimit(int Value) { FIncoming->SetLimit(Value); }
int TKvSocket::OutgoingSpeedLimit() const { return FOutgoing->GetLimit(); }
void TKvSocket::SetOutgoingSpeedLimit(int Value) { FOutgoing->SetLimit(Value); }

// Records Code as the last error and hands it back, so a method can fail in a single return.
int TKvSocket::Fail(int Code) {
  FLastError.store(Code);
  return Code;
}

// Sets each option only when the settings ask for it, and reports 0 in every case. SO_REUSEADDR is
// set only on a listening socket.
int TKvSocket::ApplySettings(int Fd, bool Listening) {
  if (FSettings.NoDelay) SetInt(Fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (FSettings.KeepAlive) SetInt(Fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (FSettings.SendBufferSize > 0) SetInt(Fd, SOL_SOCKET, SO_SNDBUF, FSettings.SendBufferSize);
  if (FSettings.ReceiveBufferSize > 0) SetInt(Fd, SOL_SOCKET, SO_RCVBUF, FSettings.ReceiveBufferSize);
  if (Listening && FSettings.ReuseAddress) SetInt(Fd, SOL_SOCKET, SO_REUSEADDR, 1);
  return 0;
}

int TKvSocket::SendBufferSize() const {
  int v = 0;
  socklen_t len = sizeof v;
  // Returns -1 when there is no descriptor or the query fails.
  return FFd >= 0 && getsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &v, &len) == 0 ? v : -1;
}

// The size is stored first, so a later connect, bind or accept applies it. The result is true only
// when an open socket took it at once.
bool TKvSocket::SetSendBufferSize(int Bytes) {
  FSettings.SendBufferSize = Bytes;
  return FFd >= 0 && setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &Bytes, sizeof Bytes) == 0;
}

// ---- connecting ----

int TKvSocket::ResolveForConnect(const std::string& Host, int APort, bool IPv6, TKvEvent* Abort,
                                 std::vector<TKvSockAddr>& Out) {
  Out.clear();
  // A numeric host, or any lookup made with neither DNSSEC nor a resolve hook, goes straight to
  // the system resolver with the port filled in.
  if (KvIsNumericAddress(Host) || (!FDNS.UseSecurity && !OnDNSResolve)) return KvResolve(Host, APort, IPv6, false, Out);
  TKvDNSAnswer answer;
  // The DNSSEC lookup takes no port; the port is added when the address texts are parsed below.
  if (FDNS.UseSecurity) {
    TKvDNSHandlers handlers;
    if (OnDNSKeyNeeded)
      handlers.KeyNeeded = [this](const std::string& Name, std::vector<std::string>& Anchors) {
        OnDNSKeyNeeded(this, Name, Anchors);
      };
    if (OnDNSKeyValidate)
      handlers.KeyValidate = [this](const TKvDNSKey& Key, bool& Accept) { OnDNSKeyValidate(this, Key, Accept); };
    int r = KvDNSResolveSecure(FDNS, Host, IPv6, handlers, Abort, answer);
    if (r != 0) return r;
  } else {
    // With only the hook set, the system's answer is turned into address texts, so the hook sees
    // the same kind of list as on the DNSSEC path.
    int r = KvResolve(Host, APort, IPv6, false, Out);
    if (r != 0) return r;
    for (const TKvSockAddr& a : Out) answer.Addresses.push_back(a.Host());
    Out.clear();
  }
  if (OnDNSResolve) OnDNSResolve(this, Host, answer.Secure, answer.Addresses);
  for (const std::string& text : answer.Addresses) {
    TKvSockAddr a;
    // Each text is parsed as a numeric address with APort. A text that is not one is dropped, and
    // an empty result is KvSocketErrorResolve.
    if (KvNumericAddress(text, APort, IPv6, a)) Out.push_back(a);
  }
  return Out.empty() ? KvSocketErrorResolve : 0;
}

int TKvSocket::ConnectTcp(const std::string& Host, int APort, bool IPv6, TKvDeadline& Deadline, TKvEvent* Abort) {
  std::vector<TKvSockAddr> addresses;
  int r = ResolveForConnect(Host, APort, IPv6, Abort, addresses);
  if (r != 0) return r;
  // Addresses are tried in the resolver's order. A socket that cannot be created, or a connect
  // that fails at once, moves on to the next address. The code returned is that of the last
  // address tried, or ECONNREFUSED when the list gave no attempt.
  int last = ECONNREFUSED;
  for (const TKvSockAddr& a : addresses) {
    int fd = socket(a.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    ApplySettings(fd, false);
    if (connect(fd, a.Addr(), a.Length) == 0) {
      FFd = fd;
      return 0;
    }
    if (errno != EINPROGRESS) {
      last = errno;
      close(fd);
      continue;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {Abort ? Abort->Handle() : -1, POLLIN, 0}};
    for (;;) {
      int n = KvPoll(p, Abort ? 2 : 1, Deadline);
      if (n < 0) {
        last = errno;
        break;
      }
      // One deadline spans all the addresses, so a time-out on one ends the whole connect instead
      // of trying the next.
      if (n == 0) {
        close(fd);
        return ETIMEDOUT;
      }
      if (Abort && (p[1].revents & POLLIN) && Abort->TryAcquire()) {
        close(fd);
        return ECANCELED;
      }
      // Any event on the socket ends the wait. SO_ERROR below then tells success from failure.
      if (p[0].revents) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      FFd = fd;
      return 0;
    }
    last = err;
    close(fd);
  }
  return last;
}

int TKvSocket::Connect(int TimeoutMs, TKvEvent* Abort) {
  if (FFd >= 0) return Fail(EISCONN);
  FPeerClosed.store(false);
  FLastProxyReply.clear();
  if (FAddress.empty() || FPort <= 0 || FPort > 65535) return Fail(EINVAL);
  // SOCKS wins when both proxies are enabled. The first hop is the SOCKS server, the web tunnel
  // proxy or the target itself.
  bool viaHttp = !FProxy.UseSocks && FProxy.UseWebTunneling;

  std::string host = FAddress;
  int port = FPort;
  bool ipv6 = FUseIPv6;
  if (FProxy.UseSocks) {
    host = FProxy.SocksServer;
    port = FProxy.SocksPort;
    ipv6 = FProxy.SocksUseIPv6;
  } else if (viaHttp) {
    host = FProxy.WebTunnelAddress;
    port = FProxy.WebTunnelPort;
  }
  if (host.empty() || port <= 0 || port > 65535) return Fail(EINVAL);

  // A TimeoutMs of 0 or less gives no deadline. The one deadline bounds the TCP connect and the
  // proxy handshake together.
  TKvDeadline deadline(TimeoutMs > 0 ? TimeoutMs : KvInfinite);
  FState.store(TKvSocketState::ssConnecting);
  int r = 0;
  try {
    r = ConnectTcp(host, port, ipv6, deadline, Abort);
    if (r == 0) {
      if (FProxy.UseSocks)
        r = FProxy.SocksVersion == kvSocks4 ? ProxySocks4(deadline, Abort) : ProxySocks5(deadline, Abort);
      else if (viaHttp)
        r = ProxyHttpConnect(deadline, Abort);
    }
  } catch (const EKvDNSSECError& e) {
    // The connection to a proxy goes no further than its handshake.
    if (FFd >= 0) close(FFd);
    // A DNSSEC failure leaves the socket closed and not connected, with its code recorded as the
    // last error, before the exception reaches the caller.
    FFd = -1;
    FState.store(TKvSocketState::ssNotConnected);
    Fail(e.Code());
    throw;
  }
  // A failed handshake closes the proxy connection here. For a refusing proxy, FLastProxyReply
  // keeps what the proxy answered.
  if (r != 0 && FFd >= 0) {
    close(FFd);
    FFd = -1;
  }
  if (r != 0) {
    FState.store(TKvSocketState::ssNotConnected);
    return Fail(r);
  }
  FState.store(TKvSocketState::ssConnected);
  FLastError.store(0);
  return 0;
}

// ---- proxy handshakes: blocking exchanges bounded by the connect deadline ----

int TKvSocket::HandshakeSend(const ByteArray& Data, const TKvDeadline& Deadline, TKvEvent* Abort) {
  // Sends the whole buffer without blocking, waiting for writability in between. Each wait gets
  // what is left of the connect deadline. A signalled Abort gives ECANCELED and an expired
  // deadline gives ETIMEDOUT.
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = send(FFd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    unsigned w = Wait(kvwWrite, Deadline.RemainingMs(), Abort);
    if (w & kvwEvent) return ECANCELED;
    if (w == 0) return ETIMEDOUT;
  }
  return 0;
}

// Reads exactly Size bytes. A proxy that closes first gives KvSocketErrorProxyClosed rather than a
// short read.
int TKvSocket::HandshakeReceive(void* Data, size_t Size, const TKvDeadline& Deadline, TKvEvent* Abort) {
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(Data);
  while (done < Size) {
    ssize_t n = recv(FFd, out + done, Size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0) return KvSocketErrorProxyClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    unsigned w = Wait(kvwRead, Deadline.RemainingMs(), Abort);
    if (w & kvwEvent) return ECANCELED;
    if (w == 0) return ETIMEDOUT;
  }
  return 0;
}

namespace {

// Writes the port big-endian: 8080 (0x1F90) appends 0x1F, then 0x90.
void AppendPort(ByteArray& Out, int Port) {
  Out.push_back(uint8_t(Port >> 8));
  Out.push_back(uint8_t(Port & 0xFF));
}

bool HasByte(const std::string& S, char C) { return S.find(C) != std::string::npos; }

}  // namespace

int TKvSocket::ProxySocks4(const TKvDeadline& Deadline, TKvEvent* Abort) {
  // The user id and a name sent to the proxy are NUL-terminated fields, so a string with an
  // embedded NUL is refused.
  if (HasByte(FProxy.SocksUserCode, '\0') || HasByte(FAddress, '\0')) return EINVAL;
  // The request is version 4 and command 1, then the port, a four-byte address, the user id and a
  // closing NUL.
  ByteArray req{4, 1};
  AppendPort(req, FPort);
  in_addr ip{};
  bool literal = inet_pton(AF_INET, FAddress.c_str(), &ip) == 1;
  // For a name that is not an IPv4 literal, SocksResolveAddress lets the proxy resolve it.
  // Otherwise the name is resolved here to IPv4, and the first answer is used.
  bool remoteName = !literal && FProxy.SocksResolveAddress;
  if (!literal && !remoteName) {
    // SOCKS 4 carries IPv4 addresses only.
    if (FUseIPv6) return EAFNOSUPPORT;
    std::vector<TKvSockAddr> found;
    int r = ResolveForConnect(FAddress, FPort, false, Abort, found);
    if (r != 0) return r;
    ip = reinterpret_cast<const sockaddr_in*>(found.front().Addr())->sin_addr;
  }
  if (remoteName) {
    if (FAddress.size() > 255) return EINVAL;
    req.insert(req.end(), {0, 0, 0, 1});  // SOCKS 4a: the proxy resolves the name below
  } else {
    auto* b = reinterpret_cast<const uint8_t*>(&ip.s_addr);
    req.insert(req.end(), b, b + 4);
  }
  req.insert(req.end(), FProxy.SocksUserCode.begin(), FProxy.SocksUserCode.end());
  req.push_back(0);
  if (remoteName) {
    req.insert(req.end(), FAddress.begin(), FAddress.end());
    req.push_back(0);
  }
  int r = HandshakeSend(req, Deadline, Abort);
  uint8_t reply[8];
  if (r == 0) r = HandshakeReceive(reply, sizeof reply, Deadline, Abort);
  if (r != 0) return r;
  // Only the first two of the eight reply bytes are checked. Any second byte other than 90 is a
  // refusal, and its decimal text is kept in FLastProxyReply.
  if (reply[0] != 0 && reply[0] != 4) return KvSocketErrorProxyProtocol;
  if (reply[1] != 90) {
    FLastProxyReply = std::to_string(reply[1]);
    return KvSocketErrorSocksRefused;
  }
  return 0;
}

int TKvSocket::ProxySocks5(const TKvDeadline& Deadline, TKvEvent* Abort) {
  bool withPassword = FProxy.SocksAuthentication == saUsercode;
  // The user code and the password each travel behind a single length byte, hence the limit of
  // 255.
  if (withPassword && (FProxy.SocksUserCode.size() > 255 || FProxy.SocksPassword.size() > 255)) return EINVAL;
  // The greeting is version 5 and a method count, then method 0x00 and, when credentials are set,
  // also 0x02.
  ByteArray hello{5};
  if (withPassword)
    hello.insert(hello.end(), {2, 0x00, 0x02});
  else
    hello.insert(hello.end(), {1, 0x00});
  int r = HandshakeSend(hello, Deadline, Abort);
  uint8_t choice[2];
  if (r == 0) r = HandshakeReceive(choice, 2, Deadline, Abort);
  if (r != 0) return r;
  if (choice[0] != 5) return KvSocketErrorProxyProtocol;
  if (choice[1] == 0xFF) return KvSocketErrorSocksNoAuthMethod;
  // Method 0x02 is answered only when credentials were offered. The sub-negotiation succeeds only
  // when its second status byte is 0.
  if (choice[1] == 0x02 && withPassword) {
    ByteArray auth{1, uint8_t(FProxy.SocksUserCode.size())};
    auth.insert(auth.end(), FProxy.SocksUserCode.begin(), FProxy.SocksUserCode.end());
    auth.push_back(uint8_t(FProxy.SocksPassword.size()));
    auth.insert(auth.end(), FProxy.SocksPassword.begin(), FProxy.SocksPassword.end());
    r = HandshakeSend(auth, Deadline, Abort);
    uint8_t status[2];
    if (r == 0) r = HandshakeReceive(status, 2, Deadline, Abort);
    if (r != 0) return r;
    if (status[1] != 0) return KvSocketErrorSocksAuthFailed;
  } else if (choice[1] != 0x00) {
    return KvSocketErrorProxyProtocol;
  }

  // The connect request is version 5, command 1 and a zero byte. Then comes the address, typed 1
  // for four bytes, 4 for sixteen bytes or 3 for a length byte and a name, and finally the port.
  ByteArray req{5, 1, 0};
  in_addr ip4{};
  in6_addr ip6{};
  if (inet_pton(AF_INET, FAddress.c_str(), &ip4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&ip4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, FAddress.c_str(), &ip6) == 1) {
    req.push_back(4);
    req.insert(req.end(), ip6.s6_addr, ip6.s6_addr + 16);
  } else if (FProxy.SocksResolveAddress) {
    if (FAddress.size() > 255 || HasByte(FAddress, '\0')) return EINVAL;
    req.push_back(3);
    req.push_back(uint8_t(FAddress.size()));
    req.insert(req.end(), FAddress.begin(), FAddress.end());
  } else {
    // The target is neither a literal nor resolved by the proxy, so it is resolved here with
    // FUseIPv6, and the first answer's family chooses the address type.
    std::vector<TKvSockAddr> found;
    r = ResolveForConnect(FAddress, FPort, FUseIPv6, Abort, found);
    if (r != 0) return r;
    const sockaddr* a = found.front().Addr();
    if (a->sa_family == AF_INET6) {
      req.push_back(4);
      auto& s6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
      req.insert(req.end(), s6.s6_addr, s6.s6_addr + 16);
    } else {
      req.push_back(1);
      auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
      req.insert(req.end(), b, b + 4);
    }
  }
  AppendPort(req, FPort);
  r = HandshakeSend(req, Deadline, Abort);
  uint8_t head[4];
  if (r == 0) r = HandshakeReceive(head, 4, Deadline, Abort);
  if (r != 0) return r;
  if (head[0] != 5) return KvSocketErrorProxyProtocol;
  if (head[1] != 0) {
    FLastProxyReply = std::to_string(head[1]);
    return KvSocketErrorSocksRefused;
  }
  // The bound address that closes the reply.
  size_t rest;
  // The reply ends with a bound address in the same typed form plus a two-byte port. It is read
  // and thrown away, so no handshake bytes are left for the caller to receive.
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    uint8_t len;
    r = HandshakeReceive(&len, 1, Deadline, Abort);
    if (r != 0) return r;
    rest = size_t(len) + 2;
  } else {
    return KvSocketErrorProxyProtocol;
  }
  // The largest remainder is a 255-byte name plus the port, 257 bytes, which fits this buffer.
  uint8_t skip[258];
  return HandshakeReceive(skip, rest, Deadline, Abort);
}

int TKvSocket::ProxyHttpConnect(const TKvDeadline& Deadline, TKvEvent* Abort) {
  TKvHttpTunnelRequest request;
  // RemoteAddress is the numeric address of the connected proxy, so any further connection of the
  // exchange reaches the same proxy without another lookup.
  request.ProxyHost = RemoteAddress();
  request.ProxyPort = RemotePort();
  request.Host = FAddress;
  request.Port = FPort;
  request.Proxy = &FProxy;
  request.NoDelay = FSettings.NoDelay;
  // Applies this socket's options to each further connection the exchange opens.
  request.PrepareSocket = [this](int Fd) { ApplySettings(Fd, false); };
  std::string status;
  int fd = FFd;
  // The tunnel code takes over the descriptor. It hands back the connection that carries the
  // tunnel, which need not be the one passed in, or -1, and FFd takes whichever comes back.
  FFd = -1;
  int r = KvHttpTunnelConnect(request, fd, Deadline, Abort, status);
  FFd = fd;
  // The proxy's status line is kept only when the proxy refused or asked for credentials.
  if (r == KvSocketErrorHttpProxyAuth || r == KvSocketErrorHttpProxyRefused) FLastProxyReply = status;
  return r;
}

// ---- listening ----

int TKvSocket::Bind() {
  if (FFd >= 0) return Fail(EISCONN);
  // Port 0 is allowed and lets the system choose. FBoundPort then reads back the port it picked.
  if (FListenPort < 0 || FListenPort > 65535) return Fail(EINVAL);
  std::vector<TKvSockAddr> addresses;
  int r = KvResolve(FListenAddress, FListenPort, FUseIPv6, true, addresses);
  if (r != 0) return Fail(r);
  // Only the first resolved address is bound.
  const TKvSockAddr& a = addresses.front();
  int fd = socket(a.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errno);
  ApplySettings(fd, true);
  if (bind(fd, a.Addr(), a.Length) != 0) {
    int e = errno;
    close(fd);
    return Fail(e);
  }
  FFd = fd;
  FUsingIPv6 = a.Storage.ss_family == AF_INET6;
  FBoundPort = LocalPort();
  return 0;
}

int TKvSocket::Listen(int Backlog) {
  if (FFd < 0) {
    int r = Bind();
    if (r != 0) return r;
  }
  // A Backlog of 0 or less gives SOMAXCONN.
  if (listen(FFd, Backlog > 0 ? Backlog : SOMAXCONN) != 0) return Fail(errno);
  // Opens a spare descriptor that stays open while listening, for Accept to give up when the
  // process runs out of descriptors.
  if (FReserveFd < 0) FReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FState.store(TKvSocketState::ssListening);
  return 0;
}

// True for Accept's time-out and cancel results, for retry and resource-shortage codes, and for
// network errors of the one connection being accepted. Every other code is false.
bool TKvSocket::IsTransientAcceptError(int Code) {
  switch (Code) {
    case ETIMEDOUT:
    case ECANCELED:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    // Network errors of the new connection that accept passes on.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int TKvSocket::Accept(int TimeoutMs, std::unique_ptr<TKvSocket>& Client, TKvEvent* Wake) {
  Client.reset();
  if (FState.load() != TKvSocketState::ssListening) return Fail(EINVAL);
  unsigned w = Wait(kvwRead, TimeoutMs, Wake);
  // When the socket is neither readable nor in error, a signalled Wake gives ECANCELED; otherwise
  // the time-out passed.
  if (!(w & (kvwRead | kvwError))) return (w & kvwEvent) ? ECANCELED : ETIMEDOUT;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(FFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if ((e == EMFILE || e == ENFILE) && FReserveFd >= 0) {
      // Take the waiting connection with the spare descriptor and drop it;
      // otherwise the listening socket stays readable and every wait returns.
      close(FReserveFd);
      int dropped = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (dropped >= 0) close(dropped);
      // The spare is reopened at once so the next shortage finds it again; it stays closed if this
      // open fails.
      FReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // EWOULDBLOCK, returned when no connection is waiting any more, is reported as EAGAIN.
    return Fail(e == EWOULDBLOCK ? EAGAIN : e);
  }
  // The client gets the listener's settings and both speed limits, each starting with a fresh full
  // burst.
  Client = std::make_unique<TKvSocket>();
  Client->TakeAccepted(fd, FSettings);
  Client->FIncoming->SetLimit(FIncoming->GetLimit());
  Client->FOutgoing->SetLimit(FOutgoing->GetLimit());
  return 0;
}

void TKvSocket::TakeAccepted(int Fd, const TKvSocketSettings& Settings) {
  FSettings = Settings;
  FFd = Fd;
  ApplySettings(Fd, false);
  // The peer's address and port become the target, so an accepted socket reports like one that
  // connected.
  FAddress = RemoteAddress();
  FPort = RemotePort();
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (getsockname(Fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) FUseIPv6 = self.ss_family == AF_INET6;
  FState.store(TKvSocketState::ssConnected);
}

// ---- waits ----

unsigned TKvSocket::Wait(unsigned What, int TimeoutMs, TKvEvent* Wake) {
  // Returns a mask of kvwRead, kvwWrite, kvwError and kvwEvent, or 0 once TimeoutMs has passed
  // with no event. A direction held back by the rate limit is left out of the poll, and the poll
  // is cut to the shortest hold. Reading with a 5 ms hold and 1000 ms left polls only Wake for 5
  // ms, then polls for input.
  TKvDeadline deadline(TimeoutMs);
  for (;;) {
    if (FFd < 0) return kvwError;
    short events = 0;
    int cap = KvInfinite;  // a rate limit holds a direction back for a while
    // A cap below zero means no hold yet; each held direction lowers it to its own delay.
    auto hold = [&cap](int d) { cap = cap < 0 ? d : std::min(cap, d); };
    if (What & kvwRead) {
      int d = FIncoming->DelayMs();
      if (d == 0)
        events |= POLLIN;
      else
        hold(d);
    }
    if (What & kvwWrite) {
      int d = FOutgoing->DelayMs();
      if (d == 0)
        events |= POLLOUT;
      else
        hold(d);
    }
    pollfd p[2] = {{FFd, events, 0}, {Wake ? Wake->Handle() : -1, POLLIN, 0}};
    int left = deadline.RemainingMs();
    // A value of left below zero is treated as no deadline, so the hold alone bounds the slice.
    int slice = cap < 0 ? left : (left < 0 ? cap : std::min(left, cap));
    int n = KvPoll(p, Wake ? 2 : 1, TKvDeadline(slice));
    if (n < 0) {
      FLastError.store(errno);
      return kvwError;
    }
    unsigned result = 0;
    if (p[0].revents & POLLIN) result |= kvwRead;
    if (p[0].revents & POLLOUT) result |= kvwWrite;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A receive or send now returns at once and tells what happened.
      result |= kvwError | (What & (kvwRead | kvwWrite));
    }
    // Wake counts only when it can be acquired, so one signal answers one waiter.
    if (Wake && (p[1].revents & POLLIN) && Wake->TryAcquire()) result |= kvwEvent;
    if (result != 0) return result;
    // With no event the loop runs again, for instance after a hold has ended. It ends with 0 only
    // once the deadline has passed.
    if (deadline.Expired()) return 0;
  }
}

// An error counts as ready, so the receive that follows reports it.
bool TKvSocket::CanReceive(int TimeoutMs, TKvEvent* Wake) {
  return (Wait(kvwRead, TimeoutMs, Wake) & (kvwRead | kvwError)) != 0;
}

bool TKvSocket::CanSend(int TimeoutMs, TKvEvent* Wake) {
  return (Wait(kvwWrite, TimeoutMs, Wake) & (kvwWrite | kvwError)) != 0;
}

// ---- data ----

int TKvSocket::Send(const void* Data, size_t Size, size_t& Sent) {
  // Single-buffer forms of SendV and ReceiveV, with the same rate limit and results.
  const iovec one{const_cast<void*>(Data), Size};
  return SendV(&one, 1, Sent);
}

int TKvSocket::Receive(void* Data, size_t Size, size_t& Received) {
  const iovec one{Data, Size};
  return ReceiveV(&one, 1, Received);
}

namespace {

// The pieces cut down to Allowed bytes (the rate limit's), in Out; their
// count.
int Limit(const iovec* Pieces, int Count, size_t Allowed, iovec* Out) {
  // Skips empty pieces and cuts the last piece kept: pieces of 300, 0 and 500 with 400 allowed
  // give 300 and 100, a count of 2.
  int n = 0;
  for (int i = 0; i < Count && Allowed > 0; ++i) {
    if (Pieces[i].iov_len == 0) continue;
    Out[n] = Pieces[i];
    Out[n].iov_len = std::min(Out[n].iov_len, Allowed);
    Allowed -= Out[n].iov_len;
    ++n;
  }
  return n;
}

size_t Total(const iovec* Pieces, int Count) {
  size_t t = 0;
  for (int i = 0; i < Count; ++i) t += Pieces[i].iov_len;
  return t;
}

// SendV and ReceiveV size their arrays by this count and ignore any pieces past it.
constexpr int kMaxPieces = 64;

}  // namespace

// Makes at most one sendmsg call, without blocking, so Sent may fall short of the total. EAGAIN is
// returned without being recorded as the last error, including when the rate limit grants nothing.
int TKvSocket::SendV(const iovec* Pieces, int Count, size_t& Sent) {
  Sent = 0;
  // A socket with no descriptor, or a listening one, gives ENOTCONN.
  if (FFd < 0 || FState.load() == TKvSocketState::ssListening) return Fail(ENOTCONN);
  iovec v[kMaxPieces];
  const size_t size = Total(Pieces, std::min(Count, kMaxPieces));
  if (size == 0) return 0;
  const size_t allowed = FOutgoing->Allow(size);
  if (allowed == 0) return EAGAIN;
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = size_t(Limit(Pieces, std::min(Count, kMaxPieces), allowed, v));
  for (;;) {
    ssize_t n = sendmsg(FFd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      Sent = size_t(n);
      FBytesSent += Sent;
      FOutgoing->Consume(Sent);
      return 0;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return EAGAIN;
    if (IsConnectionLost(e)) FState.store(TKvSocketState::ssNotConnected);
    return Fail(e);
  }
}

int TKvSocket::ReceiveV(const iovec* Pieces, int Count, size_t& Received) {
  Received = 0;
  if (FFd < 0 || FState.load() == TKvSocketState::ssListening) return Fail(ENOTCONN);
  iovec v[kMaxPieces];
  const size_t size = Total(Pieces, std::min(Count, kMaxPieces));
  if (size == 0) return 0;
  const size_t allowed = FIncoming->Allow(size);
  if (allowed == 0) return EAGAIN;
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = size_t(Limit(Pieces, std::min(Count, kMaxPieces), allowed, v));
  for (;;) {
    ssize_t n = recvmsg(FFd, &m, MSG_DONTWAIT);
    if (n > 0) {
      Received = size_t(n);
      FBytesReceived += Received;
      FIncoming->Consume(Received);
      return 0;
    }
    // End of stream returns 0 with Received 0, which ReceiveAll takes as the end.
    if (n == 0) {
      FPeerClosed.store(true);
      // Both ends have finished once our side had been shut down too.
      if (FState.load() == TKvSocketState::ssClosing) FState.store(TKvSocketState::ssNotConnected);
      return 0;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return EAGAIN;
    if (IsConnectionLost(e)) FState.store(TKvSocketState::ssNotConnected);
    return Fail(e);
  }
}

// StallTimeoutMs bounds each wait without progress, not the whole send, because the deadline
// restarts whenever bytes go out. Abort is checked with IsSet before each send and also wakes the
// waits.
int TKvSocket::SendAll(const void* Data, size_t Size, int StallTimeoutMs, TKvEvent* Abort) {
  auto* p = static_cast<const uint8_t*>(Data);
  size_t done = 0;
  TKvDeadline stall(StallTimeoutMs);
  while (done < Size) {
    if (Abort && Abort->IsSet()) return Fail(ECANCELED);
    size_t sent = 0;
    int r = Send(p + done, Size - done, sent);
    if (r == 0) {
      if (sent > 0) stall = TKvDeadline(StallTimeoutMs);
      done += sent;
      continue;
    }
    if (r != EAGAIN) return r;
    unsigned w = Wait(kvwWrite, stall.RemainingMs(), Abort);
    if (w & kvwEvent) return Fail(ECANCELED);
    if (w == 0) return Fail(ETIMEDOUT);
  }
  return 0;
}

// TimeoutMs bounds the whole receive. An end of stream returns 0 with Received below Size, so the
// caller must compare the two.
int TKvSocket::ReceiveAll(void* Data, size_t Size, size_t& Received, int TimeoutMs, TKvEvent* Abort) {
  auto* p = static_cast<uint8_t*>(Data);
  Received = 0;
  TKvDeadline deadline(TimeoutMs);
  while (Received < Size) {
    size_t got = 0;
    int r = Receive(p + Received, Size - Received, got);
    if (r == 0) {
      if (got == 0) return 0;  // end of stream
      Received += got;
      continue;
    }
    if (r != EAGAIN) return r;
    unsigned w = Wait(kvwRead, deadline.RemainingMs(), Abort);
    if (w & kvwEvent) return Fail(ECANCELED);
    if (w == 0) return Fail(ETIMEDOUT);
  }
  return 0;
}

// Half-closes the connection. If the peer's end was already seen the connection is finished;
// otherwise it stays ssClosing until ReceiveV sees the peer's end.
int TKvSocket::ShutdownSend() {
  if (FFd < 0) return Fail(ENOTCONN);
  if (shutdown(FFd, SHUT_WR) != 0) return Fail(errno);
  if (FState.load() == TKvSocketState::ssConnected)
    FState.store(FPeerClosed.load() ? TKvSocketState::ssNotConnected : TKvSocketState::ssClosing);
  return 0;
}

void TKvSocket::Close(bool Forced) {
  if (FFd < 0) return;
  TKvSocketState was = FState.load();
  // A listening socket skips the half-close and the draining and is simply closed.
  if (was == TKvSocketState::ssConnected || was == TKvSocketState::ssClosing) {
    shutdown(FFd, SHUT_WR);
    char scratch[16384];
    // Without Forced, and while the peer has not finished, input is read and thrown away until the
    // peer's end, an error, or GracefulCloseTimeoutMs.
    if (!Forced && !FPeerClosed.load()) {
      FState.store(TKvSocketState::ssClosing);
      // A negative timeout counts as 0, so only input that is already waiting is read.
      TKvDeadline deadline(std::max(FSettings.GracefulCloseTimeoutMs, 0));
      for (;;) {
        pollfd p{FFd, POLLIN, 0};
        if (KvPoll(&p, 1, deadline) <= 0) break;
        ssize_t n = recv(FFd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    // Unread input would make close() answer with a reset; take what is
    // there (bounded, in case the peer keeps sending).
    for (size_t total = 0; total < (size_t(4) << 20);) {
      // Stops after 4 MiB (size_t(4) << 20 = 4194304 bytes), or as soon as nothing more is
      // waiting.
      ssize_t n = recv(FFd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      total += size_t(n);
    }
  }
  close(FFd);
  FFd = -1;
  // The listener's spare descriptor is closed along with it.
  if (FReserveFd >= 0) {
    close(FReserveFd);
    FReserveFd = -1;
  }
  FState.store(TKvSocketState::ssNotConnected);
}

// ---- addresses ----

namespace {
// The address of the peer's end or of ours; false when there is none.
bool EndAddress(int Fd, bool Peer, TKvSockAddr& A) {
  // False with no descriptor or when the system call fails, as getpeername does on a socket that
  // is not connected.
  if (Fd < 0) return false;
  return (Peer ? getpeername(Fd, A.MutableAddr(), &A.Length) : getsockname(Fd, A.MutableAddr(), &A.Length)) == 0;
}
}  // namespace

std::string TKvSocket::RemoteAddress() const {
  TKvSockAddr a;
  return EndAddress(FFd, true, a) ? a.Host() : std::string();
}

int TKvSocket::RemotePort() const {
  TKvSockAddr a;
  return EndAddress(FFd, true, a) ? a.PortNumber() : 0;
}

std::string TKvSocket::LocalAddress() const {
  TKvSockAddr a;
  return EndAddress(FFd, false, a) ? a.Host() : std::string();
}

int TKvSocket::LocalPort() const {
  TKvSockAddr a;
  return EndAddress(FFd, false, a) ? a.PortNumber() : 0;
}

// Gives texts for this module's own codes; any other code is described as an errno value.
std::string KvSocketErrorText(int Code) {
  switch (Code) {
    case 0:
      return "No error";
    case KvSocketErrorResolve:
      return "Host name not found";
    case KvSocketErrorProxyProtocol:
      return "Malformed proxy reply";
    case KvSocketErrorProxyClosed:
      return "The proxy closed the connection";
    case KvSocketErrorSocksRefused:
      return "The SOCKS server refused the connection";
    case KvSocketErrorSocksNoAuthMethod:
      return "The SOCKS server accepts none of the authentication methods";
    case KvSocketErrorSocksAuthFailed:
      return "SOCKS authentication failed";
    case KvSocketErrorHttpProxyRefused:
      return "The HTTP proxy refused the connection";
    case KvSocketErrorHttpProxyAuth:
      return "The HTTP proxy requires authentication";
    case KvSocketErrorProxyAuthUnsupported:
      return "Proxy authentication method not supported";
    default:
      return std::generic_category().message(Code);
  }
}
