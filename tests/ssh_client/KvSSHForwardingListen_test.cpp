// The listening threads of the forwarding worker, driven by a worker whose
// session is scripted (no server): where a tunnel listens, when it is
// reported open, a port that cannot be listened on, rejected sockets,
// accept failures that must not end listening, and closing a tunnel.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>

#include "platform/KvExceptionFilter.h"
#include "platform/os/KvThreadPriority.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

// Steps of the worker a test can slow down or act in.
struct THooks {
  std::function<void()> BeforeListening;  // on the listening thread, once it could listen
  std::function<void()> BeforeTunnelClosed;  // on the closing thread
  // Ends the session loop without a stop or a close request (as the
  // inactivity limit does).
  std::atomic<bool> EndSession{false};
};

// A worker that skips the server: the session counts as established.
class TNoServerSession : public TKvSSHLocalPortForwardingSession {
 public:
  TNoServerSession(TKvSSHCustomForwarding* AOwner, THooks& Hooks)
      : TKvSSHLocalPortForwardingSession(AOwner), FHooks(Hooks) {}
  using TKvSSHForwardingSession::Wakeup;

 protected:
  // The body without its connect; the session loop waits for a stop.
  void Execute() override {
    KvGuard([&] {
      OpenSession();
      while (!Terminated() && !Stopped() && !FHooks.EndSession) FWakeEvent.WaitFor(KvInfinite);
    });
    ClosingSequence();
  }
  bool ListeningStarted(TKvSSHLPFListeningThread* Thread) override {
    if (FHooks.BeforeListening) FHooks.BeforeListening();
    return TKvSSHLocalPortForwardingSession::ListeningStarted(Thread);
  }
  void TunnelClosed(TKvSSHTunnelState* State) override {
    if (FHooks.BeforeTunnelClosed) FHooks.BeforeTunnelClosed();
    TKvSSHLocalPortForwardingSession::TunnelClosed(State);
  }

 private:
  THooks& FHooks;
};

class TNoServerForwarding : public TKvSSHLocalPortForwarding {
 public:
  TEventLog Log;
  THooks Hooks;
  std::thread::id UIThread = std::this_thread::get_id();
  ~TNoServerForwarding() override { Close(); }  // before the log goes
  void WakeSession() {
    if (auto w = std::static_pointer_cast<TNoServerSession>(Worker())) w->Wakeup();
  }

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
    OnConnectionError = [this](TKvSSHForwardingSession*, TKvSSHForwardedConnection*, int Code) {
      Log.Add("conn-error " + std::to_string(Code));
    };
    OnConnectionClose = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) { Log.Add("conn-close"); };
  }

 protected:
  std::shared_ptr<TKvSSHForwardingSession> CreateSession() override {
    return std::make_shared<TNoServerSession>(this, Hooks);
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
  std::vector<std::string> lines = f.Log.Lines();
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("conn-", 0) == 0; }),
              lines.end());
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

// No listening within SocketTimeout: the thread is stopped, and the tunnel
// is still reported opened, without an error; the port does not listen. A
// handler of OnTunnelOpen that takes longer than SocketTimeout is no
// listening time-out: the port listens all along.
TEST(SSHForwardingListen, AListeningTimeOutStillReportsTheTunnelOpen) {
  for (bool slowThread : {true, false}) {
    SCOPED_TRACE(slowThread ? "the listening thread is late" : "the OnTunnelOpen handler is slow");
    TWatchdog dog(60s);
    TKvManualDispatcher ui;
    TNoServerForwarding f;
    f.SetDispatcher(&ui);
    f.SetSocketTimeout(100);
    f.SetForwardedPort(KvFreePort());
    if (slowThread) f.Hooks.BeforeListening = [] { std::this_thread::sleep_for(600ms); };
    f.OnTunnelOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel* T) {
      EXPECT_EQ(T->Active(), !slowThread);
      if (!slowThread) std::this_thread::sleep_for(400ms);
      f.Log.Add("tunnel-open");
    };
    f.Open();
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("tunnel-open"); })) << f.Log.Text();
    PumpFor(ui, 900ms);
    const std::vector<std::string> expected =
        slowThread ? std::vector<std::string>{"tunnel-open"} : std::vector<std::string>{"tunnel-open", "open"};
    EXPECT_EQ(f.Log.Lines(), expected);
    EXPECT_EQ(f.Tunnels(0)->Active(), !slowThread);
    EXPECT_EQ(ListeningAddresses(f.ForwardedPort()).empty(), slowThread);
    EXPECT_TRUE(f.Active());
    f.Close();
    EXPECT_EQ(f.Log.Lines().back(), "close");
  }
}

