// The forwarding component end to end through a real sshd: local clients of
// the forwarded port reach echo, sink and source servers; large transfers
// byte-exact; many connections at once, also on one core; half-close; a
// slow local reader; a server that stops reading while data comes from it;
// a user-interface thread that does not serve while data flows; the server
// killed mid-transfer; Close while data streams; a wrong password; an
// untrusted host key; a port that cannot listen; the paths the station
// leaves off: OnBeforeConnecting, the shell channel, the reported client
// location, a custom intercept and the port knock.
//
// The test thread is the user-interface thread: it runs the hand-off queue
// while the local clients run on threads of their own, as the station's
// windows do while the Remote Desktop client moves data.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>

#include "platform/crypto/KvBase64.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer every byte the pumps move is instrumented: the large
// transfers shrink to what still crosses many windows and refills.
constexpr uint64_t kLarge = 64ull << 20;
#else
constexpr uint64_t kLarge = 1ull << 30;
#endif

bool NoDelayOn(int Fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return getsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

// The host key blobs of the server, for a real key check.
template <class TPeer>
std::set<ByteArray> HostKeyBlobs(const TPeer& Peer) {
  std::set<ByteArray> out;
  for (TKvHostKeyType t : KvAllHostKeyTypes()) {
    const std::string line = Peer.HostKeyPublicLine(t);
    const size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = line.find(' ', a + 1);
    ByteArray blob;
    if (KvBase64Decode(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), blob))
      out.insert(blob);
  }
  return out;
}

// One component against the server, with every event written to a log.
class TTunnel {
 public:
  TTunnel(TKvSshdPeer& Sshd, int DestPort)
      : TTunnel(Sshd, DestPort, Sshd.Account().User, Sshd.Account().Password) {}
  template <class TPeer>
  TTunnel(TPeer& Peer, int DestPort, const std::string& User, const std::string& Password)
      : FBlobs(HostKeyBlobs(Peer)) {
    f.SetDispatcher(&ui);
    f.SetAddress(Peer.Host());
    f.SetPort(Peer.Port());
    f.SetUsername(User);
    f.SetPassword(Password);
    f.SetAuthenticationTypes(SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);  // as the station
    f.SetSocketTimeout(10000);
    f.SetForwardedPort(0);
    f.SetDestHost("127.0.0.1");
    f.SetDestPort(DestPort);
    f.OnKeyValidate = [this](TKvSSHCustomForwarding*, const TKvSSHKey& Key, bool& Validate) {
      Validate = FBlobs.count(Key.PublicKeyBlob()) > 0;
      Log.Add(Validate ? "key ok" : "key unknown");
    };
    f.OnAuthenticationKeyboard = [this](TKvSSHCustomForwarding*, const std::vector<std::string>& Prompts,
                                        const std::vector<bool>&, std::vector<std::string>& Responses) {
      Responses.assign(Prompts.size(), f.Password());
    };
    f.OnAuthenticationStart = [this](TKvSSHCustomForwarding*, int) { Log.Add("auth-start"); };
    f.OnAuthenticationSuccess = [this](TKvSSHCustomForwarding*) { Log.Add("auth-ok"); };
    f.OnAuthenticationFailed = [this](TKvSSHCustomForwarding*, int) { Log.Add("auth-failed"); };
    f.OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    f.OnOpen = [this](TKvSSHCustomForwarding* S) {
      EXPECT_TRUE(S->Active());
      Log.Add("open");
    };
    f.OnClose = [this](TKvSSHCustomForwarding* S) {
      EXPECT_FALSE(S->Active());
      Log.Add("close");
    };
    f.OnTunnelOpen = [this](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel*) { Log.Add("tunnel-open"); };
    f.OnTunnelClose = [this](TKvSSHCustomForwarding*, TKvSSHForwardingTunnel*) { Log.Add("tunnel-close"); };
    // A connection's events come in order: its open first, its changes,
    // then its close, and nothing after that (checked while a test keeps
    // these handlers).
    f.OnConnectionOpen = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
      EXPECT_TRUE(FLive.insert(C).second);
      FOpenSeen = true;
      ++Opened;
    };
    f.OnConnectionChange = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
      if (FOpenSeen) {
        EXPECT_EQ(FLive.count(C), 1u) << "a change of a connection not open";
      }
      ++Changes;
      size_t q = C->SocketQueueSize();
      for (size_t m = MaxSocketQueue.load(); q > m && !MaxSocketQueue.compare_exchange_weak(m, q);) {
      }
    };
    f.OnConnectionClose = [this](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
      if (FOpenSeen) {
        EXPECT_EQ(FLive.erase(C), 1u) << "a close of a connection not open";
      }
      std::lock_guard<std::mutex> L(FMutex);
      Closed.push_back({C->ReceivedFromSocket(), C->SentToChannel(), C->ReceivedFromChannel(), C->SentToSocket()});
    };
    f.OnConnectionError = [this](TKvSSHForwardingSession*, TKvSSHForwardedConnection*, int Code) {
      Log.Add("conn-error " + std::to_string(Code));
    };
    f.OnAccept = [this](TKvSSHCustomForwarding*, TKvSocket* S, bool&) {
      if (!NoDelayOn(S->Handle())) ++NagleOn;
    };
  }
  ~TTunnel() { f.Close(); }

  // Opens and runs the user-interface loop until the tunnel listens.
  bool Open() {
    f.Open();
    if (!PumpUntil(ui, [&] { return Log.Has("open") || Log.Has("close"); })) return false;
    return Log.Has("open");
  }
  int LocalPort() { return f.Tunnels(0)->BoundPort(); }

  // Runs Fn on a thread of its own while this thread serves the hand-off.
  template <class T>
  T Run(std::function<T()> Fn, std::chrono::milliseconds Limit = 600s) {
    std::packaged_task<T()> task(Fn);
    std::future<T> result = task.get_future();
    std::thread t(std::move(task));
    const bool done = PumpUntil(ui, [&] { return result.wait_for(0s) == std::future_status::ready; }, Limit);
    if (!done) ADD_FAILURE() << "local client did not finish";
    t.join();
    return result.get();
  }

  struct TCounts {
    int64_t FromSocket, ToChannel, FromChannel, ToSocket;
  };
  std::vector<TCounts> ClosedCounts() {
    std::lock_guard<std::mutex> L(FMutex);
    return Closed;
  }

  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  TEventLog Log;
  std::atomic<int> Opened{0}, Changes{0}, NagleOn{0};
  std::atomic<size_t> MaxSocketQueue{0};

 private:
  std::set<ByteArray> FBlobs;
  std::set<const TKvSSHForwardedConnection*> FLive;  // user-interface thread
  bool FOpenSeen = false;
  std::mutex FMutex;
  std::vector<TCounts> Closed;
};

// Sends Size pattern bytes, then ends the sending side.
bool SendPattern(TKvSocket& S, uint64_t Size) {
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t at = 0; at < Size;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), Size - at));
    KvFillPattern(at, buf.data(), n);
    if (S.SendAll(buf.data(), n, 60000) != 0) return false;
    at += n;
  }
  return S.ShutdownSend() == 0;
}

// Reads to the end of stream; the SHA-256 of what came, and its size. A
// read speed limit makes a slow reader.
std::pair<std::string, uint64_t> ReceiveAllHashed(TKvSocket& S, int BytesPerSecond = 0) {
  if (BytesPerSecond > 0) S.SetIncomingSpeedLimit(BytesPerSecond);
  std::vector<uint8_t> buf(256 * 1024);
  TKvSha256 hash;
  uint64_t total = 0;
  for (;;) {
    if (!(S.Wait(kvwRead, 60000) & (kvwRead | kvwError))) break;
    size_t n = 0;
    int r = S.Receive(buf.data(), buf.size(), n);
    if (r == EAGAIN) continue;
    if (r != 0 || n == 0) break;
    hash.Update(buf.data(), n);
    total += n;
  }
  return {hash.HexDigest(), total};
}

