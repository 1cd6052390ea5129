// The worker's way to the login against servers that stall it: one that
// accepts the connection and says nothing, one that sends a byte now and
// then. With SessionTimeout 0 the login deadline ends the session with its
// own code; with SessionTimeout set, that time ends it.
#include <gtest/gtest.h>

#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

// A worker whose login deadline is short enough for a test.
class TShortDeadlineSession : public TKvSSHLocalPortForwardingSession {
 public:
  TShortDeadlineSession(TKvSSHCustomForwarding* AOwner, int DeadlineMs) : TKvSSHLocalPortForwardingSession(AOwner) {
    FSettings.LoginDeadlineMs = DeadlineMs;
  }
};

class TShortDeadlineForwarding : public TKvSSHLocalPortForwarding {
 public:
  int DeadlineMs = 1500;
  TEventLog Log;

  TShortDeadlineForwarding() {
    OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    OnOpen = [this](TKvSSHCustomForwarding*) { Log.Add("open"); };
    OnClose = [this](TKvSSHCustomForwarding*) { Log.Add("close"); };
  }

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override {
    return std::make_shared<TShortDeadlineSession>(this, DeadlineMs);
  }
};

TEST(SSHForwardingLogin, TheDeadlineIsTwoMinutesUnlessSessionTimeoutIsSet) {
  EXPECT_EQ(TKvSSHForwardingWorkerSettings().LoginDeadlineMs, 120000);
  EXPECT_EQ(SSH_LOGIN_DEADLINE_MS, 120000);
}

TEST(SSHForwardingLogin, AStallingServerEndsTheSessionAtTheDeadline) {
  struct TCase {
    const char* Name;
    std::string Text;  // what the server sends, a byte every 300 ms
    int SessionTimeout;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"silent, no session time-out", "", 0, {"error 24579", "close"}},
      {"a byte now and then, no session time-out", "SSH-2.0-OpenSSH_9.2p1 and more and more", 0,
       {"error 24579", "close"}},
      // SessionTimeout bounds the same wait, and ends it without an error.
      {"a byte now and then, session time-out", "SSH-2.0-OpenSSH_9.2p1 and more and more", 1000, {"close"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TWatchdog dog(60s);
    TKvDripServer server(tc.Text, 300);
    server.Start();
    TKvManualDispatcher ui;
    TShortDeadlineForwarding f;
    f.SetDispatcher(&ui);
    f.SetAddress(server.Host());
    f.SetPort(server.Port());
    f.SetSessionTimeout(tc.SessionTimeout);
    const auto start = std::chrono::steady_clock::now();
    f.Open();
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("close"); }, 10s)) << f.Log.Text();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.Log.Lines(), tc.Expected);
    EXPECT_GE(took, std::chrono::milliseconds(tc.SessionTimeout > 0 ? 900 : 1400));
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(f.Active());
  }
}

}  // namespace
