// GSS-API key exchange and user authentication of the client against
// OpenSSH sshd in a Kerberos realm made for the test: "gssapi-with-mic",
// "gssapi-keyex" after each GSS-API exchange both sides know, delegation on
// and off (seen by the ticket in the session), no ticket or an expired one,
// a host principal that is not the server's; and, against asyncssh, which
// sends its host key in these exchanges, that key against the caller's
// trust list.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/gss/KvGSSLibrary.h"
#include "ssh_client/KvGSSAPI.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHTunnels.h"
#include "tests/peers/KvKerberosPeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/ChannelPeer.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

namespace {

using Events = std::vector<std::string>;

void OnlyKexes(TKvSSHClient& C, std::initializer_list<int> Indexes) {
  for (int i = 0; i < SSH_KEX_COUNT; ++i) C.SetKexAlgorithms(i, std::find(Indexes.begin(), Indexes.end(), i) != Indexes.end());
}

class GSSAPIPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    Realm.Start();
    Realm.UseInThisProcess();
    Realm.ConfigureSshd(Sshd);
    // Only GSS-API can let the client in.
    Sshd.Set("PasswordAuthentication", "no").Set("KbdInteractiveAuthentication", "no").Set("PubkeyAuthentication", "no");
  }

  // The client with the mechanism, the methods of Types, and an event log.
  void Prepare(TPeerClient& P, int Types, const std::string& HostName = "127.0.0.1", bool Delegate = false) {
    P.C.SetAuthenticationTypes(Types);
    P.C.SetGSSMechanism(&Mechanism);
    P.C.SetGSSHostName(HostName);
    P.C.SetGSSDelegateCredentials(Delegate);
    P.C.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++Validations;
      Validate = true;
    };
    P.C.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey*) {
      Log.push_back("attempt " + std::to_string(Type));
    };
    P.C.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Log.push_back("failed " + std::to_string(Type)); };
    P.C.OnAuthenticationSuccess = [this](TKvSSHClass*) { Log.push_back("success"); };
    P.C.OnError = [this, &P](TKvSSHClass*, int Code) {
      P.Errors.push_back(Code);
      Log.push_back("error " + std::to_string(Code));
    };
  }

  // Runs until authenticated or closed.
  bool Run(TPeerClient& P) { return Run(P, Sshd.Host(), Sshd.Port(), Realm.User()); }
  bool Run(TPeerClient& P, const std::string& Host, int Port, const std::string& User) {
    P.Socket.SetAddress(Host);
    P.Socket.SetPort(Port);
    if (P.Socket.Connect(10000) != 0) return false;
    P.C.SetUserName(User);
    P.C.Open();
    P.RunUntil([&] { return P.C.Active() || P.Ended; }, 30000);
    return P.C.Active();
  }

  // What the shell prints for Command.
  std::string Shell(TPeerClient& P, const std::string& Command) {
    // Outlives the tunnel, whose end still reports its channel closed.
    TChannelStream s;
    TKvShellSSHTunnel shell;
    shell.SetTunnelList(&P.List);
    s.KeepText = true;
    shell.OnOpen = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { s.Attach(c); };
    shell.OnClose = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { s.ChannelClosed(c); };
    shell.Open();
    if (!P.RunUntil([&] { return s.Opened; }, 20000)) return "(no shell)";
    const std::string line = Command + "; exit\n";
    s.Channel->SendData(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    P.RunUntil([&] { return s.Closed; }, 20000);
    return s.Text;
  }

  bool Accepted(const std::string& Method) {
    return Sshd.WaitForLog("Accepted " + Method + " for " + Realm.User() + " .*" + Realm.UserPrincipal());
  }

  TKvKerberosRealm Realm;
  TKvSshdPeer Sshd;
  TKvGSSKerberosMechanism Mechanism;
  Events Log;
  int Validations = 0;
};

std::string Text(const Events& E) { return ::testing::PrintToString(E); }

}  // namespace

TEST_F(GSSAPIPeer, GssapiWithMicLogsTheTicketHolderInAndReleasesItsHandles) {
  Sshd.Start();
  Realm.Login();
  const int before = KvGSSLiveHandles();
  {
    TPeerClient p;
    Prepare(p, SSH_AUTH_GSSAPI_WITH_MIC);
    ASSERT_TRUE(Run(p)) << Text(Log);
    EXPECT_EQ(Log, (Events{"attempt 32", "success"}));
    EXPECT_TRUE(Accepted("gssapi-with-mic"));
    // No GSS-API exchange without "gssapi-keyex": the host key was checked.
    EXPECT_LT(p.C.NegotiatedKex(), SSH_KEX_GSS_GEX_SHA1);
    EXPECT_EQ(Validations, 1);
    EXPECT_EQ(KvGSSLiveHandles(), before);
    EXPECT_NE(Shell(p, "echo mic-$((6*7))").find("mic-42"), std::string::npos);
  }
  EXPECT_EQ(KvGSSLiveHandles(), before);
}