class SSHForwardingPeer : public ::testing::Test {
 protected:
  void SetUp() override { sshd.Start(); }
  TKvSshdPeer sshd;
  TWatchdog dog{900s};
};

TEST_F(SSHForwardingPeer, EchoAndSinkThroughTheTunnelWithCountersAndEvents) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  const std::vector<std::string> start = t.Log.Lines();
  // Key checked, authenticated, listening, then open.
  EXPECT_EQ(start, (std::vector<std::string>{"key ok", "auth-start", "auth-ok", "tunnel-open", "open"}))
      << t.Log.Text();
  ASSERT_TRUE(NoDelayOn(t.f.Worker()->Socket()->Handle()));

  // Echo: what goes in comes back, in order, also in small writes.
  const uint64_t size = 4u << 20;
  auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string("connect failed"), uint64_t(0));
    for (int i = 0; i < 100; ++i) {
      uint8_t b = uint8_t(i);
      uint8_t back = 0;
      size_t n = 0;
      if (c.SendAll(&b, 1, 5000) != 0 || c.ReceiveAll(&back, 1, n, 5000) != 0 || back != b)
        return std::make_pair(std::string("ping failed"), uint64_t(i));
    }
    std::thread writer([&] { SendPattern(c, size); });
    auto r = ReceiveAllHashed(c);
    writer.join();
    return r;
  });
  // The 100 single bytes come first in the echo, then the pattern.
  EXPECT_EQ(got.second, size);
  EXPECT_EQ(got.first, KvPatternSha256(size));
  EXPECT_EQ(t.NagleOn.load(), 0);

  // The sink through a second tunnel definition of the same component is
  // not needed: a new destination needs a new session.
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 1; }));
  auto counts = t.ClosedCounts()[0];
  EXPECT_EQ(counts.FromSocket, int64_t(size + 100));
  EXPECT_EQ(counts.ToChannel, int64_t(size + 100));
  EXPECT_EQ(counts.FromChannel, int64_t(size + 100));
  EXPECT_EQ(counts.ToSocket, int64_t(size + 100));
  EXPECT_GT(t.Changes.load(), 0);
  EXPECT_EQ(t.Opened.load(), 1);
  t.f.Close();
  EXPECT_EQ(t.Log.Lines().back(), "close");

  TKvSinkServer sink;
  sink.Start();
  TTunnel s(sshd, sink.Port());
  ASSERT_TRUE(s.Open()) << s.Log.Text();
  bool sent = s.Run<bool>([&] {
    TKvSocket c;
    if (ConnectLocal(c, s.LocalPort()) != 0) return false;
    bool ok = SendPattern(c, size);
    ReceiveAllHashed(c);  // the end of the channel after the sink closed
    return ok;
  });
  EXPECT_TRUE(sent);
  ASSERT_TRUE(sink.WaitForClosed(1, 30000) || sink.WaitUntil([](auto& r) { return !r.empty() && r[0].PeerEnded; }, 30000));
  auto rec = sink.Connections();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].BytesIn, size);
  EXPECT_EQ(rec[0].Sha256In, KvPatternSha256(size));
}

TEST_F(SSHForwardingPeer, LargeTransfersEachWayAreByteExact) {
  TKvSinkServer sink;
  sink.Start();
  {
    TTunnel t(sshd, sink.Port());
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    EXPECT_TRUE(t.Run<bool>([&] {
      TKvSocket c;
      return ConnectLocal(c, t.LocalPort()) == 0 && SendPattern(c, kLarge) && (ReceiveAllHashed(c), true);
    }));
    ASSERT_TRUE(sink.WaitUntil([](auto& r) { return !r.empty() && r[0].PeerEnded; }, 120000));
    auto rec = sink.Connections();
    EXPECT_EQ(rec[0].BytesIn, kLarge);
    EXPECT_EQ(rec[0].Sha256In, KvPatternSha256(kLarge));
  }
  TKvSourceServer source(kLarge);
  source.Start();
  TTunnel t(sshd, source.Port());
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string(), uint64_t(0));
    return ReceiveAllHashed(c);
  });
  EXPECT_EQ(got.second, kLarge);
  EXPECT_EQ(got.first, source.ExpectedSha256());
}

// Pins the calling thread, and every thread it starts from now on (the
// component's worker, listening and connection threads, the local
// clients), to one core; the old set comes back at the end of the scope.
class TOnOneCore {
 public:
  TOnOneCore() {
    CPU_ZERO(&FOld);
    sched_getaffinity(0, sizeof FOld, &FOld);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &FOld)) {
        CPU_SET(i, &one);
        break;
      }
    FPinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~TOnOneCore() { sched_setaffinity(0, sizeof FOld, &FOld); }
  bool Pinned() const { return FPinned; }

 private:
  cpu_set_t FOld;
  bool FPinned = false;
};

// Many connections at once, each sending its bytes to the echo server while
// it reads the echo back; on one core too, where the worker, the pumps and
// the local clients take turns.
TEST_F(SSHForwardingPeer, FiftyConnectionsAtOnceWithTraffic) {
  struct TCase {
    const char* Name;
    uint64_t Each;
    bool OneCore;
  };
  const TCase cases[] = {
      {"on every core", 512 * 1024, false},
      {"on one core", 1u << 20, true},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvEchoServer echo;
    echo.Start();
    std::unique_ptr<TOnOneCore> core;
    if (tc.OneCore) {
      core = std::make_unique<TOnOneCore>();
      ASSERT_TRUE(core->Pinned());
    }
    TTunnel t(sshd, echo.Port());
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    constexpr int kConnections = 50;
    int good = t.Run<int>([&] {
      std::atomic<int> ok{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < kConnections; ++i)
        clients.emplace_back([&] {
          TKvSocket c;
          if (ConnectLocal(c, t.LocalPort()) != 0) return;
          std::thread writer([&] { SendPattern(c, tc.Each); });
          auto r = ReceiveAllHashed(c);
          writer.join();
          if (r.second == tc.Each && r.first == KvPatternSha256(tc.Each)) ++ok;
        });
      for (auto& c : clients) c.join();
      return ok.load();
    });
    EXPECT_EQ(good, kConnections);
    EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == size_t(kConnections); }));
    EXPECT_EQ(t.Opened.load(), kConnections);
    // The worker drops a connection just after its close event has run.
    EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.f.Worker()->ConnectionCount() == 0u; }));
  }
}

TEST_F(SSHForwardingPeer, LocalHalfCloseStillGetsTheWholeAnswer) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  const uint64_t size = 8u << 20;
  auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string(), uint64_t(0));
    // Everything is written and our side ended before the first byte is read.
    if (!SendPattern(c, size)) return std::make_pair(std::string("send"), uint64_t(0));
    return ReceiveAllHashed(c);
  });
  EXPECT_EQ(got.second, size);
  EXPECT_EQ(got.first, KvPatternSha256(size));
}

TEST_F(SSHForwardingPeer, ASlowLocalReaderHoldsTheServerBack) {
  const uint64_t size = 48u << 20;
  TKvSourceServer source(size);
  source.Start();
  TTunnel t(sshd, source.Port());
  t.f.SetMaxCacheSize(256 * 1024);
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string(), uint64_t(0));
    return ReceiveAllHashed(c, 24 << 20);
  });
  EXPECT_EQ(got.second, size);
  EXPECT_EQ(got.first, source.ExpectedSha256());
  // Bounded by the queue limit plus what one window lets the server send.
  EXPECT_LE(t.MaxSocketQueue.load(), size_t(256 * 1024 + t.f.DefaultWindowSize() + 64 * 1024));
}

