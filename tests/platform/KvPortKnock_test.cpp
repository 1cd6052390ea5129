/*
 * Drives TKvPortKnock against a KnockObserver, which owns loopback TCP listeners and bound UDP
 * sockets and hands their ports to each knock sequence. A background thread records, in arrival
 * order, the index of every socket that was hit, plus any UDP payload. The recorded lists are
 * shared under a mutex, and an event wakes waiters. Each test builds the observer first, runs
 * Knock, then calls WaitFor before it reads Seen or Payloads. Between them the tests check knock
 * order, UDP payloads, time bounds on refused or dropped knocks, the after-disconnect list and
 * cancellation.
 */
#include "platform/net/KvPortKnock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/KvSocket.h"

namespace {

// Listening TCP and UDP sockets on 127.0.0.1 and one thread that notes, in
// the order they arrive, which of them was knocked on.
class KnockObserver {
 public:
  // TCP listeners get system-chosen ports, read back with BoundPort after Listen. UDP sockets bind
  // to port 0 on loopback, and getsockname reads the port assigned. TCP ports are stored first, so
  // an index into Ports equals the index Note records.
  explicit KnockObserver(int TcpCount, int UdpCount = 0) {
    for (int i = 0; i < TcpCount; ++i) {
      auto s = std::make_unique<TKvSocket>();
      s->SetListenAddress("127.0.0.1");
      EXPECT_EQ(s->Listen(), 0);
      Ports.push_back(s->BoundPort());
      FTcp.push_back(std::move(s));
    }
    for (int i = 0; i < UdpCount; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      Ports.push_back(ntohs(a.sin_port));
      FUdp.push_back(fd);
    }
    // Started only after both socket vectors are filled. Run reads them without the mutex, and
    // they never change afterwards.
    FThread = std::thread([this] { Run(); });
  }
  // Setting FStop wakes the poll, since its handle is in the poll set, and Run returns. The join
  // comes before the UDP sockets are closed, so Run never polls a closed descriptor. The TCP
  // listeners close when the unique_ptrs are destroyed.
  ~KnockObserver() {
    FStop.Set();
    FThread.join();
    for (int fd : FUdp) close(fd);
  }
  // Returns a copy taken under the lock, so the caller can compare it while Note keeps appending.
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(FMutex);
    return FSeen;
  }
  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> g(FMutex);
    return FPayloads;
  }
  // Waits (bounded) until Count knocks were seen.
  bool WaitFor(size_t Count, int TimeoutMs) {
    // One deadline bounds the whole wait across several wakes. The count is checked again after
    // each wake because the event may have been set by earlier notes.
    TKvDeadline d(TimeoutMs);
    while (Seen().size() < Count) {
      if (d.Expired()) return false;
      FSeenEvent.WaitFor(d.RemainingMs());
    }
    return true;
  }
  std::vector<int> Ports;  // TCP ports first, then UDP

 private:
  // The poll set is rebuilt on every pass, with the stop event always last. Within a single wake,
  // ready sockets are noted in index order, not arrival order, so the tests space their knocks
  // apart in time.
  void Run() {
    for (;;) {
      std::vector<pollfd> p;
      for (auto& s : FTcp) p.push_back({s->Handle(), POLLIN, 0});
      for (int fd : FUdp) p.push_back({fd, POLLIN, 0});
      p.push_back({FStop.Handle(), POLLIN, 0});
      // A poll failure or a stop ends the thread before any socket in the same wake is handled.
      if (KvPoll(p.data(), unsigned(p.size()), TKvDeadline::Infinite()) < 0 || p.back().revents) return;
      for (size_t i = 0; i < FTcp.size(); ++i) {
        if (!p[i].revents) continue;
        std::unique_ptr<TKvSocket> c;
        // The accepted connection c is dropped at the end of the iteration. A TCP knock is noted
        // with an empty payload.
        if (FTcp[i]->Accept(0, c) == 0) Note(int(i), "");
      }
      for (size_t j = 0; j < FUdp.size(); ++j) {
        if (!p[FTcp.size() + j].revents) continue;
        char buf[512];
        // MSG_DONTWAIT keeps a readiness report that has no datagram from blocking the thread that
        // must also watch FStop. A zero-length datagram (n == 0) is still noted.
        ssize_t n = recv(FUdp[j], buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) Note(int(FTcp.size() + j), std::string(buf, size_t(n)));
      }
    }
  }
  // Appends under the lock, then sets the event outside it, so a woken WaitFor can take the lock
  // at once.
  void Note(int Index, const std::string& Payload) {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FSeen.push_back(Index);
      FPayloads.push_back(Payload);
    }
    FSeenEvent.Set();
  }
  std::vector<std::unique_ptr<TKvSocket>> FTcp;
  std::vector<int> FUdp;
  TKvEvent FStop, FSeenEvent{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<int> FSeen;
  std::vector<std::string> FPayloads;
};

}  // namespace

