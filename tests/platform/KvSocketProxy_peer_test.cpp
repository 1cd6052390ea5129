// The socket's proxy clients against real proxies: OpenSSH's dynamic
// forwarding (SOCKS 4, 4a, 5), microsocks (SOCKS 5 with a password),
// tinyproxy (HTTP CONNECT) and squid (HTTP CONNECT with Basic, Digest and
// NTLM authentication).
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/KvSocket.h"
#include "tests/peers/KvProxyPeers.h"
#include "tests/peers/KvTestServers.h"

namespace {

// Sends a block through the socket and expects it back from the echo server.
void ExpectEcho(TKvSocket& S, size_t Size = 100000) {
  ByteArray data(Size);
  KvFillPattern(Size, data.data(), data.size());
  ASSERT_EQ(S.SendAll(data, 10000), 0);
  ByteArray back(Size);
  size_t n = 0;
  EXPECT_EQ(S.ReceiveAll(back.data(), back.size(), n, 10000), 0);
  EXPECT_EQ(back, data);
}

// Reads to the end of stream; the bytes' hash.
std::string ReadAllHash(TKvSocket& S, uint64_t& Total) {
  TKvSha256 h;
  Total = 0;
  uint8_t buf[65536];
  for (;;) {
    if (!S.CanReceive(10000)) return "timeout";
    size_t n = 0;
    int r = S.Receive(buf, sizeof buf, n);
    if (r == EAGAIN) continue;
    if (r != 0) return "error " + std::to_string(r);
    if (n == 0) return h.HexDigest();
    h.Update(buf, n);
    Total += n;
  }
}

void ViaSocks(TKvSocket& S, const TKvPeerServer& Proxy, TKvSocksVersion Version, const std::string& Host, int Port,
              bool ResolveOnProxy) {
  S.Proxy().UseSocks = true;
  S.Proxy().SocksServer = Proxy.Host();
  S.Proxy().SocksPort = Proxy.Port();
  S.Proxy().SocksVersion = Version;
  S.Proxy().SocksResolveAddress = ResolveOnProxy;
  S.SetAddress(Host);
  S.SetPort(Port);
}

void ViaHttp(TKvSocket& S, const TKvPeerServer& Proxy, const std::string& Host, int Port,
             TKvWebTunnelAuthentication Scheme = wtaNoAuthentication, const std::string& User = "",
             const std::string& Password = "") {
  S.Proxy().UseWebTunneling = true;
  S.Proxy().WebTunnelAddress = Proxy.Host();
  S.Proxy().WebTunnelPort = Proxy.Port();
  S.Proxy().WebTunnelAuthentication = Scheme;
  S.Proxy().WebTunnelUserId = User;
  S.Proxy().WebTunnelPassword = Password;
  S.SetAddress(Host);
  S.SetPort(Port);
}

// The descriptors this process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The server's identification line, which it sends first.
std::string FirstLine(TKvSocket& S) {
  std::string line;
  char c = 0;
  size_t n = 0;
  while (line.size() < 256 && S.ReceiveAll(&c, 1, n, 10000) == 0 && n == 1 && c != '\n') line += c;
  return line;
}

// To 127.0.0.1:22 through a SOCKS 5 or HTTP proxy on ProxyPort.
void ThroughSilentProxy(TKvSocket& S, bool Socks, int ProxyPort) {
  S.SetAddress("127.0.0.1");
  S.SetPort(22);
  if (Socks) {
    S.Proxy().UseSocks = true;
    S.Proxy().SocksServer = "127.0.0.1";
    S.Proxy().SocksPort = ProxyPort;
  } else {
    S.Proxy().UseWebTunneling = true;
    S.Proxy().WebTunnelAddress = "127.0.0.1";
    S.Proxy().WebTunnelPort = ProxyPort;
  }
}

const char* SchemeName(TKvWebTunnelAuthentication Scheme) {
  switch (Scheme) {
    case wtaBasic:
      return "Basic";
    case wtaDigest:
      return "Digest";
    case wtaNTLM:
      return "NTLM";
    default:
      return "none";
  }
}

}  // namespace