// A channel held because its queue reached the limit is let go once the
// queue goes down, also when the worker itself wrote the queue out (a fast
// local client) and no change handler makes the pump run.
TEST_F(SSHForwardingPeer, AHeldChannelIsLetGoWhenTheWorkerWritesItsQueueOut) {
  const uint64_t size = kLarge / 16;
  TKvSourceServer source(size);
  source.Start();
  TTunnel t(sshd, source.Port());
  t.f.SetMaxCacheSize(64 * 1024);
  t.f.OnConnectionChange = nullptr;
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  auto got = t.Run<std::pair<std::string, uint64_t>>(
      [&] {
        TKvSocket c;
        if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string(), uint64_t(0));
        return ReceiveAllHashed(c);
      },
      120s);
  EXPECT_EQ(got.second, size);
  EXPECT_EQ(got.first, source.ExpectedSha256());
}

TEST_F(SSHForwardingPeer, TheServerKilledMidTransferEndsEverythingWithAnError) {
  TKvSourceServer source(64ull << 30);  // never ends by itself
  source.Start();
  TTunnel t(sshd, source.Port());
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  std::atomic<uint64_t> received{0};
  std::atomic<bool> ended{false};
  std::thread client([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) {
      ended = true;
      return;
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (!(c.Wait(kvwRead, 60000) & (kvwRead | kvwError))) break;
      size_t n = 0;
      int r = c.Receive(buf.data(), buf.size(), n);
      if (r == EAGAIN) continue;
      if (r != 0 || n == 0) break;
      received += n;
    }
    ended = true;
  });
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return received.load() > (16u << 20); }));
  sshd.Process().Stop(0);  // sshd and its session process, at once
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("close") && ended.load(); }, 60s)) << t.Log.Text();
  client.join();
  EXPECT_TRUE(t.Log.Has("error 110")) << t.Log.Text();
  EXPECT_FALSE(t.f.Active());
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 1; }));
}

// A relay in front of the server that can stop reading what the client
// sends while it goes on passing on what the server sends: a server that
// stops reading. One connection; small buffers toward the client, so that
// what the client sends meanwhile waits on the client's side.
class TPausingRelay {
 public:
  TPausingRelay(const std::string& Host, int Port) : FHost(Host), FPort(Port) {
    FListener.SetListenAddress("127.0.0.1");
    FListener.SocketSettings().ReceiveBufferSize = 65536;
    if (FListener.Bind() != 0 || FListener.Listen() != 0) throw std::runtime_error("relay cannot listen");
    FThread = std::thread([this] { Run(); });
  }
  ~TPausingRelay() {
    FStop.Set();
    FThread.join();
  }
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FListener.BoundPort(); }
  void SetReading(bool Reading) {
    FReading = Reading;
    FWake.Set();
  }

 private:
  // Bytes on their way from one socket to the other.
  struct TWay {
    TKvSocket* From;
    TKvSocket* To;
    std::vector<uint8_t> Buf = std::vector<uint8_t>(65536);
    size_t Pos = 0, Len = 0;
    bool Ended = false;
  };
  void Run() {
    std::unique_ptr<TKvSocket> client;
    if (FListener.Accept(KvInfinite, client, &FStop) != 0) return;
    TKvSocket server;
    server.SetAddress(FHost);
    server.SetPort(FPort);
    if (server.Connect(10000) != 0) return;
    TWay up{client.get(), &server}, down{&server, client.get()};
    for (;;) {
      pollfd p[4] = {{client->Handle(), 0, 0}, {server.Handle(), 0, 0}, {FWake.Handle(), POLLIN, 0},
                     {FStop.Handle(), POLLIN, 0}};
      auto want = [&](TWay& W, bool Reading, pollfd& From, pollfd& To) {
        if (W.Len == W.Pos && !W.Ended && Reading) From.events |= POLLIN;
        if (W.Len > W.Pos) To.events |= POLLOUT;
      };
      want(up, FReading.load(), p[0], p[1]);
      want(down, true, p[1], p[0]);
      if (KvPoll(p, 4, TKvDeadline(KvInfinite)) < 0 || (p[3].revents & POLLIN)) return;
      if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) return;
      if (p[2].revents & POLLIN) FWake.TryAcquire();
      auto move = [&](TWay& W, bool Reading) {
        if (W.Len > W.Pos) {
          size_t n = 0;
          if (W.To->Send(W.Buf.data() + W.Pos, W.Len - W.Pos, n) == 0) W.Pos += n;
        }
        if (W.Len == W.Pos && !W.Ended && Reading) {
          size_t n = 0;
          const int r = W.From->Receive(W.Buf.data(), W.Buf.size(), n);
          if (r == EAGAIN) return true;
          if (r != 0 || n == 0) return false;
          W.Pos = 0;
          W.Len = n;
          // sshd leaves Nagle on for forwarded channels: its next packet
          // waits for our acknowledgement, which must not be delayed.
          int one = 1;
          setsockopt(W.From->Handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        return true;
      };
      if (!move(up, FReading.load()) || !move(down, true)) return;
    }
  }

  std::string FHost;
  int FPort;
  TKvSocket FListener;
  TKvEvent FStop, FWake{false, false};
  std::atomic<bool> FReading{true};
  std::thread FThread;
};

// The server stops reading while the client has output queued for it (the
// local client's upload, the window adjusts behind it): the worker goes on
// reading what the server sends, so the data from it keeps coming for as
// long as its window lets it, and the upload, whose local client ended its
// side and closed while the bytes waited, arrives whole once the server
// reads again, and its connection ends.
TEST_F(SSHForwardingPeer, AServerThatStopsReadingLeavesTheDataFromItFlowing) {
  TKvSourceServer source(64ull << 30);  // never ends by itself
  source.Start();
  TKvSinkServer sink;
  sink.Start();
  TPausingRelay relay(sshd.Host(), sshd.Port());
  // Before the tunnel: its close runs the handlers that count them.
  // What the worker has read from the server for the download.
  std::atomic<int64_t> fromServer{0};
  // Passes of the upload's pump: while it waits for the server it waits,
  // and does not go round.
  std::atomic<int> uploadPasses{0};
  TTunnel t(sshd, source.Port());
  t.f.SetAddress(relay.Host());
  t.f.SetPort(relay.Port());
  TKvSSHForwardingTunnel* up = t.f.AddTunnel();
  up->ForwardedHost = "127.0.0.1";
  up->DestHost = "127.0.0.1";
  up->DestPort = sink.Port();
  // The worker reads the server at 1 MiB/s, so that the server always has
  // seconds of data on its way: at least 3 MB of window (an adjust of ours
  // goes out when less is left, and waits behind the upload once the server
  // stops reading).
  t.f.SetIncomingSpeedLimit(1 << 20);
  t.f.SetMinWindowSize(3 << 20);
  t.f.SetDefaultWindowSize(4 << 20);
  // What the server socket does not take waits in the worker, not in the
  // kernel.
  t.f.SocketSettings().SendBufferSize = 65536;
  t.f.OnConnectionChange = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
    if (C->Tunnel() == t.f.Tunnels(0)) fromServer = C->ReceivedFromChannel();
  };
  t.f.OnConnectionWork = [&](TKvSSHForwardingSession*, TKvSSHForwardedConnection* C) {
    if (C->Tunnel() == t.f.Tunnels(1)) ++uploadPasses;
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return;
    std::vector<uint8_t> buf(65536);
    while (!stop.load()) {
      if (!(c.Wait(kvwRead, 200) & (kvwRead | kvwError))) continue;
      size_t n = 0;
      const int r = c.Receive(buf.data(), buf.size(), n);
      if (r == EAGAIN) continue;
      if (r != 0 || n == 0) break;
    }
  });
  // The upload's channel is open (a first piece has arrived) before the
  // server stops reading.
  const uint64_t upSize = 1536 * 1024;
  std::vector<uint8_t> pattern(upSize);
  KvFillPattern(0, pattern.data(), pattern.size());
  TKvSocket upload;
  ASSERT_EQ(ConnectLocal(upload, t.f.Tunnels(1)->BoundPort()), 0);
  ASSERT_EQ(upload.SendAll(pattern.data(), 4096, 5000), 0);
  ASSERT_TRUE(PumpUntil(t.ui, [&] {
    auto r = sink.Connections();
    return !r.empty() && r[0].BytesIn == 4096 && fromServer.load() > (1 << 20);
  }));

  relay.SetReading(false);
  // The rest of the upload: its local client writes it all, ends its side
  // and closes while the bytes wait for the server.
  std::atomic<bool> uploaded{false};
  std::thread uploader([&] {
    if (upload.SendAll(pattern.data() + 4096, upSize - 4096, 10000) == 0 && upload.ShutdownSend() == 0)
      uploaded = true;
    upload.Close(true);
  });
  PumpFor(t.ui, 500ms);
  const int64_t before = fromServer.load();
  const int passesBefore = uploadPasses.load();
  PumpFor(t.ui, 2s);
  const int64_t during = fromServer.load() - before;
  EXPECT_GE(during, int64_t(1 << 20)) << "the worker stopped reading while the server did not read";
  EXPECT_LT(uploadPasses.load() - passesBefore, 200) << "the upload's pump went round while it had to wait";
  size_t waiting = 0;
  auto w = t.f.Worker();
  ASSERT_TRUE(w);
  w->WithClient([&](TKvSSHClient&) { waiting = w->ServerOutputSize(); });
  EXPECT_GE(waiting, size_t(256 * 1024)) << "the upload did not wait in the worker";
  w.reset();
  uploader.join();
  EXPECT_TRUE(uploaded.load()) << "the upload's local client could not write it all";

  relay.SetReading(true);
  EXPECT_TRUE(sink.WaitUntil([](auto& r) { return !r.empty() && r[0].PeerEnded; }, 60000));
  auto rec = sink.Connections();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].BytesIn, upSize);
  EXPECT_EQ(rec[0].Sha256In, KvPatternSha256(upSize));
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 1; }, 60s));
  stop = true;
  reader.join();
  EXPECT_FALSE(t.Log.Has("error 110")) << t.Log.Text();
  EXPECT_TRUE(t.f.Active());
}

