// Channels through real servers: "direct-tcpip" to echo, sink and source
// servers through sshd (64 MiB each way, byte-exact, also with re-keys
// mid-stream), many channels in a row and at once, the server's refusals,
// dropbear with its smallest windows, a held receive window, a shell with a
// terminal and environment, and sshd's keep-alives.
#include <gtest/gtest.h>

#include <list>

#include "ssh_client/KvSSHTunnels.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/ChannelPeer.h"

namespace {

// One mebibyte; the transfer sizes below are multiples of it.
constexpr uint64_t kMiB = 1u << 20;

// True once every stream in the list has seen its channel close; an empty list counts as all
// closed.
bool AllClosed(const std::list<TChannelStream>& Streams) {
  for (const auto& s : Streams)
    if (!s.Closed) return false;
  return true;
}

// Each case starts its own sshd and three local servers, then opens one direct-tcpip channel to
// each through a single session. The echo channel sends tc.Bytes and must get the same bytes back,
// the sink channel only sends, and the source channel only receives. Digests compare the whole
// stream, not just its length, so a lost, doubled or reordered block fails the case.
TEST(SshdDirectTcpip, EchoSinkAndSourceByteExact) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Config;
    uint64_t Bytes;
    bool ExpectRekeys;
  };
  const Case cases[] = {
      {"plain", {}, 64 * kMiB, false},
      {"re-key every megabyte", {{"RekeyLimit", "1M"}, {"LogLevel", "DEBUG1"}}, 64 * kMiB, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvSshdPeer sshd;
    // The pairs are set on sshd before Start, so they are part of the configuration it runs with.
    for (const auto& [k, v] : tc.Config) sshd.Set(k, v);
    sshd.Start();
    TKvEchoServer echo;
    TKvSinkServer sink;
    TKvSourceServer source(tc.Bytes);
    echo.Start();
    sink.Start();
    source.Start();

    TPeerClient p;
    ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
    TStreamTunnel toEcho(p.List, echo.Host(), echo.Port());
    TStreamTunnel toSink(p.List, sink.Host(), sink.Port());
    TStreamTunnel toSource(p.List, source.Host(), source.Port());
    TChannelStream e, k, s;
    e.ToSend = tc.Bytes;
    k.ToSend = tc.Bytes;
    s.ToSend = 0;  // only its EOF
    toEcho.Open(e);
    toSink.Open(k);
    toSource.Open(s);
    // Waits up to the given limit for all three channels to close, with the three Feed calls
    // passed as the work done while waiting, so sending goes on as windows open.
    bool done = p.RunUntil([&] { return e.Closed && k.Closed && s.Closed; }, 600000, [&] {
      e.Feed();
      k.Feed();
      s.Feed();
    });
    // On a timeout the message shows how far each stream got and any session errors, which tells a
    // stalled stream from a failed one.
    ASSERT_TRUE(done) << "echo " << e.Sent << "/" << e.Received << " sink " << k.Sent << " source " << s.Received
                      << " errors " << ::testing::PrintToString(p.Errors);
    EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
    EXPECT_EQ(e.Error, 0);
    EXPECT_EQ(e.Received, tc.Bytes);
    EXPECT_EQ(e.ReceivedDigest, KvPatternSha256(tc.Bytes));
    // The echo must return exactly what was sent, so the two digests match as well as the byte
    // count.
    EXPECT_EQ(e.SentDigest, e.ReceivedDigest);
    EXPECT_EQ(s.Received, tc.Bytes);
    EXPECT_EQ(s.ReceivedDigest, source.ExpectedSha256());
    // The sink keeps its own record; waiting until it saw the peer end makes its byte count and
    // digest final before they are read.
    ASSERT_TRUE(sink.WaitUntil([](const auto& r) { return !r.empty() && r[0].PeerEnded; }, 20000));
    auto records = sink.Connections();
    EXPECT_EQ(records[0].BytesIn, tc.Bytes);
    EXPECT_EQ(records[0].Sha256In, KvPatternSha256(tc.Bytes));
    EXPECT_TRUE(p.C.Active()) << "the session outlives its channels";
    EXPECT_TRUE(p.C.Channels().empty());
    // With RekeyLimit 1M and 64 MiB moved each way, more than twenty key exchanges must show in
    // sshd's choices; fewer would mean the transfer did not run across re-keys.
    if (tc.ExpectRekeys) {
      EXPECT_GT(sshd.KexChoices().size(), 20u) << "re-keys happened mid-stream";
    }
  }
}