TEST_F(GSSAPIPeer, GssapiKeyexAfterEachGSSAPIExchange) {
  Sshd.Start();
  Realm.Login();
  const int before = KvGSSLiveHandles();
  for (int kex : {SSH_KEX_GSS_GEX_SHA1, SSH_KEX_GSS_GROUP1_SHA1, SSH_KEX_GSS_GROUP14_SHA1}) {
    SCOPED_TRACE(SSHKexes[kex].Name);
    Log.clear();
    Validations = 0;
    TPeerClient p;
    Prepare(p, SSH_AUTH_GSSAPI_KEYEX | SSH_AUTH_GSSAPI_WITH_MIC);
    OnlyKexes(p.C, {kex});
    ASSERT_TRUE(Run(p)) << Text(Log);
    EXPECT_EQ(p.C.NegotiatedKex(), kex);
    EXPECT_EQ(Log, (Events{"attempt 64", "success"}));
    // sshd sends no host key in these exchanges: the context alone proves
    // the server, and there is no key to validate.
    EXPECT_EQ(Validations, 0);
    EXPECT_EQ(p.C.SessionIdentifier().size(), 20u);
    // Every handle went with the success.
    EXPECT_EQ(KvGSSLiveHandles(), before);
    EXPECT_NE(Shell(p, "echo keyex-ok").find("keyex-ok"), std::string::npos);
  }
  EXPECT_TRUE(Accepted("gssapi-keyex"));
}

TEST_F(GSSAPIPeer, DelegationHandsTheTicketToTheSessionOnlyWhenAsked) {
  Sshd.Start();
  Realm.Login();
  for (int types : {SSH_AUTH_GSSAPI_WITH_MIC, SSH_AUTH_GSSAPI_KEYEX}) {
    for (bool delegate : {false, true}) {
      SCOPED_TRACE(std::to_string(types) + (delegate ? " delegated" : " not delegated"));
      TPeerClient p;
      Prepare(p, types, "127.0.0.1", delegate);
      if (types == SSH_AUTH_GSSAPI_KEYEX) OnlyKexes(p.C, {SSH_KEX_GSS_GROUP14_SHA1});
      ASSERT_TRUE(Run(p)) << Text(Log);
      std::string out = Shell(p, "klist");
      bool hasTicket = out.find("krbtgt/" + Realm.Realm() + "@" + Realm.Realm()) != std::string::npos;
      EXPECT_EQ(hasTicket, delegate) << out;
    }
  }
}

TEST_F(GSSAPIPeer, NoTicketOrAnExpiredOneFailsBothMethodsThen114) {
  Sshd.Start();
  const int before = KvGSSLiveHandles();
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "none");
    if (expired) {
      Realm.Login();
      Realm.ExpireTickets();
    }
    Log.clear();
    TPeerClient p;
    Prepare(p, SSH_AUTH_GSSAPI_KEYEX | SSH_AUTH_GSSAPI_WITH_MIC);
    EXPECT_FALSE(Run(p));
    // Without credentials no GSS-API exchange is offered, so "gssapi-keyex"
    // has no context; "gssapi-with-mic" cannot start.
    EXPECT_LT(p.C.NegotiatedKex(), SSH_KEX_GSS_GEX_SHA1);
    EXPECT_EQ(Log, (Events{"failed 64", "failed 32", "error 114"}));
    EXPECT_EQ(KvGSSLiveHandles(), before);
  }
}

TEST_F(GSSAPIPeer, AHostPrincipalThatIsNotTheServersGetsNowhere) {
  Realm.AddHostPrincipal("stranger.test", false);
  Sshd.Start();
  Realm.Login();
  const int before = KvGSSLiveHandles();
  // gssapi-with-mic: a ticket for a principal the server has no key of, and
  // a principal the realm does not know.
  for (const char* host : {"stranger.test", "unknown.test"}) {
    SCOPED_TRACE(host);
    Log.clear();
    TPeerClient p;
    Prepare(p, SSH_AUTH_GSSAPI_WITH_MIC, host);
    EXPECT_FALSE(Run(p));
    ASSERT_GE(Log.size(), 3u) << Text(Log);
    EXPECT_EQ(Log.front(), "attempt 32");
    EXPECT_EQ(Log[Log.size() - 2], "failed 32");
    EXPECT_EQ(Log.back(), "error 114");
    EXPECT_EQ(KvGSSLiveHandles(), before);
  }
  // The key exchange: the context cannot even start for an unknown host.
  Log.clear();
  TPeerClient p;
  Prepare(p, SSH_AUTH_GSSAPI_KEYEX, "unknown.test");
  OnlyKexes(p.C, {SSH_KEX_GSS_GROUP14_SHA1});
  EXPECT_FALSE(Run(p));
  EXPECT_EQ(Log, (Events{"error 103"}));
  EXPECT_EQ(KvGSSLiveHandles(), before);
  EXPECT_FALSE(Sshd.WaitForLog("Accepted gssapi", 500));
}