// The user-interface thread does not serve for a while (a handler that
// waits for a slow host): the bytes keep moving meanwhile, and once it
// serves again each connection's row, kept as the station keeps it from
// the events, ends with every byte counted and goes with its close.
TEST_F(SSHForwardingPeer, DataKeepsMovingWhileTheUserInterfaceThreadIsBusy) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  struct TRow {
    int64_t FromSocket = 0, ToSocket = 0;
  };
  std::map<const TKvSSHForwardedConnection*, TRow> rows;  // user-interface thread
  int stray = 0, closes = 0;
  t.f.OnConnectionOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
    if (!rows.emplace(C, TRow{}).second) ++stray;
  };
  t.f.OnConnectionChange = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
    auto it = rows.find(C);
    if (it == rows.end()) {
      ++stray;
      return;
    }
    it->second = {C->ReceivedFromSocket(), C->SentToSocket()};
  };
  t.f.OnConnectionClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
    if (rows.erase(C) != 1) ++stray;
    ++closes;
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  constexpr int kConnections = 4;
  const uint64_t size = kLarge / 64;
  std::mutex m;
  std::condition_variable cv;
  int echoed = 0;
  bool closeNow = false;
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&] {
      TKvSocket c;
      bool ok = false;
      if (ConnectLocal(c, t.LocalPort()) == 0) {
        // The echo of everything, the connection left open.
        std::thread writer([&] {
          std::vector<uint8_t> buf(256 * 1024);
          for (uint64_t at = 0; at < size;) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), size - at));
            KvFillPattern(at, buf.data(), n);
            if (c.SendAll(buf.data(), n, 60000) != 0) return;
            at += n;
          }
        });
        std::vector<uint8_t> buf(256 * 1024), expect(256 * 1024);
        uint64_t got = 0;
        while (got < size && (c.Wait(kvwRead, 60000) & (kvwRead | kvwError))) {
          size_t n = 0;
          const int r = c.Receive(buf.data(), size_t(std::min<uint64_t>(buf.size(), size - got)), n);
          if (r == EAGAIN) continue;
          if (r != 0 || n == 0) break;
          KvFillPattern(got, expect.data(), n);
          if (std::memcmp(buf.data(), expect.data(), n) != 0) break;
          got += n;
        }
        writer.join();
        ok = got == size;
      }
      std::unique_lock<std::mutex> L(m);
      if (ok) ++echoed;
      cv.notify_all();
      cv.wait(L, [&] { return closeNow; });
    });
  {
    // Busy: nothing is served until every echo is through (or time is up).
    std::unique_lock<std::mutex> L(m);
    cv.wait_for(L, 60s, [&] { return echoed == kConnections; });
    EXPECT_EQ(echoed, kConnections) << "the data waited for the user-interface thread";
  }
  // Serving again: the rows catch up with what moved.
  auto caughtUp = [&] {
    if (rows.size() != size_t(kConnections)) return false;
    for (const auto& r : rows)
      if (r.second.FromSocket != int64_t(size) || r.second.ToSocket != int64_t(size)) return false;
    return true;
  };
  EXPECT_TRUE(PumpUntil(t.ui, caughtUp, 30s));
  {
    std::lock_guard<std::mutex> L(m);
    closeNow = true;
    cv.notify_all();
  }
  for (std::thread& c : clients) c.join();
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return closes == kConnections; }, 30s));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(stray, 0);
}

// Close while the server sends to a local client that does not read: with
// FlushCachedDataOnClose what was received is still written out, without
// it the socket closes at once; either way what arrives is the stream's
// start, unchanged.
void CloseWhileStreaming(TKvSshdPeer& Sshd, bool Flush) {
  TKvSourceServer source(64ull << 30);
  source.Start();
  TTunnel t(Sshd, source.Port());
  t.f.SetFlushCachedDataOnClose(Flush);
  // Small socket buffers on both ends: what the server sends waits in the
  // connection's queue, not in the kernel.
  t.f.SocketSettings().SendBufferSize = 16384;
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  TKvSocket c;
  c.SocketSettings().ReceiveBufferSize = 16384;
  std::vector<uint8_t> buf(65536);
  TKvSha256 hash;
  uint64_t received = 0;
  // Reads a little, then stops reading so that the queues fill.
  ASSERT_TRUE(t.Run<bool>([&] {
    size_t n = 0;
    if (ConnectLocal(c, t.LocalPort()) != 0 || c.ReceiveAll(buf.data(), buf.size(), n, 10000) != 0) return false;
    hash.Update(buf.data(), n);
    received = n;
    return true;
  }));
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.MaxSocketQueue.load() >= 256u * 1024; }));
  PumpFor(t.ui, 200ms);
  const auto before = std::chrono::steady_clock::now();
  t.f.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(t.Log.Lines().back(), "close");
  auto counts = t.ClosedCounts();
  ASSERT_EQ(counts.size(), 1u);
  // The rest, to the end of stream.
  for (;;) {
    if (!(c.Wait(kvwRead, 30000) & (kvwRead | kvwError))) break;
    size_t got = 0;
    int r = c.Receive(buf.data(), buf.size(), got);
    if (r == EAGAIN) continue;
    if (r != 0 || got == 0) break;
    hash.Update(buf.data(), got);
    received += got;
  }
  EXPECT_EQ(hash.HexDigest(), KvPatternSha256(received));
  if (Flush)
    EXPECT_EQ(int64_t(received), counts[0].FromChannel);
  else
    EXPECT_LT(int64_t(received), counts[0].FromChannel);
}

