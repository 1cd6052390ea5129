// Identification and algorithm negotiation against a real sshd: the client
// exchanges identification lines and KEXINITs over a socket and must choose
// what the server's log says was chosen. The tests end after the choice.
#include <gtest/gtest.h>

#include <functional>

#include "platform/net/KvSocket.h"
#include "tests/peers/KvSshPeers.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"

namespace {

// Stops where the key exchange would start: the choice is made and both
// KEXINITs are out.
class TChoiceClient : public TKvSSHClient {
 public:
  // Set when negotiation asks for the key exchange, which happens once every algorithm is chosen;
  // RunToChoice stops on it.
  bool Chosen = false;
  TChoiceClient() {
    // The factory's int argument is ignored: whatever exchange was chosen, the stopped one is
    // used.
    KvSSHClientLayersOf(*this).KexFactory = [this](int) {
      Chosen = true;
      return std::make_unique<TStopped>();
    };
  }

 private:
  // The exchange that would start here sends nothing.
  class TStopped : public TKvSSHKexAlgorithm {
    // Start sends nothing, so the server waits for the exchange and the connection stays where
    // negotiation left it.
    void Start(::TKvSSHKexContext&) override {}
    void Handle(TKvSSHKexStep, const uint8_t*, size_t, ::TKvSSHKexContext&) override {}
  };
};

std::string MacName(int Mac) {
  // The server logs an AEAD cipher's tag as an implicit MAC.
  if (Mac == SSH_MA_AES128_GCM || Mac == SSH_MA_AES256_GCM || Mac == SSH_MA_CHACHA20_POLY1305) return "<implicit>";
  // Any other MAC is logged under its table name.
  return SSHMacs[Mac].Name;
}

// Connects the client to the server and pumps until the choice is made or
// the connection ends.
template <class TServer>
void RunToChoice(TServer& Server, TChoiceClient& C, const std::string& ChoiceLogged) {
  TKvSocket socket;
  socket.SetAddress(Server.Host());
  socket.SetPort(Server.Port());
  ASSERT_EQ(socket.Connect(5000), 0);
  bool closed = false;
  int error = 0;
  // Every buffer the client sends goes out whole; a failed send fails the test.
  C.OnSend = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    EXPECT_EQ(socket.SendAll(Buffer, size_t(Size), 5000), 0);
  };
  C.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t got = 0;
    int rc = socket.Receive(Buffer, size_t(MaxSize), got);
    // A successful read of zero bytes with room to spare means the server closed the connection.
    if (rc == 0 && got == 0 && MaxSize > 0) closed = true;  // the server ended
    // On a read error the client sees zero bytes.
    Written = rc == 0 ? int(got) : 0;
  };
  C.OnError = [&](TKvSSHClass*, int Code) { error = Code; };
  C.OnCloseConnection = [&](TKvSSHClass*) { closed = true; };
  C.Open();
  // At most 1000 rounds; the loop also ends when the choice is made, when the connection ends, or
  // when no data arrives within one wait.
  for (int rounds = 0; !C.Chosen && !closed && rounds < 1000; ++rounds) {
    if (!socket.CanReceive(5000)) break;
    C.DataAvailable();
  }
  EXPECT_TRUE(C.Chosen) << "error " << error;
  EXPECT_EQ(error, 0);
  // The server logs its choice once it has our KEXINIT.
  EXPECT_TRUE(Server.WaitForLog(ChoiceLogged));
  C.Close(true);
  socket.Close();
}

template <class TServer>
void ExpectServerAgrees(TServer& Server, TChoiceClient& C) {
  // The server must log exactly one choice; each of its eight names is compared with the table
  // name of the index the client chose, each direction on its own.
  auto choices = Server.KexChoices();
  ASSERT_EQ(choices.size(), 1u);
  const TKvKexChoice& k = choices[0];
  EXPECT_EQ(k.Kex, SSHKexes[C.NegotiatedKex()].Name);
  EXPECT_EQ(k.HostKey, SSHHostKeys[C.NegotiatedHostKey()].Name);
  EXPECT_EQ(k.CipherCS, SSHCiphers[C.NegotiatedCipherC2S()].Name);
  EXPECT_EQ(k.CipherSC, SSHCiphers[C.NegotiatedCipherS2C()].Name);
  EXPECT_EQ(k.MacCS, MacName(C.NegotiatedMacC2S()));
  EXPECT_EQ(k.MacSC, MacName(C.NegotiatedMacS2C()));
  EXPECT_EQ(k.CompressionCS, SSHCompressions[C.NegotiatedCompressionC2S()].Name);
  EXPECT_EQ(k.CompressionSC, SSHCompressions[C.NegotiatedCompressionS2C()].Name);
}

