// Server side of the SOCKS handshake, for dynamic forwarding.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

#include "platform/net/KvSocket.h"
#include "platform/net/KvSocketAddress.h"

namespace {

constexpr uint8_t kSocks4Granted = 90, kSocks4Refused = 91;
constexpr uint8_t kSocks5Failure = 1, kSocks5NotAllowed = 2, kSocks5HostUnreachable = 4, kSocks5BadCommand = 7,
                  kSocks5BadAddressType = 8;

}  // namespace

// A NUL-terminated field of SOCKS 4 (user id, host name of 4a), at most 255 bytes.
int TKvSocket::HandshakeReceiveText(std::string& Text, const TKvDeadline& Deadline, TKvEvent* Abort) {
  Text.clear();
  for (;;) {
    uint8_t c;
    int r = HandshakeReceive(&c, 1, Deadline, Abort);
    if (r != 0) return r;
    if (c == 0) return 0;
    // The NUL is checked before the length, so 255 bytes followed by NUL are accepted, while a
    // 256th non-NUL byte fails.
    if (Text.size() >= 255) return KvSocketErrorProxyProtocol;
    Text += char(c);
  }
}

int TKvSocket::SocksReply(bool Granted, int Socks5Code) {
  if (FFd < 0) return Fail(ENOTCONN);
  // The reply has its own 5-second deadline and no abort event, separate from the deadline of the
  // accept.
  TKvDeadline deadline(5000);
  ByteArray reply;
  // Both forms carry a zero port and address. The SOCKS 5 form gives address type 1 (IPv4)
  // followed by four zero bytes.
  if (FSocksAcceptedVersion == kvSocks4)
    reply = {0, Granted ? kSocks4Granted : kSocks4Refused, 0, 0, 0, 0, 0, 0};
  else
    reply = {5, uint8_t(Granted ? 0 : Socks5Code), 0, 1, 0, 0, 0, 0, 0, 0};
  int r = HandshakeSend(reply, deadline, nullptr);
  return r == 0 ? 0 : Fail(r);
}

