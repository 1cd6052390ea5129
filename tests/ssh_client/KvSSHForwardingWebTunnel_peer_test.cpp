// The forwarding component through an HTTP proxy: squid asking for Basic,
// Digest or NTLM in front of a real sshd. The right proxy credentials lead
// to the login and a tunnel that carries data; wrong ones end with the TCP
// connection error and the close event before any SSH exchange.
#include <future>

#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/peers/KvProxyPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/KvSSHForwardingSshd.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

class SSHForwardingWebTunnelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd.Start();
    echo.Start();
    AimAtSshd(f, sshd, trusted, ui, echo.Port());
    f.SetAddress(sshd.Host());
    f.OnAuthenticationSuccess = [this](TKvSSHCustomForwarding*) { Log.Add("auth-ok"); };
    f.OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    f.OnOpen = [this](TKvSSHCustomForwarding*) { Log.Add("open"); };
    f.OnClose = [this](TKvSSHCustomForwarding*) { Log.Add("close"); };
  }

  // A local client of the tunnel, on a thread of its own while this thread
  // serves the hand-off: true when the echo answers.
  bool EchoThroughTunnel() {
    const int port = f.Tunnels(0)->BoundPort();
    std::future<bool> done = std::async(std::launch::async, [port] {
      TKvSocket c;
      if (ConnectLocal(c, port) != 0) return false;
      const std::string msg = "through the proxy and the SSH session";
      std::string back(msg.size(), '\0');
      size_t n = 0;
      return c.SendAll(msg.data(), msg.size(), 10000) == 0 &&
             c.ReceiveAll(back.data(), back.size(), n, 10000) == 0 && back == msg;
    });
    EXPECT_TRUE(PumpUntil(ui, [&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
    return done.get();
  }

  // Opens, runs the user-interface loop until the session is open or over,
  // tries the tunnel, closes. The events of this attempt.
  std::vector<std::string> Connect() {
    const size_t mark = Log.Lines().size();
    auto since = [&] {
      const std::vector<std::string> all = Log.Lines();
      return std::vector<std::string>(all.begin() + long(mark), all.end());
    };
    auto seen = [&](const char* What) {
      const std::vector<std::string> l = since();
      return std::find(l.begin(), l.end(), What) != l.end();
    };
    f.Open();
    EXPECT_TRUE(PumpUntil(ui, [&] { return seen("open") || seen("close"); }, 60s)) << Log.Text();
    if (seen("open") && EchoThroughTunnel()) Log.Add("echo");
    f.Close();
    return since();
  }

  TKvSshdPeer sshd;
  TKvEchoServer echo;
  TKvSSHMemoryKeyStorage trusted;
  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  TEventLog Log;
  TWatchdog dog{300s};
};

TEST_F(SSHForwardingWebTunnelPeer, EachSchemeLogsInWithTheRightPasswordOnly) {
  const std::string target = "CONNECT 127\\.0\\.0\\.1:" + std::to_string(sshd.Port()) + " ";
  for (TKvWebTunnelAuthentication scheme : {wtaBasic, wtaDigest, wtaNTLM}) {
    const bool ntlm = scheme == wtaNTLM;
    SCOPED_TRACE(scheme == wtaBasic ? "Basic" : ntlm ? "NTLM" : "Digest");
    TKvSquidPeer squid;
    squid.SetAuth(scheme, "clinic", "proxy-pass-5").Start();
    f.SetUseWebTunneling(true);
    f.SetWebTunnelAddress(squid.Host());
    f.SetWebTunnelPort(squid.Port());
    f.SetWebTunnelAuthentication(scheme);
    f.WebTunnelRequestHeaders() = {"X-Kv-Test: station"};

    f.SetWebTunnelUserId("clinic");
    f.SetWebTunnelPassword("proxy-pass-5");
    EXPECT_EQ(Connect(), (std::vector<std::string>{"auth-ok", "open", "echo", "close"}));
    EXPECT_TRUE(squid.WaitForAccess("^TCP_TUNNEL/200 " + target + "\\S*clinic\\S* station ")) << Log.Text();

    // ntlm_fake_auth takes any password: the proxy refuses another user.
    f.SetWebTunnelUserId(ntlm ? "intruder" : "clinic");
    f.SetWebTunnelPassword(ntlm ? "proxy-pass-5" : "not-the-password");
    EXPECT_EQ(Connect(), (std::vector<std::string>{"error 24577", "close"}));
    EXPECT_EQ(squid.AccessLog("^TCP_DENIED/407 " + target + "\\S*" + (ntlm ? "intruder" : "clinic") + "\\S* station ")
                  .size(),
              1u);
    EXPECT_EQ(squid.AccessLog("/200 ").size(), 1u);
  }
}

}  // namespace