// MaxSessions is raised to 100 so that forty channels open at once stay within sshd's limit.
TEST(SshdDirectTcpip, ManyChannelsInARowAndAtOnce) {
  TKvSshdPeer sshd;
  sshd.Set("MaxSessions", "100");
  sshd.Start();
  TKvEchoServer echo;
  echo.Start();
  TPeerClient p;
  ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
  TStreamTunnel tunnel(p.List, echo.Host(), echo.Port());

  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    TChannelStream s;
    // Each size is 65536 plus the index, so no two sequential streams have the same length or
    // digest.
    s.ToSend = 64 * 1024 + uint64_t(i);
    tunnel.Open(s);
    ASSERT_TRUE(p.RunUntil([&] { return s.Closed; }, 30000, [&] { s.Feed(); }));
    EXPECT_EQ(s.Received, s.ToSend);
    EXPECT_EQ(s.ReceivedDigest, KvPatternSha256(s.ToSend));
    // Each channel must leave the table once closed, before the next one opens.
    EXPECT_TRUE(p.C.Channels().empty());
  }

  // A std::list never moves its elements, so each stream stays at the address Open was given while
  // the others are added.
  std::list<TChannelStream> streams(40);
  uint64_t size = 512 * 1024;
  for (auto& s : streams) {
    s.ToSend = size;
    tunnel.Open(s);
  }
  // Nothing runs between the opens, so all forty are still listed at this point.
  EXPECT_EQ(p.C.Channels().size(), 40u);
  ASSERT_TRUE(p.RunUntil([&] { return AllClosed(streams); }, 120000, [&] {
    for (auto& s : streams) s.Feed();
  }));
  for (auto& s : streams) {
    EXPECT_EQ(s.Error, 0);
    EXPECT_EQ(s.ReceivedDigest, KvPatternSha256(size));
  }
  EXPECT_TRUE(p.C.Channels().empty());
  EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
  // The echo server must see 90 connections close: the fifty sequential channels plus the forty
  // concurrent ones.
  EXPECT_TRUE(echo.WaitForClosed(90, 20000));
  EXPECT_TRUE(p.C.Active());
}

// PermitOpen allows only the closed port, so the echo port is refused by policy and the closed
// port by a failed connect, and the two refusals carry different reason codes.
TEST(SshdDirectTcpip, RefusalsCarryTheServersReason) {
  TKvEchoServer echo;
  echo.Start();
  int closed = KvClosedPort();
  TKvSshdPeer sshd;
  // Only the closed port may be opened: the echo port is prohibited.
  sshd.Set("PermitOpen", "127.0.0.1:" + std::to_string(closed));
  sshd.Start();
  TPeerClient p;
  ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
  TStreamTunnel prohibited(p.List, "127.0.0.1", echo.Port());
  TStreamTunnel refused(p.List, "127.0.0.1", closed);
  TChannelStream a, b;
  prohibited.Open(a);
  refused.Open(b);
  // No feed is passed: neither channel is expected to open, so both close on the server's refusal
  // alone.
  ASSERT_TRUE(p.RunUntil([&] { return a.Closed && b.Closed; }, 30000));
  EXPECT_EQ(a.Error, SSH_TUNNEL_ADMINISTRATIVELY_PROHIBITED);
  EXPECT_EQ(b.Error, SSH_TUNNEL_CONNECT_FAILED);
  EXPECT_FALSE(a.Opened);
  EXPECT_FALSE(b.Opened);
  EXPECT_TRUE(p.C.Channels().empty());
  EXPECT_TRUE(p.C.Active()) << "a refusal does not end the session";
  EXPECT_EQ(echo.ConnectionCount(), 0u);
}