TEST_F(SSHForwardingPeer, CloseWhileDataStreamsFlushesWhatWasReceived) { CloseWhileStreaming(sshd, true); }

TEST_F(SSHForwardingPeer, CloseWhileDataStreamsWithoutFlushClosesAtOnce) { CloseWhileStreaming(sshd, false); }

// A local client that stops reading for good once the server has closed
// the channel: what is left for it is given up after the socket time-out,
// so the connection ends instead of holding the session forever.
TEST_F(SSHForwardingPeer, ALocalClientThatNeverReadsIsLetGoAfterTheChannelCloses) {
  const uint64_t size = 512 * 1024;  // within one window and the queue limit
  TKvSourceServer source(size);
  source.Start();
  TTunnel t(sshd, source.Port());
  t.f.SetSocketTimeout(2000);
  t.f.SocketSettings().SendBufferSize = 16384;
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  TKvSocket c;
  c.SocketSettings().ReceiveBufferSize = 16384;
  ASSERT_TRUE(t.Run<bool>([&] { return ConnectLocal(c, t.LocalPort()) == 0; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  auto counts = t.ClosedCounts()[0];
  EXPECT_EQ(counts.FromChannel, int64_t(size));
  EXPECT_LT(counts.ToSocket, int64_t(size));
  // What did reach the client is the stream's start, unchanged.
  auto got = ReceiveAllHashed(c);
  EXPECT_LE(got.second, size);
  EXPECT_EQ(got.first, KvPatternSha256(got.second));
  EXPECT_TRUE(t.f.Active());
}

// A local client of a dynamic tunnel through its SOCKS proxy; true when the
// echo answers what was sent.
bool EchoThroughSocks(int ProxyPort, TKvSocksVersion Version, int DestPort, const std::string& User = "",
                      const std::string& Password = "") {
  TKvSocket c;
  c.Proxy().UseSocks = true;
  c.Proxy().SocksServer = "127.0.0.1";
  c.Proxy().SocksPort = ProxyPort;
  c.Proxy().SocksVersion = Version;
  if (!User.empty()) {
    c.Proxy().SocksAuthentication = saUsercode;
    c.Proxy().SocksUserCode = User;
    c.Proxy().SocksPassword = Password;
  }
  c.SetAddress("127.0.0.1");
  c.SetPort(DestPort);
  if (c.Connect(10000) != 0) return false;
  const std::string msg = "through the SOCKS request's destination";
  std::string back(msg.size(), '\0');
  size_t n = 0;
  return c.SendAll(msg.data(), msg.size(), 5000) == 0 &&
         c.ReceiveAll(reinterpret_cast<uint8_t*>(back.data()), back.size(), n, 5000) == 0 && back == msg;
}

TEST_F(SSHForwardingPeer, DynamicForwardingReachesWhatEachSocksRequestNames) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, 9);  // the tunnel's own destination is not used
  t.f.SetUseDynamicForwarding(true);
  const int refusedPort = KvFreePort();
  t.f.OnConnectionSocksConnect = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C, const std::string& Host,
                                     int Port, bool& Allow) {
    EXPECT_EQ(C->SocksDestHost, Host);
    EXPECT_EQ(C->SocksDestPort, Port);
    t.Log.Add("socks " + Host + ":" + std::to_string(Port));
    Allow = Port != 9;
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  const int proxy = t.LocalPort();
  EXPECT_TRUE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, echo.Port()); }));
  EXPECT_TRUE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks4, echo.Port()); }));
  EXPECT_EQ(t.Log.Count("socks 127.0.0.1:" + std::to_string(echo.Port())), 2u) << t.Log.Text();
  // A destination that speaks first: its bytes come only after the SOCKS
  // answer, whole.
  TKvSourceServer source(256 * 1024);
  source.Start();
  auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    c.Proxy().UseSocks = true;
    c.Proxy().SocksServer = "127.0.0.1";
    c.Proxy().SocksPort = proxy;
    c.SetAddress("127.0.0.1");
    c.SetPort(source.Port());
    if (c.Connect(10000) != 0) return std::make_pair(std::string("connect failed"), uint64_t(0));
    return ReceiveAllHashed(c);
  });
  EXPECT_EQ(got.second, source.Bytes());
  EXPECT_EQ(got.first, source.ExpectedSha256());
  // The server cannot connect: the SOCKS answer says so.
  EXPECT_FALSE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, refusedPort); }));
  // The error event reaches this thread after the local client had its answer.
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("conn-error 2"); })) << t.Log.Text();
  // Refused here: no channel is asked for.
  EXPECT_FALSE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, 9); }));
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 5; }));
  EXPECT_EQ(t.Opened.load(), 5);
  EXPECT_EQ(t.Log.Count("conn-error 2"), 1u);
  EXPECT_TRUE(t.f.Active());
  // A local client that never ends its request does not hold Close.
  TKvSocket silent;
  ASSERT_EQ(ConnectLocal(silent, proxy), 0);
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Opened.load() == 6; }));
  const auto before = std::chrono::steady_clock::now();
  t.f.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(t.Log.Lines().back(), "close");
}

TEST_F(SSHForwardingPeer, DynamicForwardingWithASocksLogin) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, 9);
  t.f.SetUseDynamicForwarding(true);
  t.f.OnConnectionSocksAuthMethodChoose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*, int Methods,
                                              int& Method, bool& Cancel) {
    Cancel = !(Methods & (1 << saUsercode));
    Method = saUsercode;
  };
  t.f.OnConnectionSocksAuthPassword = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*,
                                          const std::string& User, const std::string& Password, bool& Accept) {
    Accept = User == "clinic" && Password == "scanner";
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  const int proxy = t.LocalPort();
  EXPECT_TRUE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, echo.Port(), "clinic", "scanner"); }));
  EXPECT_FALSE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, echo.Port(), "clinic", "wrong"); }));
  EXPECT_FALSE(t.Run<bool>([&] { return EchoThroughSocks(proxy, kvSocks5, echo.Port()); }));
}

TEST_F(SSHForwardingPeer, AWrongPasswordNeverOpens) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  t.f.SetPassword("not the password");
  t.f.Open();
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("close"); }, 60s)) << t.Log.Text();
  EXPECT_TRUE(t.Log.Has("auth-failed")) << t.Log.Text();
  EXPECT_TRUE(t.Log.Has("error 114")) << t.Log.Text();
  EXPECT_FALSE(t.Log.Has("auth-ok"));
  EXPECT_FALSE(t.Log.Has("open"));
  EXPECT_FALSE(t.Log.Has("tunnel-open"));
}

TEST_F(SSHForwardingPeer, AnUntrustedHostKeyStopsBeforeAuthentication) {
  TKvEchoServer echo;
  echo.Start();
  for (bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "handler refuses" : "trusted keys only");
    TTunnel t(sshd, echo.Port());
    TKvSSHMemoryKeyStorage trusted;  // holds none of the server's keys
    if (withHandler) {
      t.f.OnKeyValidate = [&](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) {
        Validate = false;
        t.Log.Add("key refused");
      };
    } else {
      t.f.OnKeyValidate = nullptr;
      t.f.SetTrustedKeys(&trusted);
    }
    t.f.Open();
    ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("close"); }, 60s)) << t.Log.Text();
    EXPECT_TRUE(t.Log.Has("error 109")) << t.Log.Text();
    EXPECT_FALSE(t.Log.Has("auth-start"));
    EXPECT_FALSE(t.Log.Has("open"));
    t.f.SetTrustedKeys(nullptr);
  }
}

