// The server side of the SOCKS handshake (dynamic forwarding), against this
// layer's client and against curl.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/net/KvSocket.h"
#include "tests/peers/KvTestProcess.h"

namespace {

struct Accepted {
  int Result = -1;
  std::string Host;
  int Port = 0;
  std::string FirstBytes;  // what the client sent after the handshake
};

// Accepts one connection on L, runs SocksAccept and reads what follows.
std::future<Accepted> ServeOne(TKvSocket& L, bool Resolve, TKvSocksAcceptHandlers H, bool ReplyNow = true,
                               bool Grant = true, size_t Expect = 4, std::string Send = "") {
  return std::async(std::launch::async, [&L, Resolve, H, ReplyNow, Grant, Expect, Send] {
    Accepted a;
    std::unique_ptr<TKvSocket> s;
    if (L.Accept(5000, s) != 0) return a;
    a.Result = s->SocksAccept(3000, Resolve, H, a.Host, a.Port, ReplyNow);
    if (a.Result == 0 && !ReplyNow) s->SocksReply(Grant);
    if (a.Result == 0 && Grant) {
      if (!Send.empty()) s->SendAll(BytesOf(Send), 2000);
      ByteArray b(Expect);
      size_t n = 0;
      s->ReceiveAll(b.data(), b.size(), n, 3000);
      a.FirstBytes = std::string(b.begin(), b.begin() + long(n));
    }
    s->Close(true);
    return a;
  });
}

void PointAt(TKvSocket& C, const TKvSocket& L, TKvSocksVersion V, const std::string& Host, bool ClientResolve) {
  C.Proxy().UseSocks = true;
  C.Proxy().SocksServer = "127.0.0.1";
  C.Proxy().SocksPort = L.BoundPort();
  C.Proxy().SocksVersion = V;
  C.Proxy().SocksResolveAddress = ClientResolve;
  C.SetAddress(Host);
  C.SetPort(4321);
}

}  // namespace

TEST(SocksServer, DestinationsOfEveryRequestForm) {
  struct Case {
    TKvSocksVersion Version;
    std::string Host;
    bool ClientLeavesNameToProxy, ProxyResolves;
    std::string Expected;
  };
  const Case cases[] = {
      {kvSocks4, "127.0.0.1", false, false, "127.0.0.1"},
      {kvSocks4, "localhost", true, false, "localhost"},  // 4a
      {kvSocks4, "localhost", true, true, "127.0.0.1"},
      {kvSocks5, "127.0.0.1", false, false, "127.0.0.1"},
      {kvSocks5, "localhost", true, false, "localhost"},
      {kvSocks5, "localhost", true, true, "127.0.0.1"},
      {kvSocks5, "::1", false, false, "::1"},
  };
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host + (c.Version == kvSocks4 ? " socks4" : " socks5"));
    std::string seenHost;
    TKvSocksAcceptHandlers h;
    h.OnConnect = [&](const std::string& Host, int Port, bool& Allow) { seenHost = Host; };
    auto server = ServeOne(l, c.ProxyResolves, h);
    TKvSocket client;
    PointAt(client, l, c.Version, c.Host, c.ClientLeavesNameToProxy);
    ASSERT_EQ(client.Connect(3000), 0) << KvSocketErrorText(client.LastError());
    // Bytes sent right after the handshake are the tunnelled data, intact.
    ASSERT_EQ(client.SendAll(BytesOf("ping"), 1000), 0);
    Accepted a = server.get();
    EXPECT_EQ(a.Result, 0);
    EXPECT_EQ(a.Host, c.Expected);
    EXPECT_EQ(seenHost, c.Expected);
    EXPECT_EQ(a.Port, 4321);
    EXPECT_EQ(a.FirstBytes, "ping");
  }
}