// Config goes into the server's configuration before it starts, and Setup adjusts the client
// before it connects; the expected cipher, MAC and compression are the client-to-server ones.
struct TPeerCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Config;
  std::function<void(TChoiceClient&)> Setup;
  // The choice this configuration must give (also checked against the log).
  int Kex, HostKey, Cipher, Mac, Compression;
};

TEST(SSHNegotiationPeer, ClientAndSshdChooseTheSame) {
  // In the two "f7u12" cases the addendum rides on the server's identification line; with
  // AutoAdjustCiphers left on, the client drops its CTR ciphers and 3des-cbc is the only common
  // cipher left, while with it off aes256-ctr, the client's first common choice, wins.
  const TPeerCase cases[] = {
      {"sshd defaults, the client's own priorities",
       {},
       [](TChoiceClient&) {},
       SSH_KEX_DH_GEX_SHA256, SSH_PK_ECDSA_FIRST + 2, SSH_EA_AES256_CTR, SSH_MA_HMAC_SHA1, SSH_CA_NONE},
      {"sshd defaults, the station's equal priorities",
       {},
       [](TChoiceClient& C) { C.ApplyPriorityProfile(2); },
       SSH_KEX_DH_GEX_SHA256, SSH_PK_ECDSA_FIRST + 2, SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM, SSH_CA_NONE},
      {"old algorithms switched back on",
       {{"KexAlgorithms", "+diffie-hellman-group1-sha1,diffie-hellman-group14-sha1"},
        {"HostKeyAlgorithms", "ssh-rsa"},
        {"Ciphers", "aes128-ctr,3des-cbc,aes128-cbc"},
        {"MACs", "hmac-md5,hmac-sha1"}},
       [](TChoiceClient&) {},
       SSH_KEX_DH_GROUP1_SHA1, SSH_PK_RSA, SSH_EA_AES128_CBC, SSH_MA_HMAC_SHA1, SSH_CA_NONE},
      {"chacha20-poly1305 and delayed compression forced",
       {{"Ciphers", "chacha20-poly1305@openssh.com"}, {"Compression", "yes"}, {"MACs", "hmac-sha2-512"}},
       [](TChoiceClient& C) { C.SetForceCompression(true); },
       SSH_KEX_DH_GEX_SHA256, SSH_PK_ECDSA_FIRST + 2, SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305,
       SSH_CA_ZLIB_OPENSSH},
      {"AutoAdjustCiphers turns the CTR ciphers off for this server",
       {{"VersionAddendum", "f7u12"}, {"Ciphers", "aes256-ctr,aes128-ctr,3des-cbc"}, {"MACs", "hmac-sha2-256"}},
       [](TChoiceClient&) {},
       SSH_KEX_DH_GEX_SHA256, SSH_PK_ECDSA_FIRST + 2, SSH_EA_3DES_CBC, SSH_MA_HMAC_SHA2_256, SSH_CA_NONE},
      {"the same server without AutoAdjustCiphers",
       {{"VersionAddendum", "f7u12"}, {"Ciphers", "aes256-ctr,aes128-ctr,3des-cbc"}, {"MACs", "hmac-sha2-256"}},
       [](TChoiceClient& C) { C.SetAutoAdjustCiphers(false); },
       SSH_KEX_DH_GEX_SHA256, SSH_PK_ECDSA_FIRST + 2, SSH_EA_AES256_CTR, SSH_MA_HMAC_SHA2_256, SSH_CA_NONE},
      {"ECDH and curve25519 on the client's side",
       {{"KexAlgorithms", "ecdh-sha2-nistp384,curve25519-sha256@libssh.org"}, {"HostKeyAlgorithms", "ecdsa-sha2-nistp256"}},
       [](TChoiceClient& C) {
         // Every key exchange from SSH_KEX_ECDH_FIRST to SSH_KEX_CURVE25519_LIBSSH is switched on,
         // so the server's ECDH and curve25519 entries can match.
         for (int i = SSH_KEX_ECDH_FIRST; i <= SSH_KEX_CURVE25519_LIBSSH; ++i) C.SetKexAlgorithms(i, true);
       },
       SSH_KEX_ECDH_FIRST + 1, SSH_PK_ECDSA_FIRST, SSH_EA_AES256_CTR, SSH_MA_HMAC_SHA1, SSH_CA_NONE},
  };
  // Each case starts its own sshd at DEBUG1, the level at which it logs its choice, and gets a
  // fresh client.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvSshdPeer sshd;
    sshd.SetLogLevel("DEBUG1");
    for (const auto& [key, value] : tc.Config) sshd.Set(key, value);
    sshd.Start();
    TChoiceClient c;
    tc.Setup(c);
    // Waits for the server's log line for its server-to-client choice.
    RunToChoice(sshd, c, "kex: server->client cipher");
    // The identification line marked the server as OpenSSH.
    EXPECT_EQ(c.ServerQuirks().OpenSSH, true);
    EXPECT_EQ(c.NegotiatedKex(), tc.Kex);
    EXPECT_EQ(c.NegotiatedHostKey(), tc.HostKey);
    EXPECT_EQ(c.NegotiatedCipherC2S(), tc.Cipher);
    EXPECT_EQ(c.NegotiatedMacC2S(), tc.Mac);
    EXPECT_EQ(c.NegotiatedCompressionC2S(), tc.Compression);
    ExpectServerAgrees(sshd, c);
  }
}

