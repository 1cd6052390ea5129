#include "platform/net/KvSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 with a connected pair made through it.
struct Pair {
  TKvSocket Listener;
  TKvSocket Client;
  std::unique_ptr<TKvSocket> Server;

  Pair() {
    Listener.SetListenAddress("127.0.0.1");
    EXPECT_EQ(Listener.Listen(), 0);
    Client.SetAddress("127.0.0.1");
    Client.SetPort(Listener.BoundPort());
    EXPECT_EQ(Client.Connect(2000), 0);
    EXPECT_EQ(Listener.Accept(2000, Server), 0);
    EXPECT_TRUE(Server);
  }
};

int NoDelayOf(int Fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

// A port with nobody listening: bind one, note it, close it.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback address that drops connection attempts: a listener whose accept
// queue is full (nobody accepts) silently drops every further SYN, which is
// what a black-holed address looks like to the connecting side.
struct BlackHole {
  int Listener = -1;
  std::vector<int> Fillers;
  int Port = 0;

  BlackHole() {
    Listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(Listener, 0);
    socklen_t len = sizeof a;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    // Fill the queue: connect until an attempt is no longer answered.
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      Fillers.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) break;
    }
  }
  ~BlackHole() {
    for (int fd : Fillers) close(fd);
    close(Listener);
  }
};

}  // namespace

TEST(Socket, ConnectToAClosedPortIsRefusedAtOnce) {
  TKvSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(ClosedPort());
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(s.Connect(5000), ECONNREFUSED);
  EXPECT_LT(KvMonotonicMs() - start, 1000u);
  EXPECT_EQ(s.LastError(), ECONNREFUSED);
  EXPECT_EQ(s.State(), TKvSocketState::ssNotConnected);
}

TEST(Socket, ConnectToABlackHoleEndsAtTheTimeout) {
  BlackHole hole;
  TKvSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(hole.Port);
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(s.Connect(300), ETIMEDOUT);
  uint64_t took = KvMonotonicMs() - start;
  EXPECT_GE(took, 290u);
  EXPECT_LT(took, 1500u);
  EXPECT_FALSE(s.Connected());

  // An abort event ends a connect without a time-out of its own.
  TKvEvent abort;
  std::thread t([&] {
    KvSleep(100);
    abort.Set();
  });
  start = KvMonotonicMs();
  EXPECT_EQ(s.Connect(0, &abort), ECANCELED);
  EXPECT_LT(KvMonotonicMs() - start, 1500u);
  t.join();
}

TEST(Socket, ListenAcceptAndPeerAddresses) {
  Pair p;
  ASSERT_TRUE(p.Server);
  EXPECT_GT(p.Listener.BoundPort(), 0);
  EXPECT_EQ(p.Listener.State(), TKvSocketState::ssListening);
  EXPECT_TRUE(p.Client.Connected());
  EXPECT_TRUE(p.Server->Connected());
  // An accepted socket names its peer.
  EXPECT_EQ(p.Server->Address(), "127.0.0.1");
  EXPECT_EQ(p.Server->Port(), p.Client.LocalPort());
  EXPECT_EQ(p.Client.RemotePort(), p.Listener.BoundPort());
  // Nagle is off on both ends.
  EXPECT_EQ(NoDelayOf(p.Client.Handle()), 1);
  EXPECT_EQ(NoDelayOf(p.Server->Handle()), 1);

  ByteArray hello = BytesOf("hello");
  EXPECT_EQ(p.Client.SendAll(hello, 1000), 0);
  ByteArray got(5);
  size_t n = 0;
  EXPECT_EQ(p.Server->ReceiveAll(got.data(), got.size(), n, 1000), 0);
  EXPECT_EQ(got, hello);
}

TEST(Socket, AcceptWaitsBoundedAndWakesOnTheEvent) {
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  std::unique_ptr<TKvSocket> c;
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(l.Accept(150, c), ETIMEDOUT);
  EXPECT_GE(KvMonotonicMs() - start, 140u);
  EXPECT_FALSE(c);
  EXPECT_TRUE(TKvSocket::IsTransientAcceptError(ETIMEDOUT));

  TKvEvent stop;
  std::thread t([&] {
    KvSleep(50);
    stop.Set();
  });
  start = KvMonotonicMs();
  EXPECT_EQ(l.Accept(10000, c, &stop), ECANCELED);
  EXPECT_LT(KvMonotonicMs() - start, 2000u);
  t.join();
}