TEST(SocksProxy, FourFourAAndFiveThroughOpenSSH) {
  TKvEchoServer echo;
  echo.Start();
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSshSocksPeer socks(sshd);
  socks.Start();

  struct Case {
    TKvSocksVersion Version;
    std::string Host;
    bool ResolveOnProxy;
    std::string ProxyLog;  // what ssh logs about the request
  };
  const Case cases[] = {
      {kvSocks4, "127.0.0.1", false, "socks4 host 127.0.0.1"},
      {kvSocks4, "localhost", false, "socks4 host 127.0.0.1"},  // resolved here
      {kvSocks4, "localhost", true, "socks4 host localhost"},   // SOCKS 4a: the proxy resolves
      {kvSocks5, "127.0.0.1", false, "socks5 host 127.0.0.1"},
      {kvSocks5, "localhost", false, "socks5 host 127.0.0.1"},
      {kvSocks5, "localhost", true, "socks5 host localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ProxyLog + (c.ResolveOnProxy ? " (resolved by the proxy)" : ""));
    size_t before = socks.GrepLog(c.ProxyLog).size();
    TKvSocket s;
    ViaSocks(s, socks, c.Version, c.Host, echo.Port(), c.ResolveOnProxy);
    ASSERT_EQ(s.Connect(10000), 0) << KvSocketErrorText(s.LastError());
    EXPECT_TRUE(s.Connected());
    ExpectEcho(s);
    EXPECT_GT(socks.GrepLog(c.ProxyLog).size(), before);
  }
}

// Data the destination sends at once may arrive with the proxy's reply: none
// of it may be taken by the handshake.
TEST(SocksProxy, BytesRightAfterTheReplyAreKept) {
  TKvSourceServer source(500000);
  source.Start();
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSshSocksPeer socks(sshd);
  socks.Start();
  for (TKvSocksVersion v : {kvSocks4, kvSocks5}) {
    TKvSocket s;
    ViaSocks(s, socks, v, "127.0.0.1", source.Port(), false);
    ASSERT_EQ(s.Connect(10000), 0);
    uint64_t total = 0;
    EXPECT_EQ(ReadAllHash(s, total), source.ExpectedSha256());
    EXPECT_EQ(total, source.Bytes());
  }
}

TEST(SocksProxy, FiveWithUserNameAndPassword) {
  TKvEchoServer echo;
  echo.Start();
  TKvMicrosocksPeer socks;
  socks.SetCredentials("proxyuser", "proxy-pass-7");
  socks.Start();

  TKvSocket ok;
  ViaSocks(ok, socks, kvSocks5, "127.0.0.1", echo.Port(), false);
  ok.Proxy().SocksAuthentication = saUsercode;
  ok.Proxy().SocksUserCode = "proxyuser";
  ok.Proxy().SocksPassword = "proxy-pass-7";
  ASSERT_EQ(ok.Connect(10000), 0) << KvSocketErrorText(ok.LastError());
  ExpectEcho(ok);

  TKvSocket wrong;
  ViaSocks(wrong, socks, kvSocks5, "127.0.0.1", echo.Port(), false);
  wrong.Proxy().SocksAuthentication = saUsercode;
  wrong.Proxy().SocksUserCode = "proxyuser";
  wrong.Proxy().SocksPassword = "not-it";
  EXPECT_EQ(wrong.Connect(10000), KvSocketErrorSocksAuthFailed);
  EXPECT_FALSE(wrong.Connected());

  TKvSocket none;
  ViaSocks(none, socks, kvSocks5, "127.0.0.1", echo.Port(), false);
  EXPECT_EQ(none.Connect(10000), KvSocketErrorSocksNoAuthMethod);
}

TEST(SocksProxy, ARefusedDestinationIsAnError) {
  TKvMicrosocksPeer socks;
  socks.Start();
  TKvSocket s;
  ViaSocks(s, socks, kvSocks5, "127.0.0.1", KvFreePort(), false);
  EXPECT_EQ(s.Connect(10000), KvSocketErrorSocksRefused);
  EXPECT_FALSE(s.LastProxyReply().empty());
  EXPECT_FALSE(s.Connected());
}

TEST(HttpProxy, ConnectWithAndWithoutBasicAuthentication) {
  TKvEchoServer echo;
  echo.Start();
  TKvTinyproxyPeer open;
  open.Start();
  TKvSocket s;
  ViaHttp(s, open, "127.0.0.1", echo.Port());
  s.Proxy().WebTunnelRequestHeaders.push_back("User-Agent: kvtest");
  ASSERT_EQ(s.Connect(10000), 0) << KvSocketErrorText(s.LastError()) << " " << s.LastProxyReply();
  ExpectEcho(s);

  TKvTinyproxyPeer guarded;
  guarded.SetBasicAuth("webuser", "web-pass-3");
  guarded.Start();
  TKvSocket a;
  ViaHttp(a, guarded, "127.0.0.1", echo.Port());
  a.Proxy().WebTunnelAuthentication = wtaBasic;
  a.Proxy().WebTunnelUserId = "webuser";
  a.Proxy().WebTunnelPassword = "web-pass-3";
  ASSERT_EQ(a.Connect(10000), 0) << a.LastProxyReply();
  ExpectEcho(a);

  TKvSocket bad;
  ViaHttp(bad, guarded, "127.0.0.1", echo.Port());
  bad.Proxy().WebTunnelAuthentication = wtaBasic;
  bad.Proxy().WebTunnelUserId = "webuser";
  bad.Proxy().WebTunnelPassword = "wrong";
  EXPECT_EQ(bad.Connect(10000), KvSocketErrorHttpProxyAuth);
  // tinyproxy answers a wrong password with 401, a missing one with 407.
  EXPECT_NE(bad.LastProxyReply().find(" 40"), std::string::npos) << bad.LastProxyReply();

  TKvSocket anonymous;
  ViaHttp(anonymous, guarded, "127.0.0.1", echo.Port());
  EXPECT_EQ(anonymous.Connect(10000), KvSocketErrorHttpProxyAuth);
  EXPECT_NE(anonymous.LastProxyReply().find("407"), std::string::npos) << anonymous.LastProxyReply();
}

TEST(HttpProxy, RefusalsAndUnsafeRequestsAreErrors) {
  TKvTinyproxyPeer proxy;
  proxy.Start();
  TKvSocket closed;
  ViaHttp(closed, proxy, "127.0.0.1", KvFreePort());
  EXPECT_EQ(closed.Connect(10000), KvSocketErrorHttpProxyRefused);
  EXPECT_EQ(closed.LastProxyReply().rfind("HTTP/1.", 0), 0u) << closed.LastProxyReply();

  // A line break in a header or in the host would end the request early.
  TKvSocket header;
  ViaHttp(header, proxy, "127.0.0.1", 22);
  header.Proxy().WebTunnelRequestHeaders.push_back("X-Test: a\r\nX-Injected: b");
  EXPECT_EQ(header.Connect(10000), EINVAL);
  TKvSocket host;
  ViaHttp(host, proxy, "127.0.0.1\r\nX: y", 22);
  EXPECT_EQ(host.Connect(10000), EINVAL);
}

TEST(HttpProxy, BytesRightAfterTheReplyAreKept) {
  TKvSourceServer source(500000);
  source.Start();
  TKvTinyproxyPeer proxy;
  proxy.Start();
  TKvSocket s;
  ViaHttp(s, proxy, "127.0.0.1", source.Port());
  ASSERT_EQ(s.Connect(10000), 0) << s.LastProxyReply();
  uint64_t total = 0;
  EXPECT_EQ(ReadAllHash(s, total), source.ExpectedSha256());
  EXPECT_EQ(total, source.Bytes());
}

// A proxy that takes the connection and never answers: the connect's time-out
// covers the handshake too.
TEST(ProxyHandshake, ASilentProxyEndsAtTheTimeout) {
  TKvSocket silent;
  silent.SetListenAddress("127.0.0.1");
  ASSERT_EQ(silent.Listen(), 0);
  for (int kind = 0; kind < 2; ++kind) {
    TKvSocket s;
    ThroughSilentProxy(s, kind == 0, silent.BoundPort());
    uint64_t start = KvMonotonicMs();
    EXPECT_EQ(s.Connect(300), ETIMEDOUT);
    uint64_t took = KvMonotonicMs() - start;
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 2000u);
    EXPECT_FALSE(s.Connected());
  }
}

