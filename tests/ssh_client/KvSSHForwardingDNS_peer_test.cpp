// The forwarding component's DNS settings and events end to end: the
// server's name resolved through nsd serving a signed zone, then a real
// sshd; a tampered, unsigned or refused answer ends with OnDNSError and
// OnClose before any TCP connection; the events' var parameters reach the
// worker; without DNS security the system's resolver answers.
#include <algorithm>
#include <sstream>

#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/peers/KvDnsPeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/ssh_client/KvSSHForwardingSshd.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

std::string Join(const std::vector<std::string>& V) {
  std::string out;
  for (const std::string& s : V) out += (out.empty() ? "" : ",") + s;
  return out;
}

class SSHForwardingDNSPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    nsd.AddTestRecords().Start();
    sshd.Start();
    AimAtSshd(f, sshd, trusted, ui, 9);
    TKvDNSSettings dns;
    dns.UseSecurity = true;
    dns.Servers = {nsd.ServerAddress()};
    dns.TrustAnchors = {nsd.TrustAnchor()};
    f.SetDNS(dns);
    f.OnAuthenticationSuccess = [this](TKvSSHCustomForwarding*) { Log.Add("auth-ok"); };
    f.OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    f.OnDNSError = [this](TKvSSHCustomForwarding* S, int Code) {
      EXPECT_EQ(S, &f);
      Log.Add("dns-error " + std::to_string(Code));
    };
    f.OnOpen = [this](TKvSSHCustomForwarding*) { Log.Add("open"); };
    f.OnClose = [this](TKvSSHCustomForwarding*) { Log.Add("close"); };
    f.OnDNSResolve = [this](TKvSSHCustomForwarding* S, const std::string& Name, bool Secure,
                            std::vector<std::string>& Addresses) {
      EXPECT_EQ(S, &f);
      EXPECT_TRUE(ui.IsUIThread());
      Log.Add("resolve " + Name + (Secure ? " secure " : " insecure ") + Join(Addresses));
      if (!Replace.empty()) Addresses = Replace;
    };
  }

  // Opens for Address and runs the user-interface loop until the session is
  // open or over; an open session is closed. The events of this connect.
  std::vector<std::string> Connect(const std::string& Address) {
    const size_t mark = Log.Lines().size();
    auto since = [&] {
      const std::vector<std::string> all = Log.Lines();
      return std::vector<std::string>(all.begin() + long(mark), all.end());
    };
    f.SetAddress(Address);
    f.Open();
    auto seen = [&](const char* What) {
      const std::vector<std::string> l = since();
      return std::find(l.begin(), l.end(), What) != l.end();
    };
    EXPECT_TRUE(PumpUntil(ui, [&] { return seen("open") || seen("close"); }, 60s)) << Log.Text();
    f.Close();
    return since();
  }

  TKvNsdPeer nsd;
  TKvSshdPeer sshd;
  TKvSSHMemoryKeyStorage trusted;
  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  TEventLog Log;
  std::vector<std::string> Replace;
  TWatchdog dog{300s};
};

TEST_F(SSHForwardingDNSPeer, ASecureNameReachesTheServer) {
  f.OnDNSKeyValidate = [this](TKvSSHCustomForwarding*, const TKvDNSKey& Key, bool& Accept) {
    EXPECT_TRUE(Accept);
    EXPECT_EQ(Key.PublicKey, nsd.ZoneSigningKey());
    Log.Add("key " + Key.Zone + " " + std::to_string(Key.KeyTag));
  };
  const std::string name = nsd.Name("ssh");
  EXPECT_EQ(Connect(name),
            (std::vector<std::string>{"key kvdns.example. " + std::to_string(nsd.ZoneSigningKeyTag()),
                                      "resolve " + name + " secure 127.0.0.1", "auth-ok", "open", "close"}));
}

TEST_F(SSHForwardingDNSPeer, AnAnswerThatFailsTheChecksEndsBeforeAnyConnection) {
  const std::string bogus = std::to_string(KvDNSErrorBogus), insecure = std::to_string(KvDNSErrorInsecure);
  std::string wrongAnchor = nsd.TrustAnchor();
  wrongAnchor.back() = wrongAnchor.back() == '0' ? '1' : '0';
  struct TCase {
    std::string Address;
    std::string Anchor;
    std::vector<std::string> Expected;
  } cases[] = {
      // The tampered record names 127.0.0.1, where the listener below waits.
      {nsd.Name("bad"), nsd.TrustAnchor(), {"dns-error " + bogus, "close"}},
      {nsd.Name("ssh"), wrongAnchor, {"dns-error " + bogus, "close"}},
      {nsd.PlainName("ssh"), nsd.TrustAnchor(), {"dns-error " + insecure, "close"}},
      {"localhost", nsd.TrustAnchor(), {"dns-error " + insecure, "close"}},
      // A name proven not to exist is no security error.
      {nsd.Name("nope"), nsd.TrustAnchor(), {"error 24577", "close"}},
  };
  TKvSocket listener;
  listener.SetListenAddress("127.0.0.1");
  ASSERT_EQ(listener.Listen(), 0);
  f.SetPort(listener.BoundPort());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Address);
    f.DNS().TrustAnchors = {c.Anchor};
    EXPECT_EQ(Connect(c.Address), c.Expected);
    std::unique_ptr<TKvSocket> accepted;
    EXPECT_EQ(listener.Accept(0, accepted), ETIMEDOUT);
  }
}

TEST_F(SSHForwardingDNSPeer, TheEventsGiveTheirValuesBack) {
  // No anchor in the settings: the handler supplies it.
  f.DNS().TrustAnchors.clear();
  f.OnDNSKeyNeeded = [this](TKvSSHCustomForwarding* S, const std::string& Name, std::vector<std::string>& Anchors) {
    EXPECT_EQ(S, &f);
    Log.Add("anchor for " + Name);
    Anchors.push_back(nsd.TrustAnchor());
  };
  // other.kvdns.example is 127.0.0.3, where nothing listens.
  Replace = {"127.0.0.1"};
  const std::string other = nsd.Name("other");
  EXPECT_EQ(Connect(other), (std::vector<std::string>{"anchor for " + other, "resolve " + other + " secure 127.0.0.3",
                                                      "auth-ok", "open", "close"}));

  // A refused key ends the connect.
  f.OnDNSKeyValidate = [this](TKvSSHCustomForwarding*, const TKvDNSKey& Key, bool& Accept) {
    Log.Add("refuse " + std::to_string(Key.KeyTag));
    Accept = false;
  };
  EXPECT_EQ(Connect(other), (std::vector<std::string>{"anchor for " + other,
                                                      "refuse " + std::to_string(nsd.ZoneSigningKeyTag()),
                                                      "dns-error " + std::to_string(KvDNSErrorKeyRefused), "close"}));
}

TEST_F(SSHForwardingDNSPeer, WithoutDNSSecurityTheSystemResolverAnswers) {
  // localhost comes from the system's hosts file; the validating resolver
  // would refuse it as unsigned (above).
  f.DNS().UseSecurity = false;
  EXPECT_EQ(Connect("localhost"),
            (std::vector<std::string>{"resolve localhost insecure 127.0.0.1", "auth-ok", "open", "close"}));
}

}  // namespace
