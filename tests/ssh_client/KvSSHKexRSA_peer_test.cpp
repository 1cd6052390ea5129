// The RSA key exchanges against asyncssh, which serves both: the handshake
// completes under each, the host key reaches OnKeyValidate once (before the
// secret goes out) and data flows through a session; a refused host key ends
// the exchange with 109 before any secret is sent.
#include <gtest/gtest.h>

#include "ssh_client/KvSSHTunnels.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/ssh_client/ChannelPeer.h"

namespace {

// Turns on only the exchange at Index and turns off every other one, so negotiation can only pick
// that one.
void OnlyKex(TKvSSHClient& C, int Index) {
  for (int i = 0; i < SSH_KEX_COUNT; ++i) C.SetKexAlgorithms(i, i == Index);
}

// The same for host-key algorithms: only Index stays enabled.
void OnlyHostKey(TKvSSHClient& C, int Index) {
  for (int i = 0; i < SSH_HOSTKEY_COUNT; ++i) C.SetPublicKeyAlgorithms(i, i == Index);
}

// Pairs the client's algorithm indices with the names asyncssh is configured with.
struct TRSAKexCase {
  int Kex;
  const char* ServerName;
  int HostKey;
  const char* HostKeyName;
};

// The first case signs with an RSA host key and the second with an ECDSA one.
const TRSAKexCase kCases[] = {
    {SSH_KEX_RSA1024_SHA1, "rsa1024-sha1", SSH_PK_RSA, "ssh-rsa"},
    {SSH_KEX_RSA2048_SHA256, "rsa2048-sha256", SSH_PK_ECDSA_FIRST, "ecdsa-sha2-nistp256"},
};

}  // namespace

TEST(AsyncsshRSAKex, EachExchangeCompletesAndCarriesData) {
  for (const TRSAKexCase& c : kCases) {
    SCOPED_TRACE(c.ServerName);
    // A fresh server for each case, offering only that case's exchange and host-key algorithm.
    TKvAsyncsshPeer server;
    server.SetKexAlgorithms({c.ServerName}).SetHostKeyAlgorithms({c.HostKeyName});
    server.Start();
    TPeerClient p;
    OnlyKex(p.C, c.Kex);
    OnlyHostKey(p.C, c.HostKey);
    int validations = 0;
    // Counts the calls and accepts the key; the test expects exactly one call per handshake.
    p.C.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++validations;
      Validate = true;
    };
    // Outlives the tunnel, whose end still reports its channel closed.
    TChannelStream s;
    TKvShellSSHTunnel shell;
    shell.SetTunnelList(&p.List);
    s.KeepText = true;
    shell.OnOpen = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* ch) { s.Attach(ch); };
    shell.OnClose = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* ch) { s.ChannelClosed(ch); };
    ASSERT_TRUE(p.Connect(server.Host(), server.Port(), server.User(), server.Password()));
    EXPECT_EQ(p.C.NegotiatedKex(), c.Kex);
    EXPECT_EQ(p.C.NegotiatedHostKey(), c.HostKey);
    EXPECT_EQ(validations, 1);
    // The session identifier is the first exchange hash: 20 bytes for the SHA-1 exchange and 32
    // for the SHA-256 one.
    EXPECT_EQ(p.C.SessionIdentifier().size(), c.Kex == SSH_KEX_RSA1024_SHA1 ? 20u : 32u);
    ASSERT_TRUE(p.RunUntil([&] { return s.Opened; }, 20000));
    const std::string line = std::string("through ") + c.ServerName + "\n";
    s.Channel->SendData(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    ASSERT_TRUE(p.RunUntil([&] { return s.Text.find(line) != std::string::npos; }, 20000)) << s.Text;
    // A re-key under the same exchange keeps the session.
    p.C.RenegotiateCiphers();
    const std::string again = "after the re-key\n";
    s.Channel->SendData(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    ASSERT_TRUE(p.RunUntil([&] { return s.Text.find(again) != std::string::npos; }, 20000)) << s.Text;
    EXPECT_TRUE(p.Errors.empty()) << ::testing::PrintToString(p.Errors);
  }
}

TEST(AsyncsshRSAKex, ARefusedHostKeyEndsTheExchangeWith109) {
  TKvAsyncsshPeer server;
  server.SetKexAlgorithms({"rsa2048-sha256"}).SetHostKeyAlgorithms({"ssh-rsa"});
  server.Start();
  TPeerClient p;
  OnlyKex(p.C, SSH_KEX_RSA2048_SHA256);
  OnlyHostKey(p.C, SSH_PK_RSA);
  p.C.OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool& Validate) { Validate = false; };
  // The socket and Open are driven step by step here instead of through Connect, then the loop
  // waits for the client to report its end.
  p.Socket.SetAddress(server.Host());
  p.Socket.SetPort(server.Port());
  ASSERT_EQ(p.Socket.Connect(10000), 0);
  p.C.SetUserName(server.User());
  p.C.Open();
  p.RunUntil([&] { return p.Ended; }, 20000);
  EXPECT_TRUE(p.Ended);
  EXPECT_EQ(p.Errors, std::vector<int>{SSH_ERROR_HOST_KEY_NOT_VERIFIABLE});
  // No exchange hash was ever accepted, so no session identifier was set.
  EXPECT_TRUE(p.C.SessionIdentifier().empty());
}