TEST_F(SSHForwardingPeer, ALocalPortInUseGives24578AndNoOpenWhileTheSessionStaysUp) {
  TKvSocket busy;
  busy.SetListenAddress("127.0.0.1");
  ASSERT_EQ(busy.Bind(), 0);
  ASSERT_EQ(busy.Listen(), 0);
  TTunnel t(sshd, 9);
  t.f.SetForwardedPort(busy.BoundPort());
  t.f.Open();
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("error 24578") || t.Log.Has("close"); })) << t.Log.Text();
  PumpFor(t.ui, 300ms);
  EXPECT_TRUE(t.Log.Has("auth-ok")) << t.Log.Text();
  EXPECT_FALSE(t.Log.Has("tunnel-open"));
  EXPECT_FALSE(t.Log.Has("open"));
  EXPECT_TRUE(t.f.Active());
  t.f.Close();
  EXPECT_EQ(t.Log.Lines().back(), "close");
}

TEST_F(SSHForwardingPeer, AClosedServerPortGives24577ThenClose) {
  TTunnel t(sshd, 9);
  t.f.SetPort(KvFreePort());
  t.f.Open();
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("close"); }));
  EXPECT_EQ(t.Log.Lines(), (std::vector<std::string>{"error 24577", "close"}));
}

// ---- Paths the station leaves off ----

// One byte through the tunnel and back: true when it came back.
bool PingThrough(int Port, TKvSocket* Client = nullptr) {
  TKvSocket own;
  TKvSocket& c = Client ? *Client : own;
  if (ConnectLocal(c, Port) != 0) return false;
  uint8_t b = 0x42, back = 0;
  size_t n = 0;
  return c.SendAll(&b, 1, 5000) == 0 && c.ReceiveAll(&back, 1, n, 5000) == 0 && back == b;
}

// The handler runs first, on the user-interface thread, with the worker's
// own client and socket before the socket connects; what it sets on the
// client (the settings are already copied in) is what the server sees.
TEST_F(SSHForwardingPeer, OnBeforeConnectingRunsFirstAndItsClientSettingsReachTheServer) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  const std::thread::id ui = std::this_thread::get_id();
  TKvSSHClient* seenClient = nullptr;
  TKvSocket* seenSocket = nullptr;
  t.f.OnBeforeConnecting = [&](TKvSSHCustomForwarding* S, TKvSSHClient* C, TKvSocket* K) {
    EXPECT_EQ(S, &t.f);
    EXPECT_EQ(std::this_thread::get_id(), ui);
    EXPECT_TRUE(S->Active());
    ASSERT_TRUE(C && K);
    EXPECT_FALSE(K->Connected());
    EXPECT_EQ(C->UserName(), sshd.Account().User);
    seenClient = C;
    seenSocket = K;
    const int only = FindCipherIndex("aes192-ctr");
    for (int i = 0; i < SSH_CIPHER_COUNT; ++i) C->SetEncryptionAlgorithms(i, i == only);
    C->SetSoftwareName("KvBeforeConnecting_2.5");
    t.Log.Add("before-connecting");
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  EXPECT_EQ(t.Log.Lines().front(), "before-connecting") << t.Log.Text();
  EXPECT_EQ(t.Log.Count("before-connecting"), 1u);
  std::shared_ptr<TKvSSHForwardingSession> w = t.f.Worker();
  ASSERT_TRUE(w);
  EXPECT_EQ(seenClient, w->Client());
  EXPECT_EQ(seenSocket, w->Socket());
  const std::vector<TKvKexChoice> choices = sshd.KexChoices();
  ASSERT_FALSE(choices.empty()) << sshd.LogText();
  EXPECT_EQ(choices[0].CipherCS, "aes192-ctr");
  EXPECT_EQ(choices[0].CipherSC, "aes192-ctr");
  EXPECT_FALSE(sshd.GrepLog("remote software version KvBeforeConnecting_2\\.5").empty());
  EXPECT_TRUE(t.Run<bool>([&] { return PingThrough(t.LocalPort()); }));
}

// With EstablishShellChannel the server starts the account's shell beside
// the tunnel, which carries data as before; without it no shell starts.
TEST_F(SSHForwardingPeer, EstablishShellChannelStartsAShellBesideTheTunnel) {
  TKvEchoServer echo;
  echo.Start();
  for (bool shell : {false, true}) {
    SCOPED_TRACE(shell ? "with the shell" : "without");
    TTunnel t(sshd, echo.Port());
    t.f.SetEstablishShellChannel(shell);
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    EXPECT_TRUE(t.Run<bool>([&] { return PingThrough(t.LocalPort()); }));
    if (shell) {
      EXPECT_TRUE(sshd.WaitForLog("Starting session: shell .*for " + sshd.Account().User)) << sshd.LogText();
    }
    EXPECT_EQ(sshd.GrepLog("Starting session: shell").size(), shell ? 1u : 0u);
    EXPECT_EQ(sshd.GrepLog("server_request_direct_tcpip: originator").size(), shell ? 2u : 1u);
    t.f.Close();
    EXPECT_EQ(t.Log.Lines().back(), "close");
    EXPECT_FALSE(t.Log.Has("error 705")) << t.Log.Text();
  }
}

// The channel open names the local client's own address and port only with
// ReportRealClientLocationToServer; otherwise no place at all.
TEST_F(SSHForwardingPeer, ReportRealClientLocationToServerNamesTheLocalClient) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "reported" : "not reported");
    TKvEchoServer echo;
    echo.Start();
    TTunnel t(sshd, echo.Port());
    t.f.SetReportRealClientLocationToServer(report);
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    TKvSocket c;
    ASSERT_TRUE(t.Run<bool>([&] { return PingThrough(t.LocalPort(), &c); }));
    const std::string expected = report ? "127.0.0.1 port " + std::to_string(c.LocalPort()) : "0.0.0.0 port 0";
    EXPECT_EQ(sshd.GrepLog("server_request_direct_tcpip: originator " + expected + ", target 127.0.0.1 port " +
                           std::to_string(echo.Port()) + "\\r?$")
                  .size(),
              1u)
        << sshd.LogText();
  }
}

// Changes what passes each way and counts what it sees: bytes of the local
// client reach the server one higher, handed on in two pieces; bytes of the
// server reach the local client XORed with 0x5A; every accept after the
// first is refused. Its hooks run on the listening and connection threads.
class TTwistingIntercept : public TKvSSHForwardingIntercept {
 public:
  void InterceptAccept(TKvSocket*, bool& Reject) override { Reject = Accepted.fetch_add(1) > 0; }
  void InterceptChannelOpen(TKvSSHForwardedConnection*) override { ++Opened; }
  void InterceptSocketData(TKvSSHForwardedConnection* C, const uint8_t* Buffer, int Size) override {
    std::vector<uint8_t> out(Buffer, Buffer + Size);
    for (uint8_t& b : out) ++b;
    const int half = Size / 2;
    PassToChannel(C, out.data(), half);
    PassToChannel(C, out.data() + half, Size - half);
    FromSocket += Size;
  }
  void InterceptChannelData(TKvSSHForwardedConnection* C, const uint8_t* Buffer, int Size) override {
    std::vector<uint8_t> out(Buffer, Buffer + Size);
    for (uint8_t& b : out) b ^= 0x5A;
    PassToSocket(C, out.data(), Size);
    FromChannel += Size;
  }
  void InterceptChannelClose(TKvSSHForwardedConnection*) override { ++ChannelClosed; }
  void InterceptConnectionChange(TKvSSHForwardedConnection*) override { ++Changes; }
  std::atomic<int> Accepted{0}, Opened{0}, ChannelClosed{0}, Changes{0};
  std::atomic<int64_t> FromSocket{0}, FromChannel{0};
};

