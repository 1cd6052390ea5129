// The listening threads of the forwarding worker, driven by a worker whose
// session is scripted (no server): where a tunnel listens, when it is
// reported open, a port that cannot be listened on, rejected sockets,
// accept failures that must not end listening, and closing a tunnel.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>

#include "ssh_client/KvSSHForwarding.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

// A worker that skips the server: the session counts as established.
class TNoServerSession : public TKvSSHLocalPortForwardingSession {
 public:
  using TKvSSHLocalPortForwardingSession::TKvSSHLocalPortForwardingSession;

 protected:
  bool Connect() override { return true; }
  void RunSession() override {
    while (!Terminated() && !Stopped()) WaitForWakeup(-1);
  }
};

class TNoServerForwarding : public TKvSSHLocalPortForwarding {
 public:
  TEventLog Log;
  std::thread::id UIThread = std::this_thread::get_id();

  TNoServerForwarding() {
    OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    OnOpen = [this](TKvSSHCustomForwarding*) { Log.Add("open"); };
    OnClose = [this](TKvSSHCustomForwarding*) { Log.Add("close"); };
    OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    OnTunnelOpen = [this](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel* T) {
      EXPECT_EQ(std::this_thread::get_id(), UIThread);
      // Listening already: the port is known and taken.
      EXPECT_TRUE(T->Active());
      EXPECT_GT(T->BoundPort(), 0);
      Log.Add("tunnel-open " + std::to_string(T->ForwardedPort));
    };
    OnTunnelClose = [this](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel* T) {
      Log.Add("tunnel-close " + std::to_string(T->ForwardedPort));
    };
    OnConnectionOpen = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) { Log.Add("conn-open"); };
  }

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override {
    return std::make_shared<TNoServerSession>(this);
  }
};

TEST(SSHForwardingListen, LoopbackOnlyAndReportedOpenOnceListening) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);  // the system chooses
  f.SetDestHost("127.0.0.1");
  f.SetDestPort(9);
  std::atomic<int> accepts{0};
  f.OnAccept = [&](TKvSSHCustomForwarding* S, TKvSocket* Sock, bool& Reject) {
    EXPECT_EQ(S, &f);
    EXPECT_NE(std::this_thread::get_id(), f.UIThread);  // on the listening thread
    EXPECT_FALSE(Reject);
    EXPECT_EQ(Sock->Address(), "127.0.0.1");
    ++accepts;
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); })) << f.Log.Text();
  EXPECT_EQ(f.Log.Lines(), (std::vector<std::string>{"tunnel-open 0", "open"}));
  const int port = f.Tunnels(0)->BoundPort();
  EXPECT_EQ(f.ForwardedPort(), 0);
  // An empty host listens on the loopback address, not on every address.
  EXPECT_EQ(ListeningAddresses(port), (std::vector<std::string>{"0100007F"}));
  TKvSocket client;
  ASSERT_EQ(ConnectLocal(client, port), 0);
  ASSERT_TRUE(PumpUntil(ui, [&] { return accepts.load() == 1 && f.Log.Has("conn-open"); }));
  f.Close();
  const std::vector<std::string> lines = f.Log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "tunnel-close 0");
  EXPECT_EQ(lines.back(), "close");
  EXPECT_FALSE(f.Tunnels(0)->Active());
  EXPECT_TRUE(ListeningAddresses(port).empty());
}

// A port that another program holds gives 24578 and the session goes on.
// It is reported open only when another tunnel listens: a client sent to
// the held port would reach that program.
TEST(SSHForwardingListen, APortThatCannotListenGives24578AndOpenOnlyWhenAnotherListens) {
  for (bool another : {true, false}) {
    SCOPED_TRACE(another ? "a second tunnel listens" : "the only tunnel");
    TWatchdog dog(60s);
    TKvManualDispatcher ui;
    TKvSocket busy;
    busy.SetListenAddress("127.0.0.1");
    ASSERT_EQ(busy.Bind(), 0);
    ASSERT_EQ(busy.Listen(), 0);
    TNoServerForwarding f;
    f.SetDispatcher(&ui);
    f.SetForwardedHost("127.0.0.1");
    f.SetForwardedPort(busy.BoundPort());
    TKvSSHForwardingTunnel* second = nullptr;
    if (another) {
      second = f.AddTunnel();
      second->ForwardedHost = "127.0.0.1";
      second->ForwardedPort = 0;
    }
    f.Open();
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has(another ? "open" : "error 24578"); })) << f.Log.Text();
    PumpFor(ui, 300ms);
    const std::vector<std::string> expected =
        another ? std::vector<std::string>{"error 24578", "tunnel-open 0", "open"}
                : std::vector<std::string>{"error 24578"};
    EXPECT_EQ(f.Log.Lines(), expected);
    EXPECT_FALSE(f.Tunnels(0)->Active());
    if (second) {
      EXPECT_TRUE(second->Active());
    }
    EXPECT_TRUE(f.Active());
    f.Close();
    EXPECT_EQ(f.Log.Lines().back(), "close");
  }
}

TEST(SSHForwardingListen, ARejectedSocketIsClosedAndNeverAConnection) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);
  std::atomic<int> rejected{0};
  f.OnAccept = [&](TKvSSHCustomForwarding*, TKvSocket*, bool& Reject) {
    Reject = true;
    ++rejected;
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
  TKvSocket client;
  ASSERT_EQ(ConnectLocal(client, f.Tunnels(0)->BoundPort()), 0);
  uint8_t b;
  size_t got = 99;
  EXPECT_EQ(client.ReceiveAll(&b, 1, got, 5000), 0);
  EXPECT_EQ(got, 0u);  // closed by us, not reset
  PumpFor(ui, 100ms);
  EXPECT_EQ(rejected.load(), 1);
  EXPECT_FALSE(f.Log.Has("conn-open"));
  f.Close();
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(SSHForwardingListen, RunningOutOfDescriptorsDoesNotEndListening) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);
  std::atomic<int> accepts{0};
  f.OnAccept = [&](TKvSSHCustomForwarding*, TKvSocket*, bool&) { ++accepts; };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
  const int port = f.Tunnels(0)->BoundPort();

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(OpenDescriptors() + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  // One descriptor for the client; the accept finds none.
  close(filler.back());
  filler.pop_back();
  TKvSocket starved;
  const int r = ConnectLocal(starved, port);
  uint8_t b;
  size_t got = 0;
  if (r == 0) starved.ReceiveAll(&b, 1, got, 5000);  // dropped by the listener
  starved.Close(true);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(accepts.load(), 0);

  TKvSocket client;
  ASSERT_EQ(ConnectLocal(client, port), 0);
  EXPECT_TRUE(PumpUntil(ui, [&] { return accepts.load() == 1; }, 10s));
  EXPECT_TRUE(f.Tunnels(0)->Active());
  EXPECT_FALSE(f.Log.Has("tunnel-close 0"));
  f.Close();
}

TEST(SSHForwardingListen, ClosingTheOnlyTunnelStopsListeningAndTheSession) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
  const int port = f.Tunnels(0)->BoundPort();
  f.Tunnels(0)->Close();
  EXPECT_TRUE(f.Log.Has("tunnel-close 0"));
  EXPECT_TRUE(ListeningAddresses(port).empty());
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("close"); }));
  EXPECT_FALSE(f.Active());
}

}  // namespace
