// The obfuscated handshake with a real OpenSSH sshd behind the relay that
// removes the obfuscation on the server side. The relay itself is proved by
// an obfuscating client written apart from the library (paramiko over an
// obfuscating socket); then the library's obfuscated stream and the
// client's own filter each carry the client through it, with and without a
// password, with the server's
// identification line cut into one-byte segments and (dropbear, which does
// not wait for the client's line) sent in one segment with the server's
// first packet. A header the relay cannot read
// closes the connection without a word.
#include <gtest/gtest.h>

#include "ssh_client/KvSSHObfuscation.h"
#include "tests/peers/KvHandshakePeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/ssh_client/HandshakeClient.h"

namespace {

// The client's bytes go through the obfuscated stream on their way to and
// from the socket; the header goes first.
struct TObfuscatingDriver : TSocketDriver {
  TKvSSHObfuscatedStream Stream;

  bool ConnectObfuscated(const std::string& Host, int Port, TKvSSHClient& C, const std::string& Password) {
    if (!Connect(Host, Port, C)) return false;
    if (Socket.SendAll(Stream.Start(Password), 5000) != 0) return false;
    auto send = C.OnSend;
    auto receive = C.OnReceive;
    C.OnSend = [this, send](TKvSSHClass* S, const uint8_t* Buffer, int Size) {
      ByteArray wire(Buffer, Buffer + Size);
      Stream.Outgoing(wire.data(), wire.size());
      send(S, wire.data(), int(wire.size()));
    };
    C.OnReceive = [this, receive](TKvSSHClass* S, uint8_t* Buffer, int MaxSize, int& Written) {
      receive(S, Buffer, MaxSize, Written);
      if (Written > 0) Stream.Incoming(Buffer, size_t(Written));
    };
    return true;
  }
};

class ObfuscationRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Sshd = new TKvSshdPeer;
    Sshd->Start();
  }
  static void TearDownTestSuite() {
    delete Sshd;
    Sshd = nullptr;
  }
  static TKvSshdPeer* Sshd;
};
TKvSshdPeer* ObfuscationRelay::Sshd = nullptr;

TEST_F(ObfuscationRelay, AnIndependentObfuscatingClientReachesSshdThroughIt) {
  for (const std::string password : {"", "relay secret"}) {
    SCOPED_TRACE("password '" + password + "'");
    TKvObfuscationRelayPeer relay(Sshd->Port());
    relay.SetPassword(password).Start();
    TKvCommandResult r =
        KvRunObfuscatedClient(relay.Port(), Sshd->Account().User, Sshd->Account().Password, password, "echo through-the-relay");
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find("through-the-relay"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("obfuscation ended: out=True in=True"), std::string::npos) << r.Output;
    EXPECT_TRUE(relay.WaitForLog("CLIENT NEWKEYS 1"));
    EXPECT_TRUE(relay.WaitForLog("SERVER NEWKEYS 1"));
  }
}

template <class TServer>
void LoadHostKeys(const TServer& Server, TKvSSHMemoryKeyStorage& Trusted) {
  std::vector<std::string> lines;
  // Every kind the client reads (not Ed25519).
  for (TKvHostKeyType t : KvAllHostKeyTypes())
    if (t != TKvHostKeyType::Ed25519) lines.push_back(Server.HostKeyPublicLine(t));
  ASSERT_EQ(LoadTrustedLines(Trusted, lines), 0);
}

// One login through a relay in front of Port, obfuscated by the library's
// stream around the client or by the client's own filter
// (ObfuscateHandshake, its header sent from DataAvailable).
void LogInThroughRelay(int Port, TKvSSHMemoryKeyStorage& Trusted, const std::string& Password, bool Bytewise,
                       bool Coalesce, bool OwnFilter) {
  SCOPED_TRACE(OwnFilter ? "the client's own filter" : "the library's stream");
  TKvObfuscationRelayPeer relay(Port);
  relay.SetPassword(Password).SetIdentBytewise(Bytewise).SetCoalesceFirst(Coalesce).Start();
  THandshakeClient client;
  client.SetTrustedKeys(&Trusted);
  client.SetUserName(KvTestAccount().User);
  client.LoginPassword = KvTestAccount().Password;
  TObfuscatingDriver d;
  if (OwnFilter) {
    client.SetObfuscateHandshake(true);
    client.SetObfuscationPassword(Password);
    ASSERT_TRUE(d.Connect(relay.Host(), relay.Port(), client));
    client.DataAvailable();
  } else {
    ASSERT_TRUE(d.ConnectObfuscated(relay.Host(), relay.Port(), client, Password));
  }
  EXPECT_TRUE(d.Run(client, [&] { return client.LoggedIn; })) << ::testing::PrintToString(client.Errors);
  EXPECT_TRUE(client.Errors.empty()) << ::testing::PrintToString(client.Errors);
  if (!OwnFilter) {
    EXPECT_FALSE(d.Stream.OutgoingActive());
    EXPECT_FALSE(d.Stream.IncomingActive());
  }
  EXPECT_TRUE(relay.WaitForLog("SERVER NEWKEYS 1"));
  EXPECT_TRUE(relay.WaitForLog("CLIENT NEWKEYS 1"));
  if (Coalesce) {
    EXPECT_TRUE(relay.WaitForLog("COALESCED 1"));
  }
}

TEST_F(ObfuscationRelay, TheStreamAndTheClientsFilterLogInThroughIt) {
  TKvSSHMemoryKeyStorage trusted;
  LoadHostKeys(*Sshd, trusted);
  struct {
    const char* Name;
    std::string Password;
    bool Bytewise;
  } cases[] = {
      {"no password", "", false},
      {"password", "relay secret", false},
      {"identification one byte per segment", "pw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool own : {false, true}) LogInThroughRelay(Sshd->Port(), trusted, c.Password, c.Bytewise, false, own);
  }
}

// sshd waits for the client's line before its first packet; dropbear sends
// its KEXINIT at once, so the relay can hand both over in one segment.
TEST(ObfuscationRelayDropbear, IdentificationAndFirstPacketInOneSegment) {
  TKvDropbearPeer dropbear;
  dropbear.Start();
  TKvSSHMemoryKeyStorage trusted;
  LoadHostKeys(dropbear, trusted);
  for (bool own : {false, true}) {
    LogInThroughRelay(dropbear.Port(), trusted, "", false, true, own);
    LogInThroughRelay(dropbear.Port(), trusted, "secret", true, false, own);
  }
}

TEST_F(ObfuscationRelay, AHeaderItCannotReadEndsTheConnectionSilently) {
  TKvObfuscationRelayPeer relay(Sshd->Port());
  relay.SetPassword("the relay's").Start();
  THandshakeClient client;
  TObfuscatingDriver d;
  ASSERT_TRUE(d.ConnectObfuscated(relay.Host(), relay.Port(), client, "another"));
  EXPECT_FALSE(d.Run(client, [&] { return client.Accepted; }, 10000));
  EXPECT_TRUE(d.PeerEnded);
  EXPECT_TRUE(client.ServerIdentification().empty());
  EXPECT_TRUE(relay.WaitForLog("HEADER FAILED 1"));
  EXPECT_TRUE(relay.WaitForLog("CLOSED 1"));
}

}  // namespace