// A server that sends its host key in the GSS-API exchange (asyncssh; sshd
// sends none) has that key meet the caller's rule in each exchange: a trust
// list that lacks it leaves the handler to decide, and a handler that says
// nothing refuses it (109); a trusted key logs in and is the client's
// ServerKey, the handler unasked.
TEST_F(GSSAPIPeer, AHostKeySentInTheExchangeMeetsTheTrustList) {
  TKvAsyncsshPeer server;
  Realm.ConfigureAsyncssh(server);
  server.SetKexAlgorithms({"gss-gex-sha1", "gss-group1-sha1", "gss-group14-sha1"});
  server.SetHostKeys({TKvHostKeyType::ECDSA256});
  server.Start();
  Realm.Login();
  for (int kex : {SSH_KEX_GSS_GEX_SHA1, SSH_KEX_GSS_GROUP1_SHA1, SSH_KEX_GSS_GROUP14_SHA1}) {
    for (bool trust : {false, true}) {
      SCOPED_TRACE(std::string(SSHKexes[kex].Name) + (trust ? ", the server's key trusted" : ", an empty trust list"));
      TKvSSHMemoryKeyStorage trusted;
      if (trust) {
        std::stringstream line(server.HostKeyPublicLine(TKvHostKeyType::ECDSA256));
        ASSERT_EQ(trusted.LoadFromStream(line), 0);
      }
      Log.clear();
      Validations = 0;
      TPeerClient p;
      Prepare(p, SSH_AUTH_GSSAPI_KEYEX | SSH_AUTH_PASSWORD);
      OnlyKexes(p.C, {kex});
      p.C.SetTrustedKeys(&trusted);
      p.C.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey&, bool&) { ++Validations; };
      p.C.SetPassword(server.Password());
      const bool in = Run(p, server.Host(), server.Port(), server.User());
      EXPECT_EQ(p.C.NegotiatedKex(), kex);
      EXPECT_EQ(in, trust) << Text(Log);
      if (!trust) {
        EXPECT_EQ(Validations, 1);
        EXPECT_EQ(Log, (Events{"error 109"}));
        continue;
      }
      EXPECT_EQ(Validations, 0);
      EXPECT_EQ(trusted.IndexOf(*p.C.ServerKey()), 0);
      EXPECT_EQ(Log, (Events{"attempt 4", "success"}));
    }
  }
}

// The forwarding component hands its GSS-API settings to the client: with
// no GSS-API host name the server's address names the target, and a local
// connection through the tunnel reaches the echo server.
TEST_F(GSSAPIPeer, AForwardingTunnelLogsInByGSSAPIAndCarriesData) {
  using namespace kvfwdtest;
  Sshd.Start();
  Realm.Login();
  TKvEchoServer echo;
  echo.Start();
  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  TEventLog log;
  f.SetDispatcher(&ui);
  f.SetAddress(Sshd.Host());
  f.SetPort(Sshd.Port());
  f.SetUsername(Realm.User());
  f.SetAuthenticationTypes(SSH_AUTH_GSSAPI_WITH_MIC);
  f.SetGSSMechanism(&Mechanism);
  f.SetGSSDelegateCredentials(true);
  f.SetSocketTimeout(10000);
  f.SetForwardedPort(0);
  f.SetDestHost("127.0.0.1");
  f.SetDestPort(echo.Port());
  f.OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
  f.OnAuthenticationSuccess = [&](TKvSSHCustomForwarding*) { log.Add("auth-ok"); };
  f.OnError = [&](TKvSSHCustomForwarding*, int Code) { log.Add("error " + std::to_string(Code)); };
  f.OnOpen = [&](TKvSSHCustomForwarding*) { log.Add("open"); };
  f.OnClose = [&](TKvSSHCustomForwarding*) { log.Add("close"); };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return log.Has("open") || log.Has("close"); }));
  ASSERT_TRUE(log.Has("open")) << log.Text();
  EXPECT_TRUE(log.Has("auth-ok"));
  EXPECT_TRUE(Accepted("gssapi-with-mic"));

  std::string back;
  std::thread local([&] {
    TKvSocket c;
    if (ConnectLocal(c, f.Tunnels(0)->BoundPort()) != 0) return;
    const std::string text = "through the GSS-API tunnel";
    std::vector<uint8_t> buf(text.size());
    size_t n = 0;
    if (c.SendAll(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 5000) == 0 &&
        c.ReceiveAll(buf.data(), buf.size(), n, 10000) == 0)
      back.assign(buf.begin(), buf.begin() + ptrdiff_t(n));
  });
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    local.join();
    done = true;
  });
  PumpUntil(ui, [&] { return done.load(); });
  waiter.join();
  EXPECT_EQ(back, "through the GSS-API tunnel");
  f.Close();
}