// dropbear's receive window is set to 1 byte and to 4096 bytes; data must keep moving while the
// client never has more outstanding than the server granted.
TEST(DropbearDirectTcpip, SmallestWindowsKeepTheFlow) {
  struct Case {
    int Window;
    uint64_t Bytes;
  };
  for (const Case tc : {Case{1, 20000}, Case{4096, 4 * kMiB}}) {
    SCOPED_TRACE(tc.Window);
    TKvDropbearPeer dropbear;
    dropbear.SetReceiveWindow(tc.Window);
    dropbear.Start();
    TKvEchoServer echo;
    echo.Start();
    TPeerClient p;
    ASSERT_TRUE(p.Connect(dropbear.Host(), dropbear.Port(), dropbear.Account().User, dropbear.Account().Password));
    TStreamTunnel tunnel(p.List, echo.Host(), echo.Port());
    TChannelStream s;
    s.ToSend = tc.Bytes;
    tunnel.Open(s);
    uint32_t largestWindow = 0;
    ASSERT_TRUE(p.RunUntil([&] { return s.Closed; }, 300000, [&] {
      // The window the client sees plus what it still holds unsent is sampled on each turn, and
      // its largest value is checked below.
      if (s.Channel) largestWindow = std::max(largestWindow, s.Channel->RemoteWindow() + uint32_t(s.Channel->SendCacheLength()));
      s.Feed();
      if (s.Channel) {
        // The send cache stays within the larger of the server's window and 65536 bytes, so a tiny
        // window does not let the cache grow without bound.
        EXPECT_LE(s.Channel->SendCacheLength(), size_t(std::max(tc.Window, 65536)));
      }
    })) << s.Sent << " sent, " << s.Received << " back";
    EXPECT_EQ(s.Received, tc.Bytes);
    EXPECT_EQ(s.ReceivedDigest, KvPatternSha256(tc.Bytes));
    // For the 1-byte window the bound is 65537 bytes; for the 4096-byte window it is 69632.
    EXPECT_LE(largestWindow, uint32_t(tc.Window) + 65536) << "the client kept to the server's window";
    EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
  }
}

// Holding the receive window must stop the server once it has used what it was granted, and
// releasing it must let the rest of the 32 MiB arrive intact.
TEST(SshdDirectTcpip, HeldReceiveWindowBoundsWhatArrives) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSourceServer source(32 * kMiB);
  source.Start();
  TPeerClient p;
  ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
  TStreamTunnel tunnel(p.List, source.Host(), source.Port());
  TChannelStream s;
  tunnel.Open(s);
  // Waiting for the first bytes makes the channel open and s.Channel set before it is held.
  ASSERT_TRUE(p.RunUntil([&] { return s.Received > 0; }, 20000));
  s.Channel->SetReceiveHeld(true);
  uint64_t atHold = s.Received;
  // The window left at the moment of the hold bounds what the server may still send.
  int64_t window = s.Channel->LocalWindow();
  // An always-false predicate makes RunUntil just run the client for the given time.
  p.RunUntil([] { return false; }, 1500);
  uint64_t whileHeld = s.Received - atHold;
  // The server stops at the window it was given (the announced 32768 beyond
  // the client's count).
  EXPECT_LE(int64_t(whileHeld), window + 32768);
  // A second quiet period shows the flow stopped rather than slowed.
  p.RunUntil([] { return false; }, 500);
  EXPECT_EQ(s.Received - atHold, whileHeld) << "nothing more while held";
  s.Channel->SetReceiveHeld(false);
  // After the release the server's data resumes, and the whole source stream must arrive with its
  // expected digest.
  ASSERT_TRUE(p.RunUntil([&] { return s.Closed; }, 120000, [&] { s.Feed(); }));
  EXPECT_EQ(s.ReceivedDigest, source.ExpectedSha256());
}