TEST_F(SSHForwardingPeer, ACustomInterceptChangesDataBothWaysAndRefusesAccepts) {
  TKvEchoServer echo;
  echo.Start();
  TTwistingIntercept twist;
  TTunnel t(sshd, echo.Port());
  t.f.SetIntercept(&twist);
  ASSERT_TRUE(t.Open()) << t.Log.Text();

  const size_t size = 1u << 20;
  std::vector<uint8_t> sent(size), expected(size);
  KvFillPattern(0, sent.data(), size);
  for (size_t i = 0; i < size; ++i) expected[i] = uint8_t(sent[i] + 1) ^ 0x5A;
  const auto got = t.Run<std::pair<std::string, uint64_t>>([&] {
    TKvSocket c;
    if (ConnectLocal(c, t.LocalPort()) != 0) return std::make_pair(std::string("connect failed"), uint64_t(0));
    std::thread writer([&] {
      c.SendAll(sent.data(), sent.size(), 60000);
      c.ShutdownSend();
    });
    auto r = ReceiveAllHashed(c);
    writer.join();
    return r;
  });
  EXPECT_EQ(got.second, size);
  EXPECT_EQ(got.first, KvSha256Hex(expected.data(), expected.size()));
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.ClosedCounts().size() == 1; }));
  const auto counts = t.ClosedCounts()[0];
  EXPECT_EQ(counts.FromSocket, int64_t(size));
  EXPECT_EQ(counts.ToChannel, int64_t(size));
  EXPECT_EQ(counts.FromChannel, int64_t(size));
  EXPECT_EQ(counts.ToSocket, int64_t(size));
  EXPECT_EQ(twist.FromSocket.load(), int64_t(size));
  EXPECT_EQ(twist.FromChannel.load(), int64_t(size));
  EXPECT_EQ(twist.Opened.load(), 1);
  EXPECT_EQ(twist.ChannelClosed.load(), 1);
  EXPECT_GT(twist.Changes.load(), 0);

  // Refused at accept: the local client is let go at once and never
  // becomes a connection.
  EXPECT_FALSE(t.Run<bool>([&] { return PingThrough(t.LocalPort()); }));
  EXPECT_EQ(twist.Accepted.load(), 2);
  EXPECT_EQ(t.Opened.load(), 1);
  EXPECT_EQ(echo.ConnectionCount(), 1u);
  t.f.Close();
}

// Listens on a loopback port and logs each connection made to it.
class TKnockTarget {
 public:
  TKnockTarget(TEventLog& Log, std::string Name) {
    FSocket.SetListenAddress("127.0.0.1");
    if (FSocket.Bind() != 0 || FSocket.Listen() != 0) ADD_FAILURE() << "cannot listen for " << Name;
    FThread = std::thread([this, &Log, Name] {
      for (;;) {
        std::unique_ptr<TKvSocket> c;
        const int r = FSocket.Accept(60000, c, &FStop);
        if (r == ECANCELED || (r != 0 && !TKvSocket::IsTransientAcceptError(r) && r != ETIMEDOUT)) return;
        if (r == 0) Log.Add(Name);
      }
    });
  }
  ~TKnockTarget() {
    FStop.Set();
    FThread.join();
  }
  int Port() const { return FSocket.BoundPort(); }

 private:
  TKvSocket FSocket;
  TKvEvent FStop;
  std::thread FThread;
};

// The session knocks on the server's address in the sequence's order before
// it connects, then opens; the after-disconnect sequence runs once it
// closes, and only then.
TEST_F(SSHForwardingPeer, ThePortKnockSequenceRunsInOrderBeforeTheConnectAndAfterTheClose) {
  TKvEchoServer echo;
  echo.Start();
  TTunnel t(sshd, echo.Port());
  TKnockTarget first(t.Log, "knock 1"), second(t.Log, "knock 2"), third(t.Log, "knock 3"), after(t.Log, "knock after");
  TKvPortKnock knock;
  knock.SetKnockTimeout(2000);
  for (const TKnockTarget* k : {&first, &second, &third}) knock.AddKnock(k->Port(), TKvKnockProtocol::kpTCP, 100);
  TKvPortKnockStep close;
  close.Port = after.Port();
  knock.AfterDisconnectKnocks().push_back(close);
  t.f.SetPortKnock(&knock);
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  std::vector<std::string> lines = t.Log.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"knock 1", "knock 2", "knock 3", "key ok"}))
      << t.Log.Text();
  EXPECT_TRUE(t.f.Knocked());
  EXPECT_TRUE(t.Run<bool>([&] { return PingThrough(t.LocalPort()); }));
  EXPECT_FALSE(t.Log.Has("knock after"));
  t.f.Close();
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("knock after"); }, 10s)) << t.Log.Text();
  EXPECT_EQ(t.Log.Count("knock 1") + t.Log.Count("knock 2") + t.Log.Count("knock 3"), 3u);
}

// ---- Hostile and busy conditions ----