// An accepted socket takes the component's IPv6 setting.
TEST(SSHForwardingListen, TheAcceptedSocketTakesTheIPv6Setting) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    TWatchdog dog(60s);
    TKvManualDispatcher ui;
    TNoServerForwarding f;
    f.SetDispatcher(&ui);
    f.SetUseIPv6(v6);
    f.SetForwardedPort(0);
    std::atomic<int> flag{-1};
    f.OnAccept = [&](TKvSSHCustomForwarding*, TKvSocket* S, bool&) { flag = S->UseIPv6() ? 1 : 0; };
    f.Open();
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
    TKvSocket client;
    ASSERT_EQ(ConnectLocal(client, f.Tunnels(0)->BoundPort()), 0);
    ASSERT_TRUE(PumpUntil(ui, [&] { return flag.load() >= 0; }));
    EXPECT_EQ(flag.load(), v6 ? 1 : 0);
    f.Close();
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

// Lowers the descriptor limit and fills it up to Free descriptors.
class TDescriptorsScarce {
 public:
  explicit TDescriptorsScarce(int Free) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &FOld), 0);
    rlimit low = FOld;
    low.rlim_cur = rlim_t(OpenDescriptors() + 64);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) FFiller.push_back(fd);
    for (int i = 0; i < Free && !FFiller.empty(); ++i) {
      close(FFiller.back());
      FFiller.pop_back();
    }
  }
  ~TDescriptorsScarce() {
    for (int fd : FFiller) close(fd);
    setrlimit(RLIMIT_NOFILE, &FOld);
  }

 private:
  rlimit FOld{};
  std::vector<int> FFiller;
};

// Out of descriptors, for the accept (the socket refuses the connection
// with its spare descriptor) or for the connection's own event: the local
// client is not left waiting, the component hears of the refused
// connection either way, and the port goes on listening.
TEST(SSHForwardingListen, RunningOutOfDescriptorsRefusesTheConnectionAndListeningGoesOn) {
  for (int free : {1, 2}) {
    SCOPED_TRACE(free == 1 ? "none for the accept" : "none for the connection's event");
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
    int r;
    size_t got = 99;
    std::chrono::steady_clock::duration took{};
    {
      // One descriptor for the client, and one for the accept or none.
      TDescriptorsScarce scarce(free);
      TKvSocket starved;
      r = ConnectLocal(starved, port);
      uint8_t b;
      const auto start = std::chrono::steady_clock::now();
      if (r == 0) starved.ReceiveAll(&b, 1, got, 5000);
      took = std::chrono::steady_clock::now() - start;
      starved.Close(true);
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(got, 0u) << "the starved client was closed";
    EXPECT_LT(took, 3s) << "refused at once";
    // Only a socket that was taken reaches OnAccept.
    const int accepted = free == 1 ? 0 : 1;
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("conn-close"); }, 10s)) << f.Log.Text();
    EXPECT_EQ(f.Log.Lines(), (std::vector<std::string>{"tunnel-open 0", "open", "conn-open", "conn-error 4",
                                                       "conn-close"}));
    EXPECT_EQ(accepts.load(), accepted);

    TKvSocket client;
    ASSERT_EQ(ConnectLocal(client, port), 0);
    EXPECT_TRUE(
        PumpUntil(ui, [&] { return accepts.load() == accepted + 1 && f.Log.Count("conn-open") == 2u; }, 10s));
    EXPECT_TRUE(f.Tunnels(0)->Active());
    EXPECT_FALSE(f.Log.Has("tunnel-close 0"));
    f.Close();
  }
}

// The session ends by itself (as after InactivityPeriod: no stop, no Close)
// and a local client of a dynamic tunnel comes in while the closing
// sequence stops the listening threads: it is closed at once, and its SOCKS
// request can never open a channel on the tunnel that went with the session.
TEST(SSHForwardingListen, AConnectionAcceptedWhileTheSessionClosesIsClosedToo) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);
  f.SetUseDynamicForwarding(true);
  std::atomic<int> port{0};
  std::atomic<int> accepted{0};
  f.OnAccept = [&](TKvSSHCustomForwarding*, TKvSocket*, bool&) { ++accepted; };
  TKvSocket late;
  int connected = -1;
  f.Hooks.BeforeTunnelClosed = [&] {
    // On the worker, after the connections were asked to close and before
    // the port stops listening.
    connected = ConnectLocal(late, port.load());
    std::this_thread::sleep_for(300ms);
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
  port = f.Tunnels(0)->BoundPort();
  f.Hooks.EndSession = true;
  f.WakeSession();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("close"); })) << f.Log.Text();
  ASSERT_EQ(connected, 0);
  // Nothing is taken in once the closing has begun.
  EXPECT_EQ(accepted.load(), 0);
  // The SOCKS request goes out after the session is over: it is not
  // granted, and the connection is closed.
  const uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 9};
  late.SendAll(request, sizeof request, 1000);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> answer;
  for (;;) {
    uint8_t b;
    size_t got = 0;
    if (late.ReceiveAll(&b, 1, got, 5000) != 0 || got == 0) break;
    answer.push_back(b);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "left waiting";
  EXPECT_LE(answer.size(), 2u) << "answered past the method choice";
}