TEST(Socket, ListenOnABusyPortFails) {
  TKvSocket a, b;
  a.SetListenAddress("127.0.0.1");
  ASSERT_EQ(a.Listen(), 0);
  b.SetListenAddress("127.0.0.1");
  b.SetListenPort(a.BoundPort());
  EXPECT_EQ(b.Bind(), EADDRINUSE);
}

TEST(Socket, IPv6Loopback) {
  TKvSocket l;
  l.SetUseIPv6(true);
  l.SetListenAddress("::1");
  if (l.Listen() != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(l.UsingIPv6());
  TKvSocket c;
  c.SetUseIPv6(true);
  c.SetAddress("::1");
  c.SetPort(l.BoundPort());
  ASSERT_EQ(c.Connect(2000), 0);
  std::unique_ptr<TKvSocket> s;
  ASSERT_EQ(l.Accept(2000, s), 0);
  EXPECT_EQ(s->Address(), "::1");
}

TEST(Socket, SendAfterThePeerClosedIsAnErrorNotSigpipe) {
  // The default action of SIGPIPE ends the process: this test would die.
  signal(SIGPIPE, SIG_DFL);
  Pair p;
  p.Server->Close(true);
  ByteArray data(65536, 'x');
  int r = 0;
  for (int i = 0; i < 100 && r == 0; ++i) {  // the first sends may still be buffered
    size_t sent = 0;
    r = p.Client.Send(data.data(), data.size(), sent);
    if (r == 0) KvSleep(5);
  }
  EXPECT_TRUE(r == EPIPE || r == ECONNRESET) << KvSocketErrorText(r);
  EXPECT_FALSE(p.Client.Connected());
  EXPECT_NE(p.Client.SendAll(data, 1000), 0);
}

TEST(Socket, WaitCoversTheSocketAndTheEvent) {
  Pair p;
  TKvEvent wake(false);
  // Nothing to read: the time-out ends the wait.
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(p.Server->Wait(kvwRead, 100, &wake), 0u);
  EXPECT_GE(KvMonotonicMs() - start, 95u);
  // The event ends it at once and is taken.
  wake.Set();
  EXPECT_EQ(p.Server->Wait(kvwRead, 5000, &wake), unsigned(kvwEvent));
  EXPECT_FALSE(wake.IsSet());
  // Data arriving from another thread ends it too.
  std::thread t([&] {
    KvSleep(50);
    p.Client.SendAll(BytesOf("x"), 1000);
  });
  start = KvMonotonicMs();
  EXPECT_EQ(p.Server->Wait(kvwRead, 5000, &wake), unsigned(kvwRead));
  EXPECT_LT(KvMonotonicMs() - start, 2000u);
  t.join();
  EXPECT_TRUE(p.Server->CanReceive(0));
  EXPECT_TRUE(p.Server->CanSend(0));
}

TEST(Socket, PeerHalfCloseKeepsTheOtherDirection) {
  Pair p;
  ASSERT_EQ(p.Client.ShutdownSend(), 0);
  uint8_t buf[16];
  size_t n = 99;
  ASSERT_TRUE(p.Server->CanReceive(1000));
  EXPECT_EQ(p.Server->Receive(buf, sizeof buf, n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(p.Server->PeerClosed());
  EXPECT_TRUE(p.Server->Connected());
  // The answer still reaches the side that has finished sending.
  EXPECT_EQ(p.Server->SendAll(BytesOf("answer"), 1000), 0);
  ByteArray got(6);
  EXPECT_EQ(p.Client.ReceiveAll(got.data(), got.size(), n, 1000), 0);
  EXPECT_EQ(StringOf(got), "answer");
}

// A close with unread input must not reset the connection: everything sent
// before it still reaches the peer, followed by a clean end of stream.
TEST(Socket, CloseWithUnreadInputDoesNotResetTheConnection) {
  Pair p;
  ASSERT_EQ(p.Client.SendAll(ByteArray(1000, 'u'), 1000), 0);  // the server never reads it
  ASSERT_TRUE(p.Server->CanReceive(1000));
  ByteArray chunk(65536, 'd');
  size_t queued = 0;
  for (;;) {  // fill the buffers as far as they go without blocking
    size_t sent = 0;
    if (p.Server->Send(chunk.data(), chunk.size(), sent) != 0) break;
    queued += sent;
  }
  ASSERT_GT(queued, 0u);
  p.Server->Close(true);

  size_t total = 0;
  ByteArray buf(65536);
  int r = 0;
  for (;;) {
    ASSERT_TRUE(p.Client.CanReceive(5000));
    size_t n = 0;
    r = p.Client.Receive(buf.data(), buf.size(), n);
    if (r != 0 || n == 0) break;
    total += n;
  }
  EXPECT_EQ(r, 0) << KvSocketErrorText(r);
  EXPECT_EQ(total, queued);
  EXPECT_TRUE(p.Client.PeerClosed());
}

TEST(Socket, GracefulCloseWaitsForThePeerButBounded) {
  Pair p;
  p.Server->SocketSettings().GracefulCloseTimeoutMs = 200;
  uint64_t start = KvMonotonicMs();
  p.Server->Close(false);  // the client never closes its side
  uint64_t took = KvMonotonicMs() - start;
  EXPECT_GE(took, 190u);
  EXPECT_LT(took, 1500u);
  EXPECT_EQ(p.Server->State(), TKvSocketState::ssNotConnected);
  // The client sees the end of stream.
  ASSERT_TRUE(p.Client.CanReceive(1000));
  uint8_t b;
  size_t n = 1;
  EXPECT_EQ(p.Client.Receive(&b, 1, n), 0);
  EXPECT_EQ(n, 0u);
}

TEST(Socket, SendAllToAPeerThatDoesNotReadGivesUp) {
  Pair p;
  ByteArray big(64 << 20, 'b');
  // Stalled: nothing moves for the stall time.
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(p.Client.SendAll(big, 200), ETIMEDOUT);
  EXPECT_LT(KvMonotonicMs() - start, 5000u);
  // No stall limit: the abort (a stop request) ends it.
  TKvEvent stop;
  std::thread t([&] {
    KvSleep(100);
    stop.Set();
  });
  start = KvMonotonicMs();
  EXPECT_EQ(p.Client.SendAll(big, KvInfinite, &stop), ECANCELED);
  EXPECT_LT(KvMonotonicMs() - start, 2000u);
  t.join();
}

TEST(Socket, SpeedLimitsPaceBothDirections) {
  Pair p;
  p.Client.SetOutgoingSpeedLimit(200000);
  ByteArray data(100000, 's');
  std::thread reader([&] {
    ByteArray got(data.size());
    size_t n = 0;
    EXPECT_EQ(p.Server->ReceiveAll(got.data(), got.size(), n, 10000), 0);
    EXPECT_EQ(n, data.size());
  });
  uint64_t start = KvMonotonicMs();
  EXPECT_EQ(p.Client.SendAll(data, 5000), 0);
  uint64_t took = KvMonotonicMs() - start;
  reader.join();
  // 100 kB at 200 kB/s with a 20 kB burst: about 0.4 s.
  EXPECT_GE(took, 350u);
  EXPECT_LT(took, 3000u);

  p.Server->SetIncomingSpeedLimit(200000);
  EXPECT_EQ(p.Client.SendAll(data, 5000), 0);
  ByteArray got(data.size());
  size_t n = 0;
  start = KvMonotonicMs();
  EXPECT_EQ(p.Server->ReceiveAll(got.data(), got.size(), n, 10000), 0);
  took = KvMonotonicMs() - start;
  EXPECT_GE(took, 350u);
  EXPECT_LT(took, 3000u);
}

// Out of descriptors: accept fails, but the waiting connection is taken and
// dropped, so the next wait does not return at once, and listening goes on.
TEST(Socket, AcceptOutOfDescriptorsKeepsListening) {
  TKvSocket l;
  l.SetListenAddress("127.0.0.1");
  ASSERT_EQ(l.Listen(), 0);
  TKvSocket first;
  first.SetAddress("127.0.0.1");
  first.SetPort(l.BoundPort());
  ASSERT_EQ(first.Connect(2000), 0);

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int highest = dup(0);  // the lowest free descriptor; nothing above it may open
  close(highest);
  rlimit low = old;
  low.rlim_cur = rlim_t(highest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<TKvSocket> c;
  int r = l.Accept(1000, c);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(r, EMFILE);
  EXPECT_TRUE(TKvSocket::IsTransientAcceptError(r));
  EXPECT_EQ(l.Accept(100, c), ETIMEDOUT);  // nothing left pending: no busy loop

  TKvSocket second;
  second.SetAddress("127.0.0.1");
  second.SetPort(l.BoundPort());
  ASSERT_EQ(second.Connect(2000), 0);
  EXPECT_EQ(l.Accept(1000, c), 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Port(), second.LocalPort());
}

TEST(Socket, MisuseGivesCodesNotCrashes) {
  TKvSocket s;
  size_t n = 0;
  uint8_t b = 0;
  EXPECT_EQ(s.Send(&b, 1, n), ENOTCONN);
  EXPECT_EQ(s.Receive(&b, 1, n), ENOTCONN);
  EXPECT_EQ(s.Wait(kvwRead, 1000), unsigned(kvwError));  // at once
  std::unique_ptr<TKvSocket> c;
  EXPECT_EQ(s.Accept(0, c), EINVAL);
  s.SetAddress("127.0.0.1");
  EXPECT_EQ(s.Connect(100), EINVAL);  // no port
  s.SetPort(70000);
  EXPECT_EQ(s.Connect(100), EINVAL);
  s.Close(false);  // closing a closed socket does nothing
  EXPECT_EQ(KvSocketErrorText(KvSocketErrorSocksAuthFailed), "SOCKS authentication failed");
}

// A gathered send and a scattered receive keep the pieces' order, skip
// empty ones, stop at the end of the pieces they were given, and tell the
// peer's end and a closed socket as the single-buffer forms do.
TEST(Socket, GatheredSendAndScatteredReceive) {
  Pair p;
  ByteArray a = BytesOf("first-"), b = BytesOf("second-"), c = BytesOf("third");
  const iovec out[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
  size_t sent = 0;
  ASSERT_EQ(p.Client.SendV(out, 4, sent), 0);
  EXPECT_EQ(sent, a.size() + b.size() + c.size());

  // Pieces smaller than the message: each filled in turn, the rest stays.
  ByteArray x(4), y(0), z(9), rest(64);
  const iovec in[] = {{x.data(), x.size()}, {y.data(), y.size()}, {z.data(), z.size()}};
  ASSERT_TRUE(p.Server->CanReceive(1000));
  size_t got = 0;
  ASSERT_EQ(p.Server->ReceiveV(in, 3, got), 0);
  EXPECT_EQ(got, 13u);
  EXPECT_EQ(StringOf(x) + StringOf(z), "first-second-");
  ASSERT_EQ(p.Server->Receive(rest.data(), rest.size(), got), 0);
  EXPECT_EQ(StringOf(ByteArray(rest.begin(), rest.begin() + ptrdiff_t(got))), "third");
  EXPECT_EQ(p.Server->ReceiveV(in, 3, got), EAGAIN);

  // Nothing to send is no call; the peer's end reads as 0 bytes.
  EXPECT_EQ(p.Client.SendV(out + 1, 1, sent), 0);
  EXPECT_EQ(sent, 0u);
  ASSERT_EQ(p.Client.ShutdownSend(), 0);
  ASSERT_TRUE(p.Server->CanReceive(1000));
  ASSERT_EQ(p.Server->ReceiveV(in, 3, got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(p.Server->PeerClosed());
  p.Server->Close(true);
  EXPECT_NE(p.Server->SendV(out, 4, sent), 0);
  EXPECT_NE(p.Server->ReceiveV(in, 3, got), 0);
}

// The rate limit holds for the gathered form: a send takes no more than
// the limit's burst (a tenth of a second), cut inside a piece.
TEST(Socket, GatheredSendKeepsTheOutgoingLimit) {
  Pair p;
  p.Client.SetOutgoingSpeedLimit(10000);
  ByteArray a(700, 'a'), b(700, 'b');
  const iovec out[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  size_t sent = 0;
  ASSERT_EQ(p.Client.SendV(out, 2, sent), 0);
  ASSERT_EQ(sent, 1000u);
  ByteArray back(sent);
  size_t got = 0;
  ASSERT_EQ(p.Server->ReceiveAll(back.data(), back.size(), got, 2000), 0);
  EXPECT_EQ(ByteArray(back.begin(), back.begin() + 700), a);
  EXPECT_EQ(ByteArray(back.begin() + 700, back.end()), ByteArray(sent - 700, 'b'));
}