// Takes and lets go of a lock within a bound: false when it stayed held
// (by a thread that waits for the handler this runs in).
template <class TLock>
bool TakeWithin(TLock& Lock, std::chrono::milliseconds Limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    if constexpr (std::is_same_v<TLock, TKvServedLock>) {
      if (Lock.TryLock()) {
        Lock.Unlock();
        return true;
      }
    } else if (Lock.try_lock()) {
      Lock.unlock();
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Wraps every handler that runs on the user-interface thread: first the
// worker's locks are checked free (no thread holds one while it waits for
// a handler), then the settings that reach the running client are read.
class TEveryHandlerReadsSettings {
 public:
  explicit TEveryHandlerReadsSettings(TKvSSHLocalPortForwarding& F) : FF(F) {
    Wrap(F.OnOpen);
    Wrap(F.OnClose);
    Wrap(F.OnError);
    Wrap(F.OnKeyValidate);
    Wrap(F.OnAuthenticationStart);
    Wrap(F.OnAuthenticationKeyboard);
    Wrap(F.OnAuthenticationSuccess);
    Wrap(F.OnAuthenticationFailed);
    Wrap(F.OnCiphersNegotiated);
    Wrap(F.OnKexInitReceived);
    Wrap(F.OnDebugData);
    Wrap(F.OnBanner);
    Wrap(F.OnTunnelOpen);
    Wrap(F.OnTunnelClose);
    Wrap(F.OnConnectionOpen);
    Wrap(F.OnConnectionChange);
    Wrap(F.OnConnectionClose);
    Wrap(F.OnConnectionError);
  }
  std::atomic<int> Checks{0};
  std::atomic<int> HeldLocks{0};

 private:
  void Check() {
    ++Checks;
    if (std::shared_ptr<TKvSSHForwardingSession> w = FF.Worker(); w && HeldLocks == 0)
      if (!TakeWithin(w->ClientLock()) || !TakeWithin(w->TunnelStateLock()) || !TakeWithin(w->ConnectionListLock()))
        ++HeldLocks;
    FSum += FF.DefaultWindowSize() + FF.MinWindowSize() + FF.MaxSSHPacketSize() + int(FF.CertAuthMode());
  }
  template <class... TArgs>
  void Wrap(std::function<void(TArgs...)>& Handler) {
    Handler = [this, old = Handler](TArgs... Args) {
      Check();
      if (old) old(std::forward<TArgs>(Args)...);
    };
  }
  TKvSSHLocalPortForwarding& FF;
  int64_t FSum = 0;
};

// A local client that streams into an echo through the tunnel until the
// tunnel closes its socket.
class TStreamingClient {
 public:
  explicit TStreamingClient(int Port) {
    FThread = std::thread([this, Port] {
      if (ConnectLocal(FSocket, Port) != 0) {
        Ended = true;
        return;
      }
      std::thread writer([this] {
        std::vector<uint8_t> buf(16384);
        for (uint64_t at = 0; !Ended;) {
          KvFillPattern(at, buf.data(), buf.size());
          if (FSocket.SendAll(buf.data(), buf.size(), 10000) != 0) break;
          at += buf.size();
        }
      });
      std::vector<uint8_t> buf(65536);
      for (;;) {
        if (!(FSocket.Wait(kvwRead, 30000) & (kvwRead | kvwError))) break;
        size_t n = 0;
        int r = FSocket.Receive(buf.data(), buf.size(), n);
        if (r == EAGAIN) continue;
        if (r != 0 || n == 0) break;
        Received += n;
      }
      Ended = true;
      // The writer ends on its own: the tunnel closed the socket, or Ended.
      writer.join();
      FSocket.Close(true);
    });
  }
  ~TStreamingClient() { FThread.join(); }
  std::atomic<uint64_t> Received{0};
  std::atomic<bool> Ended{false};

 private:
  TKvSocket FSocket;
  std::thread FThread;
};

// Tunnels are closed, removed and the component closed while every one of
// their connections moves data, and every handler reads the settings that
// reach the client: nothing waits for ever, and each connection is
// reported closed exactly once.
TEST_F(SSHForwardingPeer, TunnelsClosedAndRemovedWhileTheirConnectionsMoveData) {
  TKvEchoServer echo;
  echo.Start();
  constexpr int kClients = 5;
  auto within = [&](const char* What, const std::function<void()>& Fn) {
    const auto start = std::chrono::steady_clock::now();
    Fn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << What;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "then Close" : "then the last tunnel removed");
    TTunnel t(sshd, echo.Port());
    for (int i = 1; i < 3; ++i) {
      TKvSSHForwardingTunnel* n = t.f.AddTunnel();
      n->DestHost = "127.0.0.1";
      n->DestPort = echo.Port();
    }
    std::mutex m;
    std::set<TKvSSHForwardedConnection*> live;
    int opened = 0, closed = 0;
    t.f.OnConnectionOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
      std::lock_guard<std::mutex> L(m);
      ++opened;
      live.insert(C);
    };
    t.f.OnConnectionClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
      std::lock_guard<std::mutex> L(m);
      ++closed;
      live.erase(C);
    };
    auto dump = [&] {
      std::lock_guard<std::mutex> L(m);
      std::string d = "still open:";
      for (auto* c : live)
        d += " port " + std::to_string(c->BoundPort) + " socket " + std::to_string(c->SocketState()) + " channel " +
             std::to_string(c->ChannelState()) + ";";
      return d;
    };
    TEveryHandlerReadsSettings watch(t.f);
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    std::vector<std::unique_ptr<TStreamingClient>> clients[3];
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < kClients; ++k)
        clients[i].push_back(std::make_unique<TStreamingClient>(t.f.Tunnels(i)->BoundPort()));
    auto moving = [&](int i) {
      for (auto& c : clients[i])
        if (c->Received.load() < 64 * 1024) return false;
      return true;
    };
    auto ended = [&](int i) {
      for (auto& c : clients[i])
        if (!c->Ended.load()) return false;
      return true;
    };
    ASSERT_TRUE(PumpUntil(t.ui, [&] { return moving(0) && moving(1) && moving(2); }, 120s));
    within("a tunnel's Close", [&] { t.f.Tunnels(2)->Close(); });
    // Its own connections, not those of another tunnel with the same
    // settings (every tunnel here listens on a port the system chose).
    EXPECT_TRUE(PumpUntil(t.ui, [&] { return ended(2); }, 60s)) << dump();
    EXPECT_FALSE(ended(0) || ended(1));
    within("RemoveTunnel", [&] { t.f.RemoveTunnel(1); });
    EXPECT_TRUE(PumpUntil(t.ui, [&] { return ended(1); }, 60s)) << dump();
    EXPECT_FALSE(ended(0));
    EXPECT_TRUE(t.f.Active());
    if (round == 0) {
      within("Close", [&] { t.f.Close(); });
    } else {
      // The last active tunnel goes: the session ends by itself.
      within("RemoveTunnel of the last tunnel", [&] { t.f.RemoveTunnel(0); });
      EXPECT_TRUE(PumpUntil(t.ui, [&] { return !t.f.Active() && t.Log.Lines().back() == "close"; }, 60s));
    }
    EXPECT_TRUE(PumpUntil(t.ui, [&] { return ended(0); }, 60s));
    EXPECT_EQ(t.Log.Lines().back(), "close");
    for (auto& list : clients) list.clear();
    const std::string still = dump();
    {
      std::lock_guard<std::mutex> L(m);
      EXPECT_EQ(opened, 3 * kClients);
      EXPECT_EQ(closed, opened) << still;
    }
    EXPECT_GT(watch.Checks.load(), 30);
    EXPECT_EQ(watch.HeldLocks.load(), 0) << "a handler ran while the worker held one of its locks";
  }
}

// The inactivity limit counts from the last byte on the server socket, the
// keep-alives the worker sends included: with keep-alives more frequent
// than the limit, or data flowing, the session stays up; idle without
// keep-alives it ends in time. (The last activity moves forward on other
// threads and with each keep-alive, after the loop has read the time.)
TEST_F(SSHForwardingPeer, InactivityWithKeepAlivesAndWithTraffic) {
  TKvEchoServer echo;
  echo.Start();
  struct TCase {
    const char* Name;
    int KeepAlive;
    bool Traffic, StaysUp;
  };
  const TCase cases[] = {
      {"keep-alives every 50 ms", 50, false, true},
      {"data flowing, no keep-alives", 0, true, true},
      {"idle, no keep-alives", 0, false, false},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTunnel t(sshd, echo.Port());
    t.f.SetInactivityPeriod(1500);
    t.f.SetGlobalKeepAlivePeriod(tc.KeepAlive);
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    std::unique_ptr<TStreamingClient> client;
    if (tc.Traffic) client = std::make_unique<TStreamingClient>(t.LocalPort());
    const auto start = std::chrono::steady_clock::now();
    const bool closed = PumpUntil(t.ui, [&] { return t.Log.Has("close"); }, 4s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (tc.StaysUp) {
      EXPECT_FALSE(closed) << "closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
      EXPECT_TRUE(t.f.Active());
      if (client) {
        EXPECT_GT(client->Received.load(), 0u);
      }
    } else {
      EXPECT_TRUE(closed);
      EXPECT_GE(took, 1000ms);
      EXPECT_FALSE(t.Log.Has("error 110")) << t.Log.Text();
    }
    t.f.Close();
    if (client) PumpUntil(t.ui, [&] { return client->Ended.load(); }, 30s);
  }
}

// A server that ignores the window it was given while the local client
// reads nothing: the session ends with error 6, and what waited for the
// local client never passed the queue limit and one window.
TEST(SSHForwardingHostile, AServerIgnoringTheWindowEndsTheSessionAndMemoryStaysBounded) {
  TWatchdog dog(300s);
  TKvAsyncsshPeer as;
  as.SetFloodDirectTcpip(64ull << 20);
  as.Start();
  TTunnel t(as, 9, as.User(), as.Password());
  t.f.SetMaxCacheSize(256 * 1024);
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  TKvSocket c;
  c.SocketSettings().ReceiveBufferSize = 16384;
  ASSERT_TRUE(t.Run<bool>([&] { return ConnectLocal(c, t.LocalPort()) == 0; }));
  EXPECT_TRUE(PumpUntil(t.ui, [&] { return t.Log.Has("close"); }, 120s)) << t.Log.Text();
  EXPECT_TRUE(t.Log.Has("error 6")) << t.Log.Text();
  EXPECT_LE(t.MaxSocketQueue.load(), size_t(256 * 1024) + 2048000 + 64 * 1024);
  t.f.Close();
}

}  // namespace