// The shell tunnel opens by itself after login with a 100x30 terminal and one environment variable
// that AcceptEnv lets through; the command prints both and reflects a window change.
TEST(SshdShellTunnel, TerminalEnvironmentAndExitStatus) {
  TKvSshdPeer sshd;
  sshd.Set("AcceptEnv", "KV_CHANNEL_TEST");
  sshd.Start();
  TPeerClient p;
  TKvTerminalInfo info;
  info.SetTerminalType("xterm");
  info.SetCols(100);
  info.SetRows(30);
  TKvShellSSHTunnel shell;
  shell.SetTunnelList(&p.List);
  shell.SetTerminalInfo(&info);
  shell.Environment() = {"KV_CHANNEL_TEST=hello-42"};
  TChannelStream s;
  s.KeepText = true;
  int error = 0;
  // The stream is attached in the tunnel's open event, since the shell channel is not opened
  // through a TStreamTunnel.
  shell.OnOpen = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { s.Attach(c); };
  shell.OnClose = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { s.ChannelClosed(c); };
  shell.OnError = [&](TKvCustomSSHTunnel*, int e, void*) { error = e; };
  // The shell tunnel opens by itself once authenticated.
  ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
  ASSERT_TRUE(p.RunUntil([&] { return s.Opened || error; }, 20000));
  ASSERT_EQ(error, 0);
  info.SetCols(120);  // a window change on the running shell
  std::string command = "echo VAR=$KV_CHANNEL_TEST; stty size; tty; exit 7\n";
  s.Channel->SendData(reinterpret_cast<const uint8_t*>(command.data()), command.size());
  ASSERT_TRUE(p.RunUntil([&] { return s.Closed; }, 20000)) << s.Text;
  EXPECT_NE(s.Text.find("VAR=hello-42"), std::string::npos) << s.Text;
  // stty size prints rows then columns, so "30 120" shows the new width reached the running shell.
  EXPECT_NE(s.Text.find("30 120"), std::string::npos) << s.Text;
  EXPECT_NE(s.Text.find("/dev/pts/"), std::string::npos) << s.Text;
  // The shell's exit status 7 is kept on the stream by the time the channel closes.
  EXPECT_EQ(s.ExitStatus, 7);
  EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
  shell.SetTerminalInfo(nullptr);
}

// With ClientAliveInterval 1 and ClientAliveCountMax 2, sshd drops a client that leaves its checks
// unanswered for about three seconds, so each 4000 wait below outlasts that limit.
TEST(SshdKeepAlive, SessionSurvivesClientAliveChecks) {
  TKvSshdPeer sshd;
  sshd.Set("ClientAliveInterval", "1").Set("ClientAliveCountMax", "2");
  sshd.Start();
  TKvEchoServer echo;
  echo.Start();
  TPeerClient p;
  ASSERT_TRUE(p.Connect(sshd.Host(), sshd.Port(), sshd.Account().User, sshd.Account().Password));
  // Without a channel the checks are global requests, with one they go on
  // the channel: both are answered.
  EXPECT_FALSE(p.RunUntil([&] { return !p.C.Active(); }, 4000));
  TStreamTunnel tunnel(p.List, echo.Host(), echo.Port());
  TChannelStream s;
  tunnel.Open(s);
  ASSERT_TRUE(p.RunUntil([&] { return s.Opened; }, 10000));
  // The predicate must stay false: the session and the open channel both survive four seconds of
  // checks.
  EXPECT_FALSE(p.RunUntil([&] { return !p.C.Active() || s.Closed; }, 4000));
  s.ToSend = 1000;
  ASSERT_TRUE(p.RunUntil([&] { return s.Closed; }, 10000, [&] { s.Feed(); }));
  EXPECT_EQ(s.Received, 1000u);
  EXPECT_TRUE(p.C.Active());
  EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
  // sshd logs this line when it drops a client for unanswered checks; its absence confirms that
  // never happened.
  EXPECT_TRUE(sshd.GrepLog("Timeout, client not responding").empty());
}

}  // namespace
