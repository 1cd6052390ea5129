// The validating resolver and the socket's DNS settings against nsd serving
// a zone signed at start: secure, tampered, unsigned and missing answers,
// trust anchors from the settings, the application or nowhere, the key of
// an answer shown to the application, a silent server, and the socket's
// connect through both resolvers and through a SOCKS proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/net/KvDNS.h"
#include "platform/net/KvSocket.h"
#include "tests/peers/KvDnsPeers.h"
#include "tests/peers/KvProxyPeers.h"
#include "tests/peers/KvTestServers.h"

namespace {

using namespace std::chrono_literals;

class DNSPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    nsd.AddTestRecords().Start();
    settings.UseSecurity = true;
    settings.Servers = {nsd.ServerAddress()};
    settings.TrustAnchors = {nsd.TrustAnchor()};
    settings.TimeoutMs = 10000;
  }

  // The outcome of one resolution as text: the addresses and "secure" or
  // "insecure", "dns <code>" for a security error, "error <code>" else.
  std::string Resolve(const std::string& Name, bool IPv6 = false, const TKvDNSHandlers& Handlers = {},
                      TKvEvent* Abort = nullptr) {
    TKvDNSAnswer a;
    try {
      int r = KvDNSResolveSecure(settings, Name, IPv6, Handlers, Abort, a);
      if (r != 0) return "error " + std::to_string(r);
    } catch (const EKvDNSSECError& e) {
      return "dns " + std::to_string(e.Code());
    }
    std::string out;
    for (const std::string& s : a.Addresses) out += s + " ";
    return out + (a.Secure ? "secure" : "insecure");
  }

  TKvNsdPeer nsd;
  TKvDNSSettings settings;
};

std::string Code(int C) { return std::to_string(C); }

TEST_F(DNSPeer, AnswersAndTheirSecurity) {
  struct TCase {
    std::string Name;
    bool IPv6;
    bool RequireSecure;
    std::string Expected;
  } cases[] = {
      {nsd.Name("ssh"), false, true, "127.0.0.1 secure"},
      {nsd.Name("ssh"), true, true, "::1 secure"},
      {nsd.Name("alias"), false, true, "127.0.0.1 secure"},
      {nsd.Name("ssh") + ".", false, true, "127.0.0.1 secure"},
      // The data no longer matches its signature; a signature removed.
      {nsd.Name("bad"), false, true, "dns " + Code(KvDNSErrorBogus)},
      {nsd.Name("bad"), false, false, "dns " + Code(KvDNSErrorBogus)},
      {nsd.Name("nosig"), false, false, "dns " + Code(KvDNSErrorBogus)},
      // A delegation that the signed parent proves unsigned.
      {nsd.PlainName("ssh"), false, true, "dns " + Code(KvDNSErrorInsecure)},
      {nsd.PlainName("ssh"), false, false, "127.0.0.1 insecure"},
      // Answered by the resolver itself, signed by no one.
      {"localhost", false, true, "dns " + Code(KvDNSErrorInsecure)},
      // Proven not to exist; a name with no address of the family asked.
      {nsd.Name("nope"), false, true, "error " + Code(KvSocketErrorResolve)},
      {nsd.Name("other"), true, true, "error " + Code(KvSocketErrorResolve)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name + (c.IPv6 ? " AAAA" : " A") + (c.RequireSecure ? " secure required" : ""));
    settings.RequireSecure = c.RequireSecure;
    EXPECT_EQ(Resolve(c.Name, c.IPv6), c.Expected);
  }
}

