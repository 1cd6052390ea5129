// The client's SSH-1 branch and its obfuscated handshake against our own
// peers: the scripted SSH-1.5 server (every authentication method in one
// table of flows, the failures that end a login, a shell with its exit
// status) and the forwarding component carrying tunnels over SSH-1 (password
// and RSA, the close handshake in both orders, a flood to a local client
// that does not read) and over the obfuscated handshake through the relay
// to a real sshd, data checked end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHTunnels.h"
#include "tests/peers/KvHandshakePeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/HandshakeClient.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"

using namespace kvfwdtest;

namespace {

ByteArray Trimmed(ByteArray V) {
  while (!V.empty() && V[0] == 0) V.erase(V.begin());
  return V;
}

// The RSA modulus of an SSH-1 key file.
ByteArray ModulusOf(const std::string& File) {
  TKvRSAKeyMaterial m;
  ByteArray n, e;
  if (!KvLoadSSH1KeyFile(File, m) || !m.GetPublic(n, e)) ADD_FAILURE() << "cannot read " << File;
  return Trimmed(n);
}

// A key of the client's storage from an SSH-1 key file.
void AddKeyFile(TKvSSHMemoryKeyStorage& Storage, const std::string& File) {
  TKvSSHKey key;
  ASSERT_EQ(key.ImportPrivateKey(KvReadFile(File), ""), 0) << File;
  Storage.Add(&key);
}

// The client over a socket to the scripted server, with a key check
// against the server's host key file.
struct TSSH1Login {
  TKvSSHClient C;
  TSocketDriver D;
  std::vector<int> Errors, Failed;
  bool Open = false;
  ByteArray HostModulus;

  explicit TSSH1Login(TKvSSH1ScriptedPeer& Peer) : HostModulus(ModulusOf(Peer.HostKeyFile())) {
    C.SetVersions({kvSSH1, kvSSH2});
    C.SetUserName(Peer.User());
    C.SetPassword(Peer.Password());
    C.OnError = [this](TKvSSHClass*, int Code) { Errors.push_back(Code); };
    C.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Failed.push_back(Type); };
    C.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
      Validate = Trimmed(Key.RSAModulus()) == HostModulus;
    };
    C.OnOpenConnection = [this](TKvSSHClass*) { Open = true; };
  }
  bool Run(TKvSSH1ScriptedPeer& Peer, const std::function<bool()>& Done) {
    if (!D.Connect("127.0.0.1", Peer.Port(), C)) return false;
    // The driver reports the socket open; the login is what counts here.
    Open = false;
    return D.Run(C, Done);
  }
  bool RunOpen(TKvSSH1ScriptedPeer& Peer) { return Run(Peer, [&] { return Open; }); }
};

TEST(SSH1Client, AuthenticationFlows) {
  const std::string userKey = KvSSH1KeyFile("ssh1-user", 1024), otherKey = KvSSH1KeyFile("ssh1-other", 1024),
                    hostKey = KvSSH1KeyFile("ssh1-clienthost", 1024);
  struct TCase {
    const char* Name;
    std::vector<std::string> ServerMethods;
    bool NoAuth;
    int ClientTypes;
    bool RightPassword;
    std::vector<std::string> Keys;  // the client's key storage, in order (none: no storage)
    bool Authenticated;
    int Error;
    std::vector<int> Failed;
    const char* ServerLog;  // the method the server accepted, or empty
  };
  const TCase cases[] = {
      {"password", {"password"}, false, SSH_AUTH_PASSWORD, true, {}, true, 0, {}, "password ok"},
      {"no authentication asked", {"password"}, true, SSH_AUTH_PASSWORD, false, {}, true, 0, {}, ""},
      {"password refused, nothing left", {"password"}, false, SSH_AUTH_PASSWORD, false, {}, false, 10, {4}, ""},
      {"rsa", {"rsa"}, false, 2, true, {userKey}, true, 0, {}, "rsa ok"},
      {"rsa: an unknown key first", {"rsa"}, false, 2, true, {otherKey, userKey}, true, 0, {}, "rsa ok"},
      {"rsa without keys, then password", {"rsa", "password"}, false, 2 | SSH_AUTH_PASSWORD, true, {}, true, 0,
       {2}, "password ok"},
      {"rsa keys all unknown, password refused", {"rsa", "password"}, false, 2 | SSH_AUTH_PASSWORD, false,
       {otherKey}, false, 10, {2, 4}, ""},
      {"rhosts", {"rhosts"}, false, 1, true, {}, true, 0, {}, "rhosts ok"},
      {"rhosts-rsa", {"rhosts_rsa"}, false, 8, true, {hostKey}, true, 0, {}, "rhosts_rsa ok"},
      {"only password offered, client without it", {"password"}, false, 2, true, {}, false, 8, {}, ""},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvSSH1ScriptedPeer peer;
    peer.SetAuths(tc.ServerMethods).SetNoAuth(tc.NoAuth);
    peer.SetRhostsUser(peer.User());
    peer.SetAuthorizedKeys({userKey}).SetClientHostKeys({hostKey});
    peer.Start();
    TSSH1Login l(peer);
    l.C.SetAuthenticationTypes(tc.ClientTypes);
    l.C.SetClientUserName(peer.User());
    if (!tc.RightPassword) l.C.SetPassword("not the password");
    TKvSSHMemoryKeyStorage keys;
    for (const std::string& k : tc.Keys) ASSERT_NO_FATAL_FAILURE(AddKeyFile(keys, k));
    if (!tc.Keys.empty()) l.C.SetKeyStorage(&keys);
    l.RunOpen(peer);
    EXPECT_EQ(l.C.Authenticated(), tc.Authenticated);
    EXPECT_EQ(l.Open, tc.Authenticated);
    EXPECT_EQ(l.Errors, tc.Error ? std::vector<int>{tc.Error} : std::vector<int>{});
    EXPECT_EQ(l.Failed, tc.Failed);
    EXPECT_FALSE(l.C.IsSSH2());
    if (*tc.ServerLog) {
      EXPECT_TRUE(peer.WaitForLog("AUTH 1 " + std::string(tc.ServerLog)));
    }
    if (tc.Authenticated) {
      EXPECT_TRUE(peer.WaitForLog("AUTHENTICATED 1"));
    }
    l.C.Close(false);
  }
}