// Priority is the nice value of the worker's thread and of each forwarded
// connection's thread; SocketWriteBufSize is the send buffer of each
// accepted socket unless the socket settings name one. Raising a priority
// needs privileges: without them the threads stay where they are.
TEST(SSHForwardingListen, PriorityAndWriteBufferReachTheThreadsAndTheSockets) {
  const int program = KvProgramNice();
  const bool privileged = geteuid() == 0;
  struct {
    const char* Name;
    TKvSSHForwardingPriority Priority;
    int WriteBufSize, SettingsSendBuffer;
    int Nice;        // of the worker and of a connection's thread
    int SendBuffer;  // asked of the system, which reports twice that
  } const cases[] = {
      {"low", sfpLow, 65536, 0, program + 5, 65536},
      {"normal", sfpNormal, 98304, 0, program, 98304},
      {"high, the socket settings name a send buffer", sfpHigh, 65536, 32768, privileged ? program - 5 : program,
       32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWatchdog dog(60s);
    TKvManualDispatcher ui;
    TNoServerForwarding f;
    f.SetDispatcher(&ui);
    // Every event on the thread that raises it.
    f.SetSynchronizeGUI(false);
    f.OnTunnelOpen = nullptr;
    f.SetForwardedPort(0);
    f.SetPriority(c.Priority);
    f.SetSocketWriteBufSize(c.WriteBufSize);
    f.SocketSettings().SendBufferSize = c.SettingsSendBuffer;
    std::atomic<int> workerNice{-100}, connNice{-100}, sendBuffer{-100};
    std::atomic<bool> connClosed{false};
    std::atomic<std::thread::id> listener{};
    f.OnOpen = [&](TKvSSHCustomForwarding*) {
      workerNice = KvThreadNice();
      f.Log.Add("open");
    };
    f.OnAccept = [&](TKvSSHCustomForwarding*, TKvSocket*, bool&) {
      listener = std::this_thread::get_id();
      // The connection's thread is made by this one: it must not just keep
      // what it inherits.
      if (privileged) KvSetThreadNice(program + 12);
    };
    f.OnConnectionOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* Conn) {
      sendBuffer = Conn->Socket()->SendBufferSize();
    };
    f.OnConnectionClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) {
      // Raised by the connection's own thread as it ends.
      if (std::this_thread::get_id() != listener) connNice = KvThreadNice();
      connClosed = true;
    };
    f.Open();
    ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); })) << f.Log.Text();
    TKvSocket local;
    ASSERT_EQ(ConnectLocal(local, f.Tunnels(0)->BoundPort()), 0);
    local.Close(true);
    ASSERT_TRUE(PumpUntil(ui, [&] { return connClosed.load(); }));
    EXPECT_EQ(workerNice.load(), c.Nice);
    EXPECT_EQ(connNice.load(), c.Nice);
    EXPECT_EQ(sendBuffer.load(), 2 * c.SendBuffer);
    f.Close();
  }
}

// The session ends by itself while the user-interface thread is busy: the
// tunnel's close event runs after the worker has freed its record of the
// tunnel, and still names the tunnel, which the component keeps.
TEST(SSHForwardingListen, ATunnelEventThatRunsAfterTheSessionEndedNamesItsTunnel) {
  TWatchdog dog(60s);
  TKvManualDispatcher ui;
  TNoServerForwarding f;
  f.SetDispatcher(&ui);
  f.SetForwardedPort(0);
  TKvSSHForwardingTunnel* named = nullptr;
  f.OnTunnelClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel* T) {
    named = T;
    f.Log.Add("tunnel-close");
  };
  f.Open();
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("open"); }));
  f.Hooks.EndSession = true;
  f.WakeSession();
  // Not served meanwhile: the closing sequence frees the tunnel states and
  // waits in its last hand-off.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(PumpUntil(ui, [&] { return f.Log.Has("close"); }));
  EXPECT_EQ(f.Log.Lines(), (std::vector<std::string>{"tunnel-open 0", "open", "tunnel-close", "close"}));
  EXPECT_EQ(named, f.Tunnels(0));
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