// One squid per scheme, admitting one account. The right credentials open a
// tunnel; wrong ones, none, or a scheme the proxy does not offer end with
// the proxy's 407 and leave no descriptor behind; after the exchange the
// proxy's 403 and 503 are refusals. The extra header goes on every request
// of every exchange.
TEST(HttpProxy, BasicDigestAndNtlmThroughSquid) {
  TKvEchoServer echo;
  echo.Start();
  const std::string port = std::to_string(echo.Port());
  for (TKvWebTunnelAuthentication scheme : {wtaBasic, wtaDigest, wtaNTLM}) {
    SCOPED_TRACE(SchemeName(scheme));
    const std::string password = std::string("pass-") + SchemeName(scheme) + "-7";
    TKvSquidPeer squid;
    squid.SetAuth(scheme, "clinic", password).Start();
    // ntlm_fake_auth takes any password: the wrong credentials are a user the proxy does not admit.
    const bool ntlm = scheme == wtaNTLM;
    const TKvWebTunnelAuthentication other = scheme == wtaBasic ? wtaDigest : scheme == wtaDigest ? wtaNTLM : wtaDigest;
    struct TTry {
      std::string Name;
      TKvWebTunnelAuthentication Scheme;
      std::string User, Password;
      int Port;
      int Expected;
      std::string Status;  // in the proxy's last status line
    } tries[] = {
        {"wrong", scheme, ntlm ? "intruder" : "clinic", ntlm ? password : "not-it", echo.Port(),
         KvSocketErrorHttpProxyAuth, " 407 "},
        {"none", wtaNoAuthentication, "", "", echo.Port(), KvSocketErrorHttpProxyAuth, " 407 "},
        {"other", other, "clinic", password, echo.Port(), KvSocketErrorHttpProxyAuth, " 407 "},
        {"forbidden", scheme, "clinic", password, 9, KvSocketErrorHttpProxyRefused, " 403 "},
        {"closed", scheme, "clinic", password, KvFreePort(), KvSocketErrorHttpProxyRefused, " 503 "},
        // Last: the echo server closes its side of the tunnel in its own time.
        {"right", scheme, "clinic", password, echo.Port(), 0, ""},
    };
    for (const TTry& t : tries) {
      SCOPED_TRACE(t.Name);
      const size_t before = OpenDescriptors();
      TKvSocket s;
      ViaHttp(s, squid, "127.0.0.1", t.Port, t.Scheme, t.User, t.Password);
      s.Proxy().WebTunnelRequestHeaders = {"X-Kv-Test: " + t.Name};
      ASSERT_EQ(s.Connect(10000), t.Expected) << KvSocketErrorText(s.LastError()) << " " << s.LastProxyReply();
      if (t.Expected == 0) {
        EXPECT_TRUE(s.Connected());
        ExpectEcho(s);
        s.Close(false);
      } else {
        EXPECT_FALSE(s.Connected());
        EXPECT_NE(s.LastProxyReply().find(t.Status), std::string::npos) << s.LastProxyReply();
        EXPECT_EQ(OpenDescriptors(), before);
      }
    }
    const std::string target = " CONNECT 127\\.0\\.0\\.1:" + port + " ";
    EXPECT_TRUE(squid.WaitForAccess("^TCP_TUNNEL/200" + target + "\\S*clinic\\S* right ")) << squid.AccessLog().size();
    EXPECT_EQ(squid.AccessLog("/200 ").size(), 1u);
    // The refused name went through the whole exchange.
    if (ntlm) {
      EXPECT_EQ(squid.AccessLog("^TCP_DENIED/407" + target + "\\S*intruder\\S* wrong ").size(), 1u);
    }
    // A client that asked for another scheme sent no credentials.
    EXPECT_EQ(squid.AccessLog(" - other ").size(), squid.AccessLog(" other ").size());
    for (const std::string& line : squid.AccessLog())
      EXPECT_TRUE(std::regex_search(line, std::regex(" (right|wrong|none|other|forbidden|closed) [0-9]+$"))) << line;
  }
}