int TKvSocket::SocksAccept(int TimeoutMs, bool ResolveAddress, const TKvSocksAcceptHandlers& Handlers,
                           std::string& DestHost, int& DestPort, bool ReplyNow, TKvEvent* Abort) {
  DestHost.clear();
  DestPort = 0;
  if (FFd < 0 || FState.load() != TKvSocketState::ssConnected) return Fail(ENOTCONN);
  TKvDeadline deadline(TimeoutMs > 0 ? TimeoutMs : KvInfinite);
  // Sends a refusal, then fails with Result. The reply's own outcome is not checked, so the caller
  // always sees Result.
  auto answer = [&](uint8_t Code, int Result) {
    SocksReply(false, Code);
    return Fail(Result);
  };

  uint8_t version;
  int r = HandshakeReceive(&version, 1, deadline, Abort);
  if (r != 0) return Fail(r);

  if (version == 4) {
    FSocksAcceptedVersion = kvSocks4;
    uint8_t head[7];  // command, port, address
    std::string user;
    r = HandshakeReceive(head, sizeof head, deadline, Abort);
    if (r == 0) r = HandshakeReceiveText(user, deadline, Abort);
    if (r != 0) return Fail(r);
    // The port arrives big-endian: bytes 0x1F 0x90 give 8080.
    DestPort = (head[1] << 8) | head[2];
    // SOCKS 4a marks a name by an address 0.0.0.x with x nonzero. The name follows the user id.
    if (head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0) {
      r = HandshakeReceiveText(DestHost, deadline, Abort);  // 4a: a name follows
      if (r != 0) return Fail(r);
    } else {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, head + 3, text, sizeof text);
      DestHost = text;
    }
    // The command is checked only after the whole request has been read. The SOCKS 4 reply ignores
    // the code and sends the refused status.
    if (head[0] != 1) return answer(0, KvSocketErrorProxyProtocol);  // CONNECT only
  } else if (version == 5) {
    FSocksAcceptedVersion = kvSocks5;
    uint8_t count;
    r = HandshakeReceive(&count, 1, deadline, Abort);
    uint8_t methods[255];
    // count is at most 255, which methods can hold. With count 0, offered stays 0 and the client
    // gets the 0xFF refusal.
    if (r == 0) r = HandshakeReceive(methods, count, deadline, Abort);
    if (r != 0) return Fail(r);
    unsigned offered = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (methods[i] == 0x00) offered |= 1u << saNoAuthentication;
      if (methods[i] == 0x02) offered |= 1u << saUsercode;
    }
    // No authentication is preferred when offered, otherwise username/password. The handler may
    // change the choice or cancel, and a choice the client did not offer cancels as well.
    TKvSocksAuthentication method = (offered & (1u << saNoAuthentication)) ? saNoAuthentication : saUsercode;
    bool cancel = offered == 0;
    if (Handlers.OnAuthMethodChoose && offered != 0) Handlers.OnAuthMethodChoose(offered, method, cancel);
    if (!cancel && !(offered & (1u << method))) cancel = true;
    if (cancel) {
      HandshakeSend({5, 0xFF}, deadline, Abort);
      return Fail(KvSocketErrorSocksNoAuthMethod);
    }
    r = HandshakeSend({5, uint8_t(method == saUsercode ? 0x02 : 0x00)}, deadline, Abort);
    if (r != 0) return Fail(r);
    if (method == saUsercode) {
      uint8_t ver, len;
      std::string user, password;
      r = HandshakeReceive(&ver, 1, deadline, Abort);
      if (r == 0) r = HandshakeReceive(&len, 1, deadline, Abort);
      if (r == 0) {
        user.resize(len);
        r = HandshakeReceive(user.data(), len, deadline, Abort);
      }
      if (r == 0) r = HandshakeReceive(&len, 1, deadline, Abort);
      if (r == 0) {
        password.resize(len);
        r = HandshakeReceive(password.data(), len, deadline, Abort);
      }
      if (r != 0) return Fail(r);
      bool accept = false;
      // A subnegotiation version other than 1 leaves accept false, so the client is refused
      // without the handler being asked.
      if (ver == 1 && Handlers.OnAuthPassword) Handlers.OnAuthPassword(user, password, accept);
      // The status is sent even on refusal, and its send result is not checked.
      HandshakeSend({1, uint8_t(accept ? 0 : 1)}, deadline, Abort);
      if (!accept) return Fail(KvSocketErrorSocksAuthFailed);
    }
    uint8_t head[4];  // version, command, reserved, address type
    r = HandshakeReceive(head, sizeof head, deadline, Abort);
    if (r != 0) return Fail(r);
    if (head[0] != 5) return Fail(KvSocketErrorProxyProtocol);
    // Address type 1 is IPv4, 4 is IPv6 and 3 is a length-prefixed name.
    if (head[3] == 1) {
      uint8_t a[4];
      r = HandshakeReceive(a, 4, deadline, Abort);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      DestHost = text;
    } else if (head[3] == 4) {
      uint8_t a[16];
      r = HandshakeReceive(a, 16, deadline, Abort);
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a, text, sizeof text);
      DestHost = text;
    } else if (head[3] == 3) {
      uint8_t len;
      r = HandshakeReceive(&len, 1, deadline, Abort);
      if (r == 0) {
        DestHost.resize(len);
        r = HandshakeReceive(DestHost.data(), len, deadline, Abort);
      }
    } else {
      return answer(kSocks5BadAddressType, KvSocketErrorProxyProtocol);
    }
    uint8_t port[2];
    // A failed address read reaches this point with r set, so the port is skipped and the failure
    // is returned.
    if (r == 0) r = HandshakeReceive(port, 2, deadline, Abort);
    if (r != 0) return Fail(r);
    DestPort = (port[0] << 8) | port[1];
    // As in SOCKS 4, the command is refused only after the full request, port included, has been
    // consumed.
    if (head[1] != 1) return answer(kSocks5BadCommand, KvSocketErrorProxyProtocol);  // CONNECT only
  } else {
    return Fail(KvSocketErrorProxyProtocol);
  }

  // A length-prefixed SOCKS 5 name can carry a NUL byte that later C-string use would cut short.
  // Port 0 is refused too.
  if (DestHost.empty() || DestHost.find('\0') != std::string::npos || DestPort == 0)
    return answer(kSocks5Failure, KvSocketErrorProxyProtocol);
  if (ResolveAddress) {
    in6_addr any;
    // Literals are kept as they are. A name is looked up as IPv4, then as IPv6, and replaced by
    // its first address in numeric form. KvResolve takes no deadline, so this step is not bound by
    // TimeoutMs.
    if (inet_pton(AF_INET, DestHost.c_str(), &any) != 1 && inet_pton(AF_INET6, DestHost.c_str(), &any) != 1) {
      std::vector<TKvSockAddr> found;
      if (KvResolve(DestHost, DestPort, false, false, found) != 0 &&
          KvResolve(DestHost, DestPort, true, false, found) != 0)
        return answer(kSocks5HostUnreachable, KvSocketErrorResolve);
      DestHost = found.front().Host();
    }
  }
  bool allow = true;
  // OnConnect sees the final host, which is numeric when ResolveAddress resolved it, and may veto
  // the connection.
  if (Handlers.OnConnect) Handlers.OnConnect(DestHost, DestPort, allow);
  if (!allow) return answer(kSocks5NotAllowed, KvSocketErrorSocksRefused);
  // Without ReplyNow no success reply is sent here; the caller sends it later through SocksReply.
  if (ReplyNow) {
    r = SocksReply(true);
    if (r != 0) return r;
  }
  return 0;
}