// Indices 0–2 take the knocks and 3 is the service port. Seen {0,1,2,3} shows that Knock finished
// its sequence, in order, before Connect ran.
TEST(PortKnock, KnocksInOrderBeforeTheRealConnect) {
  KnockObserver obs(4);  // three knock ports and the service port
  TKvPortKnock knock;
  for (int i = 0; i < 3; ++i) knock.AddKnock(obs.Ports[i], TKvKnockProtocol::kpTCP, 30);
  ASSERT_EQ(knock.Knock("127.0.0.1"), 0);
  TKvSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(obs.Ports[3]);
  ASSERT_EQ(s.Connect(2000), 0);
  ASSERT_TRUE(obs.WaitFor(4, 3000));
  EXPECT_EQ(obs.Seen(), (std::vector<int>{0, 1, 2, 3}));
}

// Knocks() is assigned directly, replacing the list, and AddKnock then appends after it. That
// gives UDP index 1, UDP index 2, then TCP index 0. b copies a, so it shares the protocol and
// DelayMs and differs only in port and data.
TEST(PortKnock, UdpKnocksCarryTheirPayload) {
  KnockObserver obs(1, 2);
  TKvPortKnock knock;
  TKvPortKnockStep a;
  a.Port = obs.Ports[1];
  a.Protocol = TKvKnockProtocol::kpUDP;
  a.Data = BytesOf("open-sesame");
  a.DelayMs = 30;
  TKvPortKnockStep b = a;
  b.Port = obs.Ports[2];
  b.Data = BytesOf("second");
  knock.Knocks() = {a, b};
  // Given only a port, the knock lands on the TCP listener at index 0, so the default protocol
  // here is TCP.
  knock.AddKnock(obs.Ports[0]);  // and one TCP knock last
  ASSERT_EQ(knock.Knock("127.0.0.1"), 0);
  ASSERT_TRUE(obs.WaitFor(3, 3000));
  EXPECT_EQ(obs.Seen(), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(obs.Payloads()[0], "open-sesame");
  EXPECT_EQ(obs.Payloads()[1], "second");
}

// A knock port that refuses or never answers is the normal case for a knock
// daemon: the sequence goes on, each unanswered knock bounded.
TEST(PortKnock, UnansweredKnocksAreBounded) {
  KnockObserver obs(1);
  // A listener whose queue is full drops connection attempts, like a filtered port.
  int hole = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in h{};
  h.sin_family = AF_INET;
  h.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(hole, reinterpret_cast<sockaddr*>(&h), sizeof h);
  listen(hole, 0);
  socklen_t len = sizeof h;
  getsockname(hole, reinterpret_cast<sockaddr*>(&h), &len);
  std::vector<std::unique_ptr<TKvSocket>> fillers;
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_unique<TKvSocket>();
    f->SetAddress("127.0.0.1");
    f->SetPort(ntohs(h.sin_port));
    // The result is ignored; the point is only to occupy the listen queue.
    f->Connect(200);
    fillers.push_back(std::move(f));
  }
  // Bound and then closed, the port was free a moment ago and now has no listener, so a knock on
  // it is refused at once.
  TKvSocket closed;
  closed.SetListenAddress("127.0.0.1");
  ASSERT_EQ(closed.Bind(), 0);
  int closedPort = closed.BoundPort();
  closed.Close();

  TKvPortKnock knock;
  knock.SetKnockTimeout(150);
  knock.AddKnock(closedPort);
  knock.AddKnock(ntohs(h.sin_port));
  knock.AddKnock(obs.Ports[0]);
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(knock.Knock("127.0.0.1"), 0);
  uint64_t took = KvMonotonicMs() - start;
  // At least about one timeout (150 ms) shows the dropped knock waited. The upper bound shows no
  // knock waited much longer, and WaitFor shows the sequence still reached the last port.
  EXPECT_GE(took, 140u);  // the dropped knock waited its time
  EXPECT_LT(took, 1500u);
  EXPECT_TRUE(obs.WaitFor(1, 2000));
  close(hole);
}

TEST(PortKnock, AfterDisconnectSequenceAndAbort) {
  KnockObserver obs(2);
  TKvPortKnock knock;
  knock.AddKnock(obs.Ports[0]);
  TKvPortKnockStep close;
  close.Port = obs.Ports[1];
  knock.AfterDisconnectKnocks().push_back(close);
  // With true, only the after-disconnect list is knocked: Seen is {1}, and the port from AddKnock
  // (index 0) is not hit. A step with only Port set reaches the TCP listener at index 1.
  ASSERT_EQ(knock.Knock("127.0.0.1", true), 0);
  ASSERT_TRUE(obs.WaitFor(1, 2000));
  EXPECT_EQ(obs.Seen(), (std::vector<int>{1}));

  // A stop request ends a long sequence at once.
  TKvPortKnock slow;
  // Each knock is given 10000, so the stop event set after 100 ms must cut the sequence short.
  // Knock returns ECANCELED well within 2 s.
  slow.AddKnock(obs.Ports[0], TKvKnockProtocol::kpTCP, 10000);
  slow.AddKnock(obs.Ports[0], TKvKnockProtocol::kpTCP, 10000);
  TKvEvent stop;
  std::thread t([&] {
    KvSleep(100);
    stop.Set();
  });
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(slow.Knock("127.0.0.1", false, &stop), ECANCELED);
  EXPECT_LT(KvMonotonicMs() - start, 2000u);
  t.join();
  // An empty knock list returns 0 without contacting anything.
  EXPECT_EQ(TKvPortKnock().Knock("127.0.0.1"), 0);  // no knocks: nothing to do
}
