// The SSH-1 units against the scripted SSH-1.5 server over real sockets:
// the session key decrypted by the server with its own keys under each
// cipher, padding zero before it and random after, every authentication
// method, the terminal request and a shell that echoes (large data split,
// compressed or not) to its exit status, and port channels to real TCP
// servers with the close handshake in both orders.
#include <gtest/gtest.h>

#include <regex>

#include "platform/crypto/KvPublicKey.h"
#include "tests/peers/KvHandshakePeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/SSH1Session.h"

namespace {

ByteArray Text(const std::string& S) { return BytesOf(S); }

// The server's log lines of connection N for an event.
std::vector<std::string> Logged(TKvSSH1ScriptedPeer& Peer, const std::string& Event, int N) {
  return Peer.GrepLog("^" + Event + " " + std::to_string(N) + "( |$)");
}

// Connects, identifies, exchanges keys and logs in with the password.
void LogIn(TSSH1Session& S, TKvSSH1ScriptedPeer& Peer, int Cipher = -1) {
  ASSERT_TRUE(S.Connect(Peer.Port()));
  ASSERT_TRUE(S.Identify());
  ASSERT_GE(S.KeyExchange(Cipher), 0);
  ASSERT_FALSE(S.User(Peer.User()));
  ASSERT_TRUE(S.Request(WriteSSH1AuthPassword(Peer.Password())));
}

TEST(SSH1Peer, SessionKeyUnderEachCipherAndPaddingBeforeAndAfterIt) {
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  // The client's own choice from everything offered is 3DES; the others
  // are forced to prove their framing against the server's.
  struct {
    int Forced;
    int Expected;
  } cases[] = {{-1, SSH1_CIPHER_3DES}, {SSH1_CIPHER_BLOWFISH, SSH1_CIPHER_BLOWFISH},
               {SSH1_CIPHER_IDEA, SSH1_CIPHER_IDEA}, {SSH1_CIPHER_DES, SSH1_CIPHER_DES}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    ++n;
    TSSH1Session s;
    ASSERT_NO_FATAL_FAILURE(LogIn(s, peer, c.Forced));
    EXPECT_EQ(s.Layer.CipherNumber(), c.Expected);
    EXPECT_EQ(s.ServerLine, "SSH-1.5-KvScripted_1.0");
    ASSERT_TRUE(peer.WaitForLog("AUTHENTICATED " + std::to_string(n)));
    EXPECT_EQ(Logged(peer, "CIPHER", n).at(0), "CIPHER " + std::to_string(n) + " " + std::to_string(c.Expected) + " flags=3");
    // Every packet the server received: the session key in the clear with
    // zero padding, the rest encrypted with padding that is not all zero.
    auto received = Logged(peer, "RECV", n);
    ASSERT_GE(received.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(received[0], m, std::regex("type=3 len=[0-9]+ pad=(0+) encrypted=0")))
        << received[0];
    bool randomSeen = false;
    for (size_t i = 1; i < received.size(); ++i) {
      EXPECT_NE(received[i].find("encrypted=1"), std::string::npos) << received[i];
      ASSERT_TRUE(std::regex_search(received[i], m, std::regex("pad=([0-9a-f]+)")));
      randomSeen |= m[1].str().find_first_not_of('0') != std::string::npos;
    }
    EXPECT_TRUE(randomSeen);
  }
}

TEST(SSH1Peer, NoCommonCipherWhenTheServerOffersOnlyWhatTheClientRefuses) {
  TKvSSH1ScriptedPeer peer;
  peer.SetCiphers({SSH1_CIPHER_DES, SSH1_CIPHER_RC4});
  peer.Start();
  TSSH1Session s;
  ASSERT_TRUE(s.Connect(peer.Port()));
  ASSERT_TRUE(s.Identify());
  ByteArray data = s.Expect(SSH1_SMSG_PUBLIC_KEY);
  TSSH1PublicKeyMessage keys = ReadSSH1PublicKey(data.data(), data.size());
  EXPECT_EQ(SSH1ChooseCipher(keys.SupportedCiphers, [](int) { return true; }), -1);
}

TEST(SSH1Peer, AuthenticationMethods) {
  std::string userKey = KvSSH1KeyFile("ssh1_user", 1024), otherKey = KvSSH1KeyFile("ssh1_other", 1024);
  std::string clientHostKey = KvSSH1KeyFile("ssh1_client_host", 1024);
  TKvRSAKeyMaterial user, other, host;
  ASSERT_TRUE(KvLoadSSH1KeyFile(userKey, user));
  ASSERT_TRUE(KvLoadSSH1KeyFile(otherKey, other));
  ASSERT_TRUE(KvLoadSSH1KeyFile(clientHostKey, host));
  TKvSSH1ScriptedPeer peer;
  peer.SetAuths({"rhosts", "rsa", "password", "rhosts_rsa"})
      .SetRhostsUser("localuser")
      .SetAuthorizedKeys({userKey})
      .SetClientHostKeys({clientHostKey});
  peer.Start();

  auto publicOf = [](const TKvRSAKeyMaterial& K, ByteArray& N, ByteArray& E) { K.GetPublic(N, E); };
  // Sends the request of a key method and answers the challenge; true on
  // SUCCESS, false on FAILURE (with or without a challenge).
  auto keyMethod = [](TSSH1Session& S, const ByteArray& Request, const TKvRSAKeyMaterial& Key) {
    S.Send(Request);
    TSSH1Message m = S.Receive();
    if (m.Type == SSH1_SMSG_FAILURE) return false;
    EXPECT_EQ(m.Type, SSH1_SMSG_AUTH_RSA_CHALLENGE);
    return S.Request(WriteSSH1RSAResponse(Key, m.Data.data(), m.Data.size(), S.SessionId));
  };
  ByteArray n, e, otherN, otherE, hostN, hostE;
  publicOf(user, n, e);
  publicOf(other, otherN, otherE);
  publicOf(host, hostN, hostE);

  // Each row: the attempts of one connection, in order, with the answer
  // each gets; the last one that succeeds authenticates.
  struct TAttempt {
    const char* Name;
    std::function<bool(TSSH1Session&)> Run;
    bool Succeeds;
  };
  TAttempt wrongPassword{"wrong password", [&](TSSH1Session& S) { return S.Request(WriteSSH1AuthPassword("no")); }, false};
  TAttempt password{"password", [&](TSSH1Session& S) { return S.Request(WriteSSH1AuthPassword(peer.Password())); },
                    true};
  TAttempt rsa{"rsa", [&](TSSH1Session& S) { return keyMethod(S, WriteSSH1AuthRSA(n), user); }, true};
  TAttempt unknownRsa{"unknown rsa key", [&](TSSH1Session& S) { return keyMethod(S, WriteSSH1AuthRSA(otherN), other); },
                      false};
  // A key the server knows, answered with another: the challenge fails.
  TAttempt wrongAnswer{"rsa answered with another key",
                       [&](TSSH1Session& S) {
                         S.Send(WriteSSH1AuthRSA(n));
                         TSSH1Message m = S.Receive();
                         EXPECT_EQ(m.Type, SSH1_SMSG_AUTH_RSA_CHALLENGE);
                         EXPECT_THROW(WriteSSH1RSAResponse(other, m.Data.data(), m.Data.size(), S.SessionId),
                                      EKvSSH1Error);
                         ByteArray forged{SSH1_CMSG_AUTH_RSA_RESPONSE};
                         forged.resize(17, 0x5A);
                         return S.Request(forged);
                       },
                       false};
  TAttempt rhosts{"rhosts", [&](TSSH1Session& S) { return S.Request(WriteSSH1AuthRhosts("localuser")); }, true};
  TAttempt rhostsRefused{"rhosts of another user",
                         [&](TSSH1Session& S) { return S.Request(WriteSSH1AuthRhosts("intruder")); }, false};
  TAttempt rhostsRsa{"rhosts-rsa",
                     [&](TSSH1Session& S) { return keyMethod(S, WriteSSH1AuthRhostsRSA("localuser", hostE, hostN), host); },
                     true};
  std::vector<std::vector<TAttempt>> flows = {
      {password}, {wrongPassword, password}, {rsa}, {unknownRsa, wrongAnswer, rsa},
      {rhostsRefused, rhosts}, {rhostsRsa}, {wrongPassword, unknownRsa, rhostsRsa},
  };
  int connection = 0;
  for (const auto& flow : flows) {
    ++connection;
    TSSH1Session s;
    ASSERT_TRUE(s.Connect(peer.Port()));
    ASSERT_TRUE(s.Identify());
    ASSERT_GE(s.KeyExchange(), 0);
    EXPECT_EQ(SSH1AuthMethods(s.Keys.SupportedAuthentications, 15), 15);
    ASSERT_FALSE(s.User(peer.User()));
    for (const auto& a : flow) EXPECT_EQ(a.Run(s), a.Succeeds) << a.Name;
    EXPECT_TRUE(peer.WaitForLog("AUTHENTICATED " + std::to_string(connection)));
  }
}

TEST(SSH1Peer, ServerThatAsksForNoAuthentication) {
  TKvSSH1ScriptedPeer peer;
  peer.SetNoAuth(true).Start();
  TSSH1Session s;
  ASSERT_TRUE(s.Connect(peer.Port()));
  ASSERT_TRUE(s.Identify());
  ASSERT_GE(s.KeyExchange(), 0);
  EXPECT_TRUE(s.User("anyone"));
  EXPECT_TRUE(peer.WaitForLog("AUTHENTICATED 1"));
}

// The shell after the terminal request: echo, standard error, data larger
// than one message, then the exit status and its confirmation.
void RunShell(TSSH1Session& S, TKvSSH1ScriptedPeer& Peer, int N) {
  ASSERT_TRUE(S.Request(WriteSSH1PtyRequest(nullptr)));
  S.Send(WriteSSH1WindowSize(30, 100, 0, 0));
  S.Send(WriteSSH1Empty(SSH1_CMSG_EXEC_SHELL));
  for (const ByteArray& m : WriteSSH1Data(SSH1_SESSION_CHANNEL, Text("hello").data(), 5)) S.Send(m);
  ByteArray out = S.Expect(SSH1_SMSG_STDOUT_DATA);
  EXPECT_EQ(ReadSSH1SessionData(out.data(), out.size()), Text("hello"));
  for (const ByteArray& m : WriteSSH1Data(SSH1_SESSION_CHANNEL, Text("err oops").data(), 8)) S.Send(m);
  ByteArray err = S.Expect(SSH1_SMSG_STDERR_DATA);
  EXPECT_EQ(ReadSSH1SessionData(err.data(), err.size()), Text("oops"));

  ByteArray big(200000);
  KvFillPattern(0, big.data(), big.size());
  auto messages = WriteSSH1Data(SSH1_SESSION_CHANNEL, big.data(), big.size());
  EXPECT_GT(messages.size(), 1u);
  for (const ByteArray& m : messages) S.Send(m);
  ByteArray back;
  while (back.size() < big.size()) {
    ByteArray d = S.Expect(SSH1_SMSG_STDOUT_DATA);
    if (d.empty()) break;
    ByteArray piece = ReadSSH1SessionData(d.data(), d.size());
    back.insert(back.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(back, big);

  for (const ByteArray& m : WriteSSH1Data(SSH1_SESSION_CHANNEL, Text("exit 3").data(), 6)) S.Send(m);
  ByteArray status = S.Expect(SSH1_SMSG_EXITSTATUS);
  EXPECT_EQ(ReadSSH1ExitStatus(status.data(), status.size()), 3u);
  S.Send(WriteSSH1Empty(SSH1_CMSG_EXIT_CONFIRMATION));
  EXPECT_EQ(S.Receive().Type, -1);
  EXPECT_TRUE(S.Ended);
  std::string n = std::to_string(N);
  EXPECT_TRUE(Peer.WaitForLog("EXIT_CONFIRMATION " + n));
  EXPECT_EQ(Logged(Peer, "PTY", N).at(0), "PTY " + n + " vt100 24 80 0 0 modes=105 parsed=yes");
  EXPECT_EQ(Logged(Peer, "WINDOW_SIZE", N).at(0), "WINDOW_SIZE " + n + " 30 100 0 0");
}

TEST(SSH1Peer, ShellWithTerminalAndExitStatus) {
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TSSH1Session s;
  ASSERT_NO_FATAL_FAILURE(LogIn(s, peer));
  RunShell(s, peer, 1);
}

TEST(SSH1Peer, CompressedShell) {
  TKvSSH1ScriptedPeer peer;
  peer.SetCiphers({SSH1_CIPHER_BLOWFISH}).Start();
  TSSH1Session s;
  ASSERT_NO_FATAL_FAILURE(LogIn(s, peer));
  ASSERT_TRUE(s.Request(WriteSSH1RequestCompression(6)));
  s.Layer.StartCompression(6);
  RunShell(s, peer, 1);
  EXPECT_TRUE(peer.WaitForLog("COMPRESSION 1 6"));
}

TEST(SSH1Peer, RefusedCompressionAndTerminal) {
  TKvSSH1ScriptedPeer peer;
  peer.SetCompression(false).SetPty(false).Start();
  TSSH1Session s;
  ASSERT_NO_FATAL_FAILURE(LogIn(s, peer));
  EXPECT_FALSE(s.Request(WriteSSH1RequestCompression(6)));
  EXPECT_FALSE(s.Request(WriteSSH1PtyRequest(nullptr)));
}

TEST(SSH1Peer, PortChannelsOpenCarryAndCloseInBothOrders) {
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  TKvEchoServer echo;
  echo.Start();
  TKvSourceServer source(150000);
  source.Start();
  TSSH1Session s;
  ASSERT_NO_FATAL_FAILURE(LogIn(s, peer));

  // Refused: nothing listens there.
  int closedPort = KvFreePort();
  s.Send(WriteSSH1PortOpen(1, "127.0.0.1", uint32_t(closedPort)));
  ByteArray refused = s.Expect(SSH1_MSG_CHANNEL_OPEN_FAILURE);
  EXPECT_EQ(ReadSSH1ChannelNumber(refused.data(), refused.size()), 1u);

  // The client closes first: the server confirms and closes its side, the
  // client confirms that; no second close from the client.
  s.Send(WriteSSH1PortOpen(2, echo.Host(), uint32_t(echo.Port())));
  ByteArray c = s.Expect(SSH1_MSG_CHANNEL_OPEN_CONFIRMATION);
  TSSH1ChannelOpenConfirmation conf = ReadSSH1ChannelOpenConfirmation(c.data(), c.size());
  EXPECT_EQ(conf.Recipient, 2u);
  ByteArray payload(50000);
  KvFillPattern(0, payload.data(), payload.size());
  for (const ByteArray& m : WriteSSH1Data(conf.Sender, payload.data(), payload.size())) s.Send(m);
  ByteArray echoed;
  while (echoed.size() < payload.size()) {
    ByteArray d = s.Expect(SSH1_MSG_CHANNEL_DATA);
    if (d.empty()) break;
    TSSH1ChannelData cd = ReadSSH1ChannelData(d.data(), d.size());
    EXPECT_EQ(cd.Recipient, 2u);
    echoed.insert(echoed.end(), cd.Data, cd.Data + cd.Size);
  }
  EXPECT_EQ(echoed, payload);
  s.Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE, conf.Sender));
  ByteArray confirmed = s.Expect(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION);
  EXPECT_EQ(ReadSSH1ChannelNumber(confirmed.data(), confirmed.size()), 2u);
  ByteArray closed = s.Expect(SSH1_MSG_CHANNEL_CLOSE);
  EXPECT_EQ(ReadSSH1ChannelNumber(closed.data(), closed.size()), 2u);
  s.Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, conf.Sender));
  EXPECT_TRUE(peer.WaitForLog("CHANNEL_DONE 1 " + std::to_string(conf.Sender)));

  // The server closes first (its destination ended after its data): the
  // client confirms and sends its own close, the server confirms.
  s.Send(WriteSSH1PortOpen(3, source.Host(), uint32_t(source.Port())));
  ByteArray c3 = s.Expect(SSH1_MSG_CHANNEL_OPEN_CONFIRMATION);
  TSSH1ChannelOpenConfirmation conf3 = ReadSSH1ChannelOpenConfirmation(c3.data(), c3.size());
  TKvSha256 hash;
  uint64_t total = 0;
  while (true) {
    TSSH1Message m = s.Receive();
    if (m.Type == SSH1_MSG_CHANNEL_DATA) {
      TSSH1ChannelData cd = ReadSSH1ChannelData(m.Data.data(), m.Data.size());
      hash.Update(cd.Data, cd.Size);
      total += cd.Size;
      continue;
    }
    ASSERT_EQ(m.Type, SSH1_MSG_CHANNEL_CLOSE);
    EXPECT_EQ(ReadSSH1ChannelNumber(m.Data.data(), m.Data.size()), 3u);
    break;
  }
  EXPECT_EQ(total, source.Bytes());
  EXPECT_EQ(hash.HexDigest(), source.ExpectedSha256());
  s.Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, conf3.Sender));
  s.Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE, conf3.Sender));
  ByteArray last = s.Expect(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION);
  EXPECT_EQ(ReadSSH1ChannelNumber(last.data(), last.size()), 3u);
  EXPECT_TRUE(peer.WaitForLog("CHANNEL_DONE 1 " + std::to_string(conf3.Sender)));
  s.Send(WriteSSH1Disconnect("done"));
  EXPECT_TRUE(peer.WaitForLog("DISCONNECT 1 done"));
}

}  // namespace