TEST(SSH1Client, FailuresThatEndTheConnection) {
  struct TCase {
    const char* Name;
    std::vector<int> ServerCiphers;
    TSSHVersions Versions;
    bool BlowfishOff, TrustHost;
    int Error;
  };
  const TCase cases[] = {
      {"SSH-1 not allowed", {3}, {kvSSH2}, false, true, SSH_ERROR_INVALID_VERSION},
      {"only Blowfish, switched off", {6}, {kvSSH1, kvSSH2}, true, true, SSH_ERROR_UNSUPPORTED_CIPHER},
      {"only DES: never chosen", {2}, {kvSSH1, kvSSH2}, false, true, SSH_ERROR_UNSUPPORTED_CIPHER},
      {"host key rejected", {3}, {kvSSH1, kvSSH2}, false, false, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvSSH1ScriptedPeer peer;
    peer.SetCiphers(tc.ServerCiphers);
    peer.Start();
    TSSH1Login l(peer);
    l.C.SetVersions(tc.Versions);
    if (tc.BlowfishOff) l.C.SetEncryptionAlgorithms(SSH1CipherTableIndex(SSH1_CIPHER_BLOWFISH), false);
    if (!tc.TrustHost) l.HostModulus.clear();
    l.RunOpen(peer);
    EXPECT_FALSE(l.Open);
    EXPECT_TRUE(l.D.Closed);
    EXPECT_EQ(l.Errors, std::vector<int>{tc.Error});
    EXPECT_TRUE(peer.GrepLog("^AUTHENTICATED").empty());
  }
}

TEST(SSH1Client, ShellWithPtyEchoAndExitStatus) {
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TSSH1Login l(peer);
  l.C.SetForceCompression(true);
  TKvSSHTunnelList list;
  TKvShellSSHTunnel shell;
  list.Add(&shell);
  l.C.SetTunnelList(&list);
  ByteArray echoed;
  int exitStatus = -1;
  bool closed = false;
  shell.OnOpen = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* Channel) {
    Channel->OnData = [&](TKvSSHTunnelConnection*, const uint8_t* B, int N) { echoed.insert(echoed.end(), B, B + N); };
    Channel->OnClose = [&](TKvSSHTunnelConnection* S, uint8_t) {
      exitStatus = S->ExitStatus();
      closed = true;
    };
    // More than one data message holds.
    ByteArray big(70000, 'e');
    Channel->SendData(big.data(), big.size());
  };
  ASSERT_TRUE(l.RunOpen(peer));
  ASSERT_TRUE(l.D.Run(l.C, [&] { return echoed.size() >= 70000; }));
  EXPECT_EQ(echoed, ByteArray(70000, 'e'));
  EXPECT_TRUE(peer.WaitForLog("COMPRESSION 1"));
  EXPECT_TRUE(peer.WaitForLog("PTY 1 vt100 24 80 0 0 modes=[0-9]+ parsed=yes"));
  TKvSSHTunnelConnection* ch = l.C.Channels().empty() ? nullptr : l.C.Channels()[0];
  ASSERT_NE(ch, nullptr);
  const std::string exit = "exit 3";
  ch->SendData(reinterpret_cast<const uint8_t*>(exit.data()), exit.size());
  l.D.Run(l.C, [&] { return closed; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(exitStatus, 3);
  EXPECT_TRUE(peer.WaitForLog("EXIT_CONFIRMATION 1"));
  EXPECT_TRUE(l.D.Closed);
  EXPECT_TRUE(l.Errors.empty());
}

// A port channel is given its data, or closed, before the server's
// confirmation has been read: the data waits and then goes into that
// channel (never to the shell, never to a number the server did not give),
// the close goes to the server's number once it is known.
TEST(SSH1Client, PortChannelDataAndCloseBeforeTheConfirmation) {
  TKvEchoServer echo;
  echo.Start();
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TSSH1Login l(peer);
  TKvLocalPortForwardSSHTunnel forward;
  forward.SetToHost(echo.Host());
  forward.SetToPort(echo.Port());
  ByteArray echoed;
  int opened = 0;
  forward.OnOpen = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* Channel) {
    ++opened;
    Channel->OnData = [&](TKvSSHTunnelConnection*, const uint8_t* B, int N) { echoed.insert(echoed.end(), B, B + N); };
  };
  ASSERT_TRUE(l.RunOpen(peer));

  const ByteArray data = BytesOf("given before the confirmation");
  l.C.OpenTunnelChannel(&forward, nullptr, nullptr);
  ASSERT_EQ(l.C.Channels().size(), 1u);
  TKvSSHTunnelConnection* first = l.C.Channels()[0];
  ASSERT_FALSE(first->Confirmed());
  first->SendData(data.data(), data.size());
  // The second is closed while it opens: it is never reported open.
  l.C.OpenTunnelChannel(&forward, nullptr, nullptr);
  ASSERT_EQ(l.C.Channels().size(), 2u);
  TKvSSHTunnelConnection* second = l.C.Channels()[1];
  ASSERT_FALSE(second->Confirmed());
  second->Close(false);

  EXPECT_TRUE(l.D.Run(l.C, [&] { return echoed.size() >= data.size() && l.C.Channels().size() == 1; }));
  EXPECT_EQ(echoed, data);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(peer.WaitForLog("CLOSE_RECEIVED 1"));
  EXPECT_TRUE(peer.WaitForLog("CHANNEL_DONE 1"));
  EXPECT_EQ(peer.GrepLog("^PORT_OPEN 1 ").size(), 2u);
  EXPECT_EQ(peer.GrepLog("^CHANNEL_DATA 1 ").size(), 1u);
  EXPECT_TRUE(peer.GrepLog("^STDIN").empty());
  EXPECT_TRUE(peer.GrepLog("^UNKNOWN_CHANNEL").empty());
  EXPECT_TRUE(l.Errors.empty()) << ::testing::PrintToString(l.Errors);
}

// ---- Through the forwarding component ----

class TForwarder {
 public:
  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  TEventLog Log;

  TForwarder(const std::string& Host, int Port, const std::string& User, const std::string& Password, int DestPort) {
    f.SetDispatcher(&ui);
    f.SetAddress(Host);
    f.SetPort(Port);
    f.SetUsername(User);
    f.SetPassword(Password);
    f.SetSocketTimeout(10000);
    f.SetForwardedPort(0);
    f.SetDestHost("127.0.0.1");
    f.SetDestPort(DestPort);
    f.OnError = [this](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
    f.OnOpen = [this](TKvSSHCustomForwarding*) { Log.Add("open"); };
    f.OnClose = [this](TKvSSHCustomForwarding*) { Log.Add("close"); };
  }
  ~TForwarder() { f.Close(); }
  // SSH-1 allowed, any host key taken (the scripted server's keys are made
  // for the test).
  void OverSSH1AnyKey() {
    f.OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    f.SetVersions({kvSSH1, kvSSH2});
  }
  bool Open() {
    f.Open();
    return PumpUntil(ui, [&] { return Log.Has("open") || Log.Has("close"); }) && Log.Has("open");
  }
  // Sends Data through the tunnel to the echo server and reads it back.
  ByteArray RoundTrip(const ByteArray& Data) {
    ByteArray back;
    std::atomic<bool> done{false};
    std::thread t([&] {
      TKvSocket s;
      if (ConnectLocal(s, f.Tunnels(0)->BoundPort()) == 0 && s.SendAll(Data, 20000) == 0) {
        std::vector<uint8_t> buf(65536);
        while (back.size() < Data.size() && (s.Wait(kvwRead, 20000) & (kvwRead | kvwError))) {
          size_t n = 0;
          if (s.Receive(buf.data(), buf.size(), n) != 0 || n == 0) break;
          back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
        }
      }
      done = true;
    });
    PumpUntil(ui, [&] { return done.load(); }, 60s);
    t.join();
    return back;
  }
};

ByteArray Pattern(size_t Size) {
  ByteArray b(Size);
  KvFillPattern(0, b.data(), b.size());
  return b;
}

TEST(SSH1Forwarding, TunnelsOverSSH1WithPasswordAndRSA) {
  TWatchdog dog(300s);
  const std::string userKey = KvSSH1KeyFile("ssh1-user", 1024);
  TKvEchoServer echo;
  echo.Start();
  for (const bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "rsa" : "password");
    TKvSSH1ScriptedPeer peer;
    peer.SetAuths({rsa ? "rsa" : "password"}).SetAuthorizedKeys({userKey});
    peer.Start();
    TForwarder t("127.0.0.1", peer.Port(), peer.User(), rsa ? "" : peer.Password(), echo.Port());
    const ByteArray host = ModulusOf(peer.HostKeyFile());
    t.f.OnKeyValidate = [&](TKvSSHCustomForwarding*, const TKvSSHKey& Key, bool& Validate) {
      Validate = Trimmed(Key.RSAModulus()) == host;
    };
    TKvSSHMemoryKeyStorage keys;
    if (rsa) {
      ASSERT_NO_FATAL_FAILURE(AddKeyFile(keys, userKey));
      t.f.SetKeyStorage(&keys);
    }
    t.f.SetAuthenticationTypes(rsa ? 2 : SSH_AUTH_PASSWORD);
    // Allowed here only: the component's default is SSH-2 alone.
    EXPECT_FALSE(t.f.Versions().Contains(kvSSH1));
    t.f.SetVersions({kvSSH1, kvSSH2});
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    EXPECT_TRUE(peer.WaitForLog(std::string("AUTH 1 ") + (rsa ? "rsa" : "password") + " ok"));

    // Data each way, more than one data message; the local client closes
    // first: our CLOSE, the server's confirmation and its CLOSE.
    const ByteArray data = Pattern(300000);
    EXPECT_EQ(t.RoundTrip(data), data);
    EXPECT_TRUE(peer.WaitForLog("CLOSE_RECEIVED 1"));
    EXPECT_TRUE(peer.WaitForLog("CHANNEL_DONE 1"));
    EXPECT_TRUE(peer.GrepLog("^UNKNOWN_CHANNEL").empty());
    EXPECT_TRUE(t.Log.Lines() == std::vector<std::string>{"open"}) << t.Log.Text();
  }
}

TEST(SSH1Forwarding, TheServerClosesFirst) {
  TWatchdog dog(120s);
  // The destination answers and ends: the server closes the channel first.
  TKvSourceServer source(5000);
  source.Start();
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TForwarder t("127.0.0.1", peer.Port(), peer.User(), peer.Password(), source.Port());
  t.OverSSH1AnyKey();
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  std::atomic<size_t> got{0};
  std::atomic<bool> done{false};
  std::thread c([&] {
    TKvSocket s;
    if (ConnectLocal(s, t.f.Tunnels(0)->BoundPort()) == 0) {
      std::vector<uint8_t> buf(65536);
      while (s.Wait(kvwRead, 20000) & (kvwRead | kvwError)) {
        size_t n = 0;
        if (s.Receive(buf.data(), buf.size(), n) != 0 || n == 0) break;
        got += n;
      }
    }
    done = true;
  });
  PumpUntil(t.ui, [&] { return done.load(); }, 60s);
  c.join();
  EXPECT_EQ(got.load(), 5000u);
  EXPECT_TRUE(peer.WaitForLog("CLOSE_SENT 1 [0-9]+ destination ended"));
  EXPECT_TRUE(peer.WaitForLog("CLOSE_CONFIRMED 1"));
  EXPECT_TRUE(peer.WaitForLog("CHANNEL_DONE 1"));
  EXPECT_TRUE(peer.GrepLog("^UNKNOWN_CHANNEL").empty());
  EXPECT_TRUE(t.Log.Lines() == std::vector<std::string>{"open"}) << t.Log.Text();
}

// SSH-1 channels have no window: while the local client reads nothing the
// worker stops reading from the server, so what waits for that client stays
// within the queue limit and one read of the server socket; once it reads
// again the whole stream arrives unchanged.
TEST(SSH1Forwarding, AFloodToALocalClientThatDoesNotReadStaysBounded) {
  TWatchdog dog(300s);
#if defined(__SANITIZE_THREAD__)
  const uint64_t size = 8u << 20;
#else
  const uint64_t size = 32u << 20;
#endif
  TKvSourceServer source(size);
  source.Start();
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TForwarder t("127.0.0.1", peer.Port(), peer.User(), peer.Password(), source.Port());
  t.OverSSH1AnyKey();
  t.f.SetAuthenticationTypes(SSH_AUTH_PASSWORD);
  const size_t limit = 256 * 1024;
  t.f.SetMaxCacheSize(int(limit));
  // Small buffers toward the local client: what the server sends waits in
  // the connection's queue, not in the kernel.
  t.f.SocketSettings().SendBufferSize = 16384;
  std::atomic<size_t> maxQueue{0};
  t.f.OnConnectionWork = [&](TKvSSHForwardingSession*, TKvSSHForwardedConnection* C) {
    const size_t q = C->SocketQueueSize();
    for (size_t m = maxQueue.load(); q > m && !maxQueue.compare_exchange_weak(m, q);) {
    }
  };
  ASSERT_TRUE(t.Open()) << t.Log.Text();
  TKvSocket c;
  c.SocketSettings().ReceiveBufferSize = 16384;
  ASSERT_EQ(ConnectLocal(c, t.f.Tunnels(0)->BoundPort()), 0);
  // The server floods while nothing is read.
  ASSERT_TRUE(PumpUntil(t.ui, [&] { return maxQueue.load() >= limit; }, 60s));
  PumpFor(t.ui, 3s);
  // The queue limit, one read of the server socket (256 KiB) and a message.
  EXPECT_LE(maxQueue.load(), limit + 256 * 1024 + 64 * 1024);
  TKvSha256 hash;
  std::atomic<uint64_t> total{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (total < size && (c.Wait(kvwRead, 30000) & (kvwRead | kvwError))) {
      size_t n = 0;
      const int r = c.Receive(buf.data(), buf.size(), n);
      if (r == EAGAIN) continue;
      if (r != 0 || n == 0) break;
      hash.Update(buf.data(), n);
      total += n;
    }
  });
  PumpUntil(t.ui, [&] { return total >= size; }, 240s);
  reader.join();
  EXPECT_EQ(total.load(), size);
  EXPECT_EQ(hash.HexDigest(), source.ExpectedSha256());
  EXPECT_LE(maxQueue.load(), limit + 256 * 1024 + 64 * 1024);
}