TEST_F(DNSPeer, TrustAnchorsFromTheSettingsTheApplicationOrTheSystem) {
  const std::string name = nsd.Name("ssh");
  // A DS whose digest is not that of the zone's key.
  std::string wrong = nsd.TrustAnchor();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  settings.TrustAnchors = {wrong};
  EXPECT_EQ(Resolve(name), "dns " + Code(KvDNSErrorBogus));

  settings.TrustAnchors = {"not a record"};
  EXPECT_EQ(Resolve(name), "dns " + Code(KvDNSErrorSetup));
  settings.TrustAnchors = {nsd.TrustAnchor()};
  settings.Servers = {"no.such.server"};
  EXPECT_EQ(Resolve(name), "dns " + Code(KvDNSErrorSetup));
  settings.Servers = {nsd.ServerAddress()};
  settings.TrustAnchorFile = nsd.Dir().File("missing.key");
  EXPECT_EQ(Resolve(name), "dns " + Code(KvDNSErrorSetup));

  // No anchor in the settings: the application is asked, for this name.
  settings.TrustAnchors.clear();
  settings.TrustAnchorFile.clear();
  std::vector<std::string> asked;
  TKvDNSHandlers h;
  h.KeyNeeded = [&](const std::string& Name, std::vector<std::string>& Anchors) {
    asked.push_back(Name);
    EXPECT_TRUE(Anchors.empty());
    Anchors.push_back(nsd.TrustAnchor());
  };
  EXPECT_EQ(Resolve(name, false, h), "127.0.0.1 secure");
  EXPECT_EQ(asked, std::vector<std::string>{name});
  // The file form of the same anchor: the application is not asked.
  KvWriteFile(nsd.Dir().File("anchor.ds"), nsd.TrustAnchor() + "\n");
  settings.TrustAnchorFile = nsd.Dir().File("anchor.ds");
  EXPECT_EQ(Resolve(name, false, h), "127.0.0.1 secure");
  EXPECT_EQ(asked.size(), 1u);

  // Nobody supplies one: the system's root anchor, which this zone is not
  // under (the server here does not serve the root).
  settings.TrustAnchorFile.clear();
  const std::string root = access(KvDNSSystemTrustAnchorFile, R_OK) == 0 ? Code(KvDNSErrorBogus)
                                                                          : Code(KvDNSErrorNoTrustAnchor);
  EXPECT_EQ(Resolve(name), "dns " + root);
}

TEST_F(DNSPeer, TheKeyThatSignedTheAnswerIsShownAndMayBeRefused) {
  std::vector<TKvDNSKey> shown;
  bool accept = true;
  TKvDNSHandlers h;
  h.KeyValidate = [&](const TKvDNSKey& Key, bool& Accept) {
    EXPECT_TRUE(Accept);
    shown.push_back(Key);
    Accept = accept;
  };
  for (const std::string& name : {nsd.Name("ssh"), nsd.Name("alias")}) {
    SCOPED_TRACE(name);
    shown.clear();
    EXPECT_EQ(Resolve(name, false, h), "127.0.0.1 secure");
    ASSERT_EQ(shown.size(), 1u);  // one zone, one key: shown once
    EXPECT_EQ(shown[0].Zone, TKvNsdPeer::Zone);
    EXPECT_EQ(shown[0].KeyTag, nsd.ZoneSigningKeyTag());
    EXPECT_EQ(shown[0].Flags, 256);
    EXPECT_EQ(shown[0].Protocol, 3);
    EXPECT_EQ(shown[0].Algorithm, 13);
    EXPECT_EQ(shown[0].PublicKey, nsd.ZoneSigningKey());
  }
  accept = false;
  EXPECT_EQ(Resolve(nsd.Name("ssh"), false, h), "dns " + Code(KvDNSErrorKeyRefused));
  // An unsigned answer has no key to show.
  settings.RequireSecure = false;
  shown.clear();
  EXPECT_EQ(Resolve(nsd.PlainName("ssh"), false, h), "127.0.0.1 insecure");
  EXPECT_TRUE(shown.empty());
}