TEST(SocksServer, PasswordsRefusalsAndLateReplies) {
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  TKvSocksAcceptHandlers auth;
  auth.OnAuthMethodChoose = [](unsigned Methods, TKvSocksAuthentication& Method, bool& Cancel) {
    Cancel = !(Methods & (1u << saUsercode));
    Method = saUsercode;
  };
  auth.OnAuthPassword = [](const std::string& U, const std::string& P, bool& Accept) {
    Accept = U == "alice" && P == "s3cret";
  };
  for (const char* password : {"s3cret", "nope"}) {
    auto server = ServeOne(l, false, auth);
    TKvSocket c;
    PointAt(c, l, kvSocks5, "127.0.0.1", false);
    c.Proxy().SocksAuthentication = saUsercode;
    c.Proxy().SocksUserCode = "alice";
    c.Proxy().SocksPassword = password;
    int r = c.Connect(3000);
    if (std::string(password) == "s3cret") {
      EXPECT_EQ(r, 0);
      c.SendAll(BytesOf("data"), 1000);
      EXPECT_EQ(server.get().Result, 0);
    } else {
      EXPECT_EQ(r, KvSocketErrorSocksAuthFailed);
      EXPECT_EQ(server.get().Result, KvSocketErrorSocksAuthFailed);
    }
  }
  {  // a client without a password, where one is required
    auto server = ServeOne(l, false, auth);
    TKvSocket c;
    PointAt(c, l, kvSocks5, "127.0.0.1", false);
    EXPECT_EQ(c.Connect(3000), KvSocketErrorSocksNoAuthMethod);
    EXPECT_EQ(server.get().Result, KvSocketErrorSocksNoAuthMethod);
  }
  {  // the connect handler refuses
    TKvSocksAcceptHandlers deny;
    deny.OnConnect = [](const std::string&, int, bool& Allow) { Allow = false; };
    for (TKvSocksVersion v : {kvSocks4, kvSocks5}) {
      auto server = ServeOne(l, false, deny);
      TKvSocket c;
      PointAt(c, l, v, "127.0.0.1", false);
      EXPECT_EQ(c.Connect(3000), KvSocketErrorSocksRefused);
      EXPECT_EQ(c.LastProxyReply(), v == kvSocks4 ? "91" : "2");
      EXPECT_EQ(server.get().Result, KvSocketErrorSocksRefused);
    }
  }
  {  // the answer waits until the destination is known to be unreachable
    auto server = ServeOne(l, false, {}, false, false);
    TKvSocket c;
    PointAt(c, l, kvSocks5, "127.0.0.1", false);
    EXPECT_EQ(c.Connect(3000), KvSocketErrorSocksRefused);
    EXPECT_EQ(c.LastProxyReply(), "5");
    EXPECT_EQ(server.get().Result, 0);
  }
}

TEST(SocksServer, MalformedOrSilentClientsEndBounded) {
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  struct Case {
    ByteArray Bytes;
    int Expected;
  };
  std::string longName(300, 'a');
  // SOCKS 4a: port 80, address 0.0.0.1, empty user id, then the name.
  ByteArray socks4aTooLong = BytesOf(std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + longName);
  const Case cases[] = {
      {{}, ETIMEDOUT},                                         // silent
      {{7}, KvSocketErrorProxyProtocol},                       // not SOCKS
      {{5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, KvSocketErrorProxyProtocol},  // BIND, not CONNECT
      {{5, 1, 0, 5, 1, 0, 9}, KvSocketErrorProxyProtocol},     // unknown address type
      {socks4aTooLong, KvSocketErrorProxyProtocol},            // a name past 255 bytes
      {{5, 1, 0, 5, 1}, KvSocketErrorProxyClosed},             // cut short
  };
  for (const Case& c : cases) {
    auto result = std::async(std::launch::async, [&l] {
      std::unique_ptr<TKvSocket> s;
      if (l.Accept(5000, s) != 0) return -1;
      std::string host;
      int port = 0;
      return s->SocksAccept(300, false, {}, host, port);
    });
    TKvSocket raw;
    raw.SetAddress("127.0.0.1");
    raw.SetPort(l.BoundPort());
    ASSERT_EQ(raw.Connect(2000), 0);
    if (!c.Bytes.empty()) raw.SendAll(c.Bytes, 1000);
    if (c.Expected == KvSocketErrorProxyClosed) raw.ShutdownSend();
    uint64_t start = KvMonotonicMs();
    EXPECT_EQ(result.get(), c.Expected);
    EXPECT_LT(KvMonotonicMs() - start, 2000u);
  }
}

// curl as the client: socks5h (the name goes to the proxy) with a password.
TEST(SocksServer, CurlIsServed) {
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  TKvSocksAcceptHandlers h;
  h.OnAuthPassword = [](const std::string& U, const std::string& P, bool& Accept) { Accept = U == "bob" && P == "pw1"; };
  h.OnAuthMethodChoose = [](unsigned, TKvSocksAuthentication& Method, bool&) { Method = saUsercode; };
  auto server = std::async(std::launch::async, [&] {
    Accepted a;
    std::unique_ptr<TKvSocket> s;
    if (l.Accept(10000, s) != 0) return a;
    a.Result = s->SocksAccept(5000, false, h, a.Host, a.Port);
    if (a.Result != 0) return a;
    // A minimal HTTP answer for curl's request.
    ByteArray req(4096);
    size_t n = 0;
    s->CanReceive(5000);
    s->Receive(req.data(), req.size(), n);
    a.FirstBytes = std::string(req.begin(), req.begin() + long(n));
    s->SendAll(BytesOf("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nsocks-ok\n"), 2000);
    s->Close(false);
    return a;
  });
  TKvCommandResult r = KvRunCommand({"/usr/bin/curl", "-s", "-S", "--max-time", "10", "-x",
                                     "socks5h://bob:pw1@127.0.0.1:" + std::to_string(l.BoundPort()),
                                     "http://kv-dest.example:8080/x"});
  Accepted a = server.get();
  EXPECT_EQ(a.Result, 0);
  EXPECT_EQ(a.Host, "kv-dest.example");
  EXPECT_EQ(a.Port, 8080);
  EXPECT_EQ(a.FirstBytes.rfind("GET /x HTTP/1.1", 0), 0u) << a.FirstBytes;
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "socks-ok\n");
}