TEST(ObfuscatedForwarding, TunnelThroughTheRelayToSshdWithAndWithoutAPassword) {
  TWatchdog dog(300s);
  TKvSshdPeer sshd;
  sshd.Start();
  TKvEchoServer echo;
  echo.Start();
  for (const std::string password : {"", "relay secret"}) {
    SCOPED_TRACE("password '" + password + "'");
    TKvObfuscationRelayPeer relay(sshd.Port());
    relay.SetPassword(password).Start();
    TForwarder t("127.0.0.1", relay.Port(), sshd.Account().User, sshd.Account().Password, echo.Port());
    t.f.SetAuthenticationTypes(SSH_AUTH_PASSWORD);
    t.f.OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    t.f.SetObfuscateHandshake(true);
    t.f.SetObfuscationPassword(password);
    ASSERT_TRUE(t.Open()) << t.Log.Text();
    const ByteArray data = Pattern(200000);
    EXPECT_EQ(t.RoundTrip(data), data);
    EXPECT_TRUE(relay.WaitForLog("CLIENT NEWKEYS 1"));
    EXPECT_TRUE(relay.WaitForLog("SERVER NEWKEYS 1"));
  }
}

TEST(ObfuscatedForwarding, AWrongObfuscationPasswordNeverOpens) {
  TWatchdog dog(120s);
  TKvSshdPeer sshd;
  sshd.Start();
  TKvObfuscationRelayPeer relay(sshd.Port());
  relay.SetPassword("relay secret").Start();
  TForwarder t("127.0.0.1", relay.Port(), sshd.Account().User, sshd.Account().Password, 9);
  t.f.OnKeyValidate = [](TKvSSHCustomForwarding*, const TKvSSHKey&, bool& Validate) { Validate = true; };
  t.f.SetObfuscateHandshake(true);
  t.f.SetObfuscationPassword("another");
  t.f.SetSessionTimeout(5000);
  t.f.Open();
  PumpUntil(t.ui, [&] { return t.Log.Has("close") || t.Log.Has("open"); }, 60s);
  EXPECT_FALSE(t.Log.Has("open")) << t.Log.Text();
}

}  // namespace