// A server that takes every query and answers none.
class TSilentServer {
 public:
  TSilentServer() {
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TSilentServer() { close(FFd); }
  std::string Address() const { return "127.0.0.1@" + std::to_string(FPort); }

 private:
  int FFd = -1;
  int FPort = 0;
};

TEST_F(DNSPeer, ASilentServerEndsAtTheTimeOutOrTheAbort) {
  TSilentServer silent;
  settings.Servers = {silent.Address()};
  settings.TimeoutMs = 700;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve(nsd.Name("ssh")), "error " + Code(ETIMEDOUT));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 5s);

  settings.TimeoutMs = 0;
  TKvEvent abort;
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    abort.Set();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve(nsd.Name("ssh"), false, {}, &abort), "error " + Code(ECANCELED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

// ---- The socket ----

struct TResolved {
  std::string Name;
  bool Secure;
  std::vector<std::string> Addresses;
};

class DNSSocketPeer : public DNSPeer {
 protected:
  void SetUp() override {
    DNSPeer::SetUp();
    listener.SetListenAddress("127.0.0.1");
    ASSERT_EQ(listener.Listen(), 0);
    s.SetDNS(settings);
    s.SetPort(listener.BoundPort());
    s.OnDNSResolve = [&](TKvSocket* Sender, const std::string& Name, bool Secure, std::vector<std::string>& A) {
      EXPECT_EQ(Sender, &s);
      resolved.push_back({Name, Secure, A});
      if (replace) A = *replace;
    };
  }
  // Connect's outcome: "connected", "dns <code>" or "error <code>".
  std::string Connect(const std::string& Address) {
    s.SetAddress(Address);
    try {
      int r = s.Connect(5000);
      return r == 0 ? "connected" : "error " + Code(r);
    } catch (const EKvDNSSECError& e) {
      EXPECT_FALSE(s.Connected());
      return "dns " + Code(e.Code());
    }
  }
  bool Accepted() {
    std::unique_ptr<TKvSocket> c;
    return listener.Accept(200, c) == 0;
  }

  TKvSocket listener;
  TKvSocket s;
  std::vector<TResolved> resolved;
  std::optional<std::vector<std::string>> replace;
};

TEST_F(DNSSocketPeer, ConnectThroughTheValidatingResolver) {
  EXPECT_EQ(Connect(nsd.Name("ssh")), "connected");
  EXPECT_TRUE(Accepted());
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Name, nsd.Name("ssh"));
  EXPECT_TRUE(resolved[0].Secure);
  EXPECT_EQ(resolved[0].Addresses, std::vector<std::string>{"127.0.0.1"});
  s.Close();

  // A tampered answer never reaches the address it names.
  resolved.clear();
  EXPECT_EQ(Connect(nsd.Name("bad")), "dns " + Code(KvDNSErrorBogus));
  EXPECT_EQ(s.LastError(), KvDNSErrorBogus);
  EXPECT_FALSE(Accepted());
  EXPECT_TRUE(resolved.empty());
  // A numeric address is not looked up.
  EXPECT_EQ(Connect("127.0.0.1"), "connected");
  EXPECT_TRUE(resolved.empty());
  EXPECT_TRUE(Accepted());
}

TEST_F(DNSSocketPeer, TheApplicationMayChangeTheAddresses) {
  // other.kvdns.example is 127.0.0.3, where nothing listens.
  replace = std::vector<std::string>{"not an address", "::1", "127.0.0.1"};
  EXPECT_EQ(Connect(nsd.Name("other")), "connected");
  EXPECT_TRUE(Accepted());
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Addresses, std::vector<std::string>{"127.0.0.3"});
  s.Close();
  replace = std::vector<std::string>{};
  EXPECT_EQ(Connect(nsd.Name("ssh")), "error " + Code(KvSocketErrorResolve));
}

TEST_F(DNSSocketPeer, WithoutSecurityTheSystemResolverAnswers) {
  // The zone here is unknown to the system; localhost is in its hosts file.
  TKvDNSSettings off = settings;
  off.UseSecurity = false;
  s.SetDNS(off);
  EXPECT_EQ(Connect("localhost"), "connected");
  EXPECT_TRUE(Accepted());
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_FALSE(resolved[0].Secure);
  EXPECT_EQ(resolved[0].Addresses, std::vector<std::string>{"127.0.0.1"});
  s.Close();
  // The same name through the validating resolver is not signed.
  s.SetDNS(settings);
  EXPECT_EQ(Connect("localhost"), "dns " + Code(KvDNSErrorInsecure));
}

TEST_F(DNSSocketPeer, ASocksDestinationResolvedHereIsValidated) {
  TKvMicrosocksPeer socks;
  socks.Start();
  TKvEchoServer echo;
  echo.Start();
  s.Proxy().UseSocks = true;
  s.Proxy().SocksServer = socks.Host();
  s.Proxy().SocksPort = socks.Port();
  s.Proxy().SocksVersion = kvSocks5;
  s.SetPort(echo.Port());
  EXPECT_EQ(Connect(nsd.Name("ssh")), "connected");
  const ByteArray ping{'p', 'i', 'n', 'g'};
  ASSERT_EQ(s.SendAll(ping, 5000), 0);
  ByteArray back(4);
  size_t n = 0;
  EXPECT_EQ(s.ReceiveAll(back.data(), back.size(), n, 5000), 0);
  EXPECT_EQ(back, ping);
  s.Close();
  EXPECT_EQ(Connect(nsd.Name("bad")), "dns " + Code(KvDNSErrorBogus));
  EXPECT_EQ(s.State(), TKvSocketState::ssNotConnected);
}

}  // namespace