// A proxy that closes the connection after its challenge: the answer goes on
// a new connection, which carries the tunnel; the first one is closed.
TEST(HttpProxy, AChallengeAnsweredOnANewConnection) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSquidPeer squid;
  squid.SetAuth(wtaDigest, "clinic", "digest-pass-2").SetPersistentConnections(false).Start();
  const size_t before = OpenDescriptors();
  {
    TKvSocket s;
    ViaHttp(s, squid, "127.0.0.1", sshd.Port(), wtaDigest, "clinic", "digest-pass-2");
    ASSERT_EQ(s.Connect(10000), 0) << KvSocketErrorText(s.LastError()) << " " << s.LastProxyReply();
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_EQ(FirstLine(s).rfind("SSH-2.0-", 0), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ASSERT_TRUE(squid.WaitForAccess("^TCP_TUNNEL/200 "));
  const auto challenged = squid.AccessLog("^TCP_DENIED/407 "), tunnelled = squid.AccessLog("^TCP_TUNNEL/200 ");
  ASSERT_EQ(challenged.size(), 1u);
  ASSERT_EQ(tunnelled.size(), 1u);
  auto clientPort = [](const std::string& Line) { return Line.substr(Line.rfind(' ') + 1); };
  EXPECT_NE(clientPort(challenged[0]), clientPort(tunnelled[0]));
}

// NTLM authenticates the connection: its three messages go on one.
TEST(HttpProxy, NtlmKeepsItsConnection) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSquidPeer squid;
  squid.SetAuth(wtaNTLM, "clinic", "").Start();
  TKvSocket s;
  ViaHttp(s, squid, "127.0.0.1", sshd.Port(), wtaNTLM, "CLINICS\\clinic", "any");
  ASSERT_EQ(s.Connect(10000), 0) << KvSocketErrorText(s.LastError()) << " " << s.LastProxyReply();
  EXPECT_EQ(FirstLine(s).rfind("SSH-2.0-", 0), 0u);
  s.Close(false);
  ASSERT_TRUE(squid.WaitForAccess("^TCP_TUNNEL/200 "));
  const auto lines = squid.AccessLog();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.substr(line.rfind(' ')), lines[0].substr(lines[0].rfind(' ')));
  // The domain went with the name.
  EXPECT_EQ(squid.AccessLog("^TCP_TUNNEL/200 .* CLINICS\\S*\\\\\\S*clinic").size(), 1u) << lines.back();
}

// An abort during the proxy's handshake ends the connect at once.
TEST(ProxyHandshake, AnAbortEndsAHandshakeThatWaits) {
  TKvSocket silent;
  silent.SetListenAddress("127.0.0.1");
  ASSERT_EQ(silent.Listen(), 0);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "SOCKS" : "HTTP Digest");
    TKvSocket s;
    ThroughSilentProxy(s, kind == 0, silent.BoundPort());
    s.Proxy().WebTunnelAuthentication = wtaDigest;
    TKvEvent abort;
    std::unique_ptr<TKvSocket> accepted;
    // Once the proxy has the client's first request, the client waits for its answer.
    std::thread stopper([&] {
      if (silent.Accept(10000, accepted) == 0 && accepted->CanReceive(10000)) abort.Set();
    });
    uint64_t start = KvMonotonicMs();
    EXPECT_EQ(s.Connect(30000, &abort), ECANCELED);
    EXPECT_LT(KvMonotonicMs() - start, 5000u);
    stopper.join();
    EXPECT_FALSE(s.Connected());
  }
}