TEST(SSHNegotiationPeer, AsyncsshWithAlgorithmsOpenSSHDropped) {
  // Ciphers, MACs and compression that OpenSSH 9 no longer has.
  TKvAsyncsshPeer server;
  server.SetKexAlgorithms({"diffie-hellman-group14-sha1"})
      .SetHostKeyAlgorithms({"ssh-rsa"})
      .SetCiphers({"arcfour256", "blowfish-cbc"})
      .SetMacs({"hmac-md5", "hmac-sha1-96"})
      .SetCompressions({"none", "zlib"});
  server.Start();
  TChoiceClient c;
  // ForceCompression makes the client take zlib, which the server offers next to none.
  c.SetForceCompression(true);
  // asyncssh logs the exchange it starts at once, the rest only after it.
  RunToChoice(server, c, "Key exchange alg: ");
  EXPECT_EQ(c.NegotiatedKex(), SSH_KEX_DH_GROUP14_SHA1);
  EXPECT_EQ(c.NegotiatedHostKey(), SSH_PK_RSA);
  // blowfish-cbc wins over arcfour256 although the server lists arcfour256 first: the client's
  // order decides.
  EXPECT_EQ(c.NegotiatedCipherC2S(), SSH_EA_BLOWFISH_CBC);
  EXPECT_EQ(c.NegotiatedMacC2S(), SSH_MA_HMAC_SHA1_96);
  EXPECT_EQ(c.NegotiatedCompressionC2S(), SSH_CA_ZLIB);
  // Only the exchange name is in the server's log at this point, so only it is compared.
  auto choices = server.KexChoices();
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].Kex, "diffie-hellman-group14-sha1");
  // It read the client's KEXINIT: our lists, in our order.
  EXPECT_FALSE(server.GrepLog("Encryption algs: blowfish-cbc,arcfour256$").empty());
}

TEST(SSHNegotiationPeer, NoCommonCipherEndsWithError7) {
  TKvSshdPeer sshd;
  sshd.SetLogLevel("DEBUG1");
  sshd.Set("Ciphers", "aes128-ctr");
  sshd.Start();
  TChoiceClient c;
  // The server offers only aes128-ctr and the client switches exactly that one off, so no cipher
  // is common.
  c.SetEncryptionAlgorithms(SSH_EA_AES128_CTR, false);
  TKvSocket socket;
  socket.SetAddress(sshd.Host());
  socket.SetPort(sshd.Port());
  ASSERT_EQ(socket.Connect(5000), 0);
  std::vector<int> errors;
  bool closed = false;
  c.OnSend = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) { socket.SendAll(Buffer, size_t(Size), 5000); };
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t got = 0;
    // Read errors show as zero bytes; closing is detected only through OnCloseConnection, so the
    // loop otherwise ends on the round limit or a wait without data.
    Written = socket.Receive(Buffer, size_t(MaxSize), got) == 0 ? int(got) : 0;
  };
  c.OnError = [&](TKvSSHClass*, int Code) { errors.push_back(Code); };
  c.OnCloseConnection = [&](TKvSSHClass*) { closed = true; };
  c.Open();
  // Unlike RunToChoice this loop does not stop at a choice, which never comes.
  for (int rounds = 0; !closed && rounds < 1000; ++rounds) {
    if (!socket.CanReceive(5000)) break;
    c.DataAvailable();
  }
  // Exactly one error, and it is the unsupported-cipher code.
  EXPECT_EQ(errors, std::vector<int>{SSH_ERROR_UNSUPPORTED_CIPHER});
  // The key exchange factory was never called.
  EXPECT_FALSE(c.Chosen);
  // The server got our DISCONNECT with its text.
  EXPECT_TRUE(sshd.WaitForLog("Unsupported cipher")) << sshd.LogText();
}

}  // namespace
