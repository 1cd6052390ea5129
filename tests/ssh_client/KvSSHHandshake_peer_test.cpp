// The whole handshake with real servers: identification, negotiation, key
// exchange, host-key check, NEWKEYS both ways and the "ssh-userauth"
// service request, which the server answers under the new keys. A server
// that accepts that request has verified our MAC and decrypted our packet;
// our client has done the same with its answer. Each table runs against one
// server start; the server's log must name the same choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/crypto/KvHashFunction.h"

#include "tests/peers/KvSshPeers.h"
#include "tests/ssh_client/HandshakeClient.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

const std::vector<TKvHostKeyType> kClientHostKeys = {TKvHostKeyType::RSA, TKvHostKeyType::DSA,
                                                     TKvHostKeyType::ECDSA256, TKvHostKeyType::ECDSA384,
                                                     TKvHostKeyType::ECDSA521};

template <class TServer>
std::vector<std::string> PublicLines(const TServer& Server, const std::vector<TKvHostKeyType>& Types) {
  std::vector<std::string> lines;
  for (TKvHostKeyType t : Types) lines.push_back(Server.HostKeyPublicLine(t));
  return lines;
}

std::string MacName(int Mac) {
  // Servers log an AEAD cipher's tag as an implicit MAC.
  if (Mac == SSH_MA_AES128_GCM || Mac == SSH_MA_AES256_GCM || Mac == SSH_MA_CHACHA20_POLY1305) return "<implicit>";
  return SSHMacs[Mac].Name;
}

// What a case restricts the client to (-1: the client's own choice).
struct TAlgorithms {
  int Kex = -1, HostKey = -1, Cipher = -1, Mac = -1, Compression = -1;
};

void Restrict(THandshakeClient& C, const TAlgorithms& A) {
  if (A.Kex >= 0) C.OnlyKex(A.Kex);
  if (A.HostKey >= 0) C.OnlyHostKey(A.HostKey);
  if (A.Cipher >= 0) C.OnlyCipher(A.Cipher);
  if (A.Mac >= 0) C.OnlyMac(A.Mac);
  if (A.Compression >= 0) C.OnlyCompression(A.Compression);
}

// One connection up to the accepted service; checks the choice against
// the case and, when the server logs it, against the server's last one.
template <class TServer>
void HandshakeCase(TServer& Server, TKvSSHCustomKeyStorage& Trusted, const TAlgorithms& A,
                   const std::function<std::vector<TKvKexChoice>()>& Logged) {
  THandshakeClient c;
  c.SetTrustedKeys(&Trusted);
  Restrict(c, A);
  TSocketDriver d;
  ASSERT_TRUE(d.Connect(Server.Host(), Server.Port(), c));
  EXPECT_TRUE(d.Run(c, [&] { return c.Accepted; })) << "errors: " << ::testing::PrintToString(c.Errors);
  EXPECT_TRUE(c.Errors.empty()) << ::testing::PrintToString(c.Errors);
  EXPECT_TRUE(c.EncryptionActive());
  EXPECT_EQ(c.Rekeys, 0) << "no OnCiphersNegotiated for the first exchange";
  if (A.Kex >= 0) {
    EXPECT_EQ(c.NegotiatedKex(), A.Kex);
  }
  if (A.HostKey >= 0) {
    EXPECT_EQ(c.NegotiatedHostKey(), A.HostKey);
  }
  if (A.Cipher >= 0) {
    EXPECT_EQ(c.NegotiatedCipherC2S(), A.Cipher);
  }
  if (A.Cipher >= 0) {
    EXPECT_EQ(c.NegotiatedCipherS2C(), A.Cipher);
  }
  if (A.Mac >= 0) {
    EXPECT_EQ(c.NegotiatedMacC2S(), A.Mac);
  }
  if (A.Compression >= 0) {
    EXPECT_EQ(c.NegotiatedCompressionS2C(), A.Compression);
  }
  EXPECT_EQ(c.SessionIdentifier().size(), KvHashSize(c.ExchangeHashAlgorithm()));
  EXPECT_EQ(c.ServerKey()->KeyTypeName(), SSHHostKeys[c.NegotiatedHostKey()].Name);
  if (Logged) {
    auto choices = Logged();
    ASSERT_FALSE(choices.empty());
    const TKvKexChoice& k = choices.back();
    // What the server logs (some log less; an AEAD tag goes by many names).
    auto same = [](const std::string& Logged, const std::string& Ours) {
      if (!Logged.empty() && Ours != "<implicit>") {
        EXPECT_EQ(Logged, Ours);
      }
    };
    EXPECT_EQ(k.Kex, SSHKexes[c.NegotiatedKex()].Name);
    same(k.HostKey, SSHHostKeys[c.NegotiatedHostKey()].Name);
    same(k.CipherCS, SSHCiphers[c.NegotiatedCipherC2S()].Name);
    same(k.CipherSC, SSHCiphers[c.NegotiatedCipherS2C()].Name);
    if (k.MacCS == "<implicit>") {
      EXPECT_EQ(MacName(c.NegotiatedMacC2S()), "<implicit>");
    }
    same(k.MacCS, MacName(c.NegotiatedMacC2S()));
    same(k.MacSC, MacName(c.NegotiatedMacS2C()));
    same(k.CompressionCS, SSHCompressions[c.NegotiatedCompressionC2S()].Name);
    same(k.CompressionSC, SSHCompressions[c.NegotiatedCompressionS2C()].Name);
  }
  c.Close(false);
}

std::string CaseName(const TAlgorithms& A) {
  std::string s;
  if (A.Kex >= 0) s += std::string(" kex ") + SSHKexes[A.Kex].Name;
  if (A.HostKey >= 0) s += std::string(" host key ") + SSHHostKeys[A.HostKey].Name;
  if (A.Cipher >= 0) s += std::string(" cipher ") + SSHCiphers[A.Cipher].Name;
  if (A.Mac >= 0) s += std::string(" MAC ") + SSHMacs[A.Mac].Name;
  if (A.Compression >= 0) s += std::string(" compression ") + SSHCompressions[A.Compression].Name;
  return s;
}

}  // namespace

// Every key exchange, host-key algorithm, cipher and MAC that OpenSSH 9.2
// shares with the tables (ssh -Q kex|key|cipher|mac), one at a time.
TEST(KvSSHHandshakePeer, SshdWithEveryAlgorithmItSharesWithTheTables) {
  TKvSshdPeer sshd;
  sshd.Set("KexAlgorithms", "+diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1")
      .Set("HostKeyAlgorithms", "+ssh-rsa,ssh-dss")
      .Set("Ciphers", "+3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc")
      .Set("MACs", "+hmac-sha1-96,hmac-md5,hmac-md5-96");
  sshd.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(sshd, kClientHostKeys)), 0);

  std::vector<TAlgorithms> cases;
  for (int kex : std::initializer_list<int>{SSH_KEX_DH_GROUP1_SHA1, SSH_KEX_DH_GROUP14_SHA1, SSH_KEX_DH_GEX_SHA1, SSH_KEX_DH_GEX_SHA256,
                  SSH_KEX_ECDH_FIRST, SSH_KEX_ECDH_FIRST + 1, SSH_KEX_ECDH_FIRST + 2, SSH_KEX_CURVE25519_LIBSSH})
    cases.push_back({.Kex = kex});
  for (int hk : std::initializer_list<int>{SSH_PK_RSA, SSH_PK_DSS, SSH_PK_ECDSA_FIRST, SSH_PK_ECDSA_FIRST + 1, SSH_PK_ECDSA_FIRST + 2})
    cases.push_back({.HostKey = hk});
  for (int cipher : std::initializer_list<int>{SSH_EA_3DES_CBC, SSH_EA_AES128_CBC, SSH_EA_AES192_CBC, SSH_EA_AES256_CBC, SSH_EA_AES128_CTR,
                     SSH_EA_AES192_CTR, SSH_EA_AES256_CTR, SSH_EA_AES128_GCM_OPENSSH, SSH_EA_AES256_GCM_OPENSSH,
                     SSH_EA_CHACHA20_POLY1305_OPENSSH})
    cases.push_back({.Cipher = cipher});
  for (int mac : std::initializer_list<int>{SSH_MA_HMAC_SHA1, SSH_MA_HMAC_SHA1_96, SSH_MA_HMAC_SHA2_256, SSH_MA_HMAC_SHA2_512, SSH_MA_HMAC_MD5,
                  SSH_MA_HMAC_MD5_96, SSH_MA_UMAC64, SSH_MA_UMAC128})
    cases.push_back({.Cipher = SSH_EA_AES128_CTR, .Mac = mac});
  // Delayed compression negotiated: it starts only after authentication.
  cases.push_back({.Compression = SSH_CA_ZLIB_OPENSSH});
  for (const auto& a : cases) {
    SCOPED_TRACE(CaseName(a));
    HandshakeCase(sshd, trusted, a, [&] { return sshd.KexChoices(); });
  }
}

// The host key is taken only from the trusted keys or a handler that says
// yes; with neither it is refused (109) and nothing is derived from it.
TEST(KvSSHHandshakePeer, HostKeyTrust) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSSHMemoryKeyStorage trusted, other;
  ASSERT_EQ(LoadTrustedLines(trusted, {sshd.HostKeyPublicLine(TKvHostKeyType::ECDSA256)}), 0);
  ASSERT_EQ(LoadTrustedLines(other, {sshd.HostKeyPublicLine(TKvHostKeyType::ECDSA384)}), 0);
  struct TCase {
    const char* Name;
    TKvSSHCustomKeyStorage* Trusted;
    int Handler;  // -1 none, 0 leaves the flag, 1 sets it
    bool Accepted;
    int HandlerCalls;
  } cases[] = {
      {"neither trusted keys nor handler", nullptr, -1, false, 0},
      {"a handler that does nothing", nullptr, 0, false, 1},
      {"a handler that says yes", nullptr, 1, true, 1},
      {"trusted keys without the key", &other, -1, false, 0},
      {"trusted keys without the key, then the handler", &other, 1, true, 1},
      {"trusted keys with the key: no handler call", &trusted, 0, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    THandshakeClient c;
    c.OnlyHostKey(SSH_PK_ECDSA_FIRST);
    if (tc.Trusted) c.SetTrustedKeys(tc.Trusted);
    int calls = 0;
    bool sawFalse = true;
    if (tc.Handler >= 0)
      c.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
        ++calls;
        sawFalse = sawFalse && !Validate;
        EXPECT_EQ(Key.KeyTypeName(), "ecdsa-sha2-nistp256");
        if (tc.Handler == 1) Validate = true;
      };
    TSocketDriver d;
    ASSERT_TRUE(d.Connect(sshd.Host(), sshd.Port(), c));
    d.Run(c, [&] { return c.Accepted; });
    EXPECT_EQ(c.Accepted, tc.Accepted);
    EXPECT_EQ(calls, tc.HandlerCalls);
    EXPECT_TRUE(sawFalse) << "the handler starts from a refusal";
    if (tc.Accepted) {
      EXPECT_TRUE(c.Errors.empty());
    } else {
      EXPECT_EQ(c.Errors, std::vector<int>{SSH_ERROR_HOST_KEY_NOT_VERIFIABLE});
      EXPECT_FALSE(c.EncryptionActive());
      EXPECT_TRUE(sshd.WaitForLog("Host key not verifiable"));
    }
    c.Close(false);
  }
}

// A relay that changes one byte of the first protected packet from the
// server: the MAC or tag check fails, error 105, and our DISCONNECT still
// reaches the server under our keys.
TEST(KvSSHHandshakePeer, OneFlippedByteIsError105) {
  auto flip = [](THandshakeClient& C, TSocketDriver& D) {
    // Past the length field of the packet (and its padding-length byte).
    D.Tamper = [](size_t Offset, uint8_t& Byte) {
      if (Offset == 8) Byte ^= 0x01;
    };
    D.Run(C, [&] { return !C.Errors.empty(); });
    EXPECT_EQ(C.Errors, std::vector<int>{SSH_ERROR_MAC_ERROR});
    EXPECT_FALSE(C.Accepted);
  };
  {
    TKvSshdPeer sshd;
    sshd.Start();
    TKvSSHMemoryKeyStorage trusted;
    ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(sshd, kClientHostKeys)), 0);
    for (int cipher : {SSH_EA_AES128_GCM_OPENSSH, SSH_EA_AES256_GCM_OPENSSH, SSH_EA_CHACHA20_POLY1305_OPENSSH,
                       SSH_EA_AES128_CTR}) {
      SCOPED_TRACE(SSHCiphers[cipher].Name);
      THandshakeClient c;
      c.SetTrustedKeys(&trusted);
      c.OnlyCipher(cipher);
      c.OnlyMac(SSH_MA_HMAC_SHA2_256);
      TSocketDriver d;
      ASSERT_TRUE(d.Connect(sshd.Host(), sshd.Port(), c));
      flip(c, d);
      EXPECT_TRUE(sshd.WaitForLog("Received disconnect .*Invalid MAC"));
      sshd.Stop();
      sshd.Start();
    }
  }
  // A stream cipher with an HMAC, which OpenSSH no longer has.
  TKvAsyncsshPeer server;
  server.SetCiphers({"arcfour"}).SetMacs({"hmac-sha1"});
  server.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(server, {TKvHostKeyType::RSA, TKvHostKeyType::ECDSA256})), 0);
  THandshakeClient c;
  c.SetTrustedKeys(&trusted);
  TSocketDriver d;
  ASSERT_TRUE(d.Connect(server.Host(), server.Port(), c));
  flip(c, d);
  EXPECT_EQ(c.NegotiatedCipherS2C(), SSH_EA_ARCFOUR);
  EXPECT_EQ(c.NegotiatedMacS2C(), SSH_MA_HMAC_SHA1);
}

namespace {

// A man in the middle on the server's half of the stream (prefix
// truncation): it passes the identification line and the clear packets,
// slips one IGNORE in before the server's NEWKEYS, so that the client's
// numbers run one ahead, and deletes the first protected packet of the
// server (Drop bytes), so that they agree again.
struct TPrefixTruncation {
  size_t Drop = 0;
  bool Identified = false, Inserted = false, Dropped = false;

  void operator()(ByteArray& Came, ByteArray& Passed) {
    auto take = [&](size_t N) {
      Passed.insert(Passed.end(), Came.begin(), Came.begin() + ptrdiff_t(N));
      Came.erase(Came.begin(), Came.begin() + ptrdiff_t(N));
    };
    for (;;) {
      if (!Identified) {
        auto lf = std::find(Came.begin(), Came.end(), uint8_t('\n'));
        if (lf == Came.end()) return;
        take(size_t(lf - Came.begin()) + 1);
        Identified = true;
      } else if (!Inserted) {
        if (Came.size() < 6 || Came.size() < 4 + BE32(Came.data())) return;
        if (Came[5] == SSH_MSG_NEWKEYS) {
          ByteArray ignore = Packet({SSH_MSG_IGNORE, 0, 0, 0, 0});
          Passed.insert(Passed.end(), ignore.begin(), ignore.end());
          Inserted = true;
        }
        take(4 + BE32(Came.data()));
      } else if (!Dropped) {
        if (Came.size() < Drop) return;
        Came.erase(Came.begin(), Came.begin() + ptrdiff_t(Drop));
        Dropped = true;
      } else {
        take(Came.size());
        return;
      }
    }
  }
};

}  // namespace

// OpenSSH 9.2 and the client agree on the strict key exchange, which a
// chacha20-poly1305 session needs against prefix truncation: the man in the
// middle's IGNORE ends the session before any protected packet is taken.
TEST(KvSSHHandshakePeer, StrictKexAgainstPrefixTruncation) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(sshd, kClientHostKeys)), 0);
  {
    THandshakeClient c;
    c.SetTrustedKeys(&trusted);
    c.OnlyCipher(SSH_EA_CHACHA20_POLY1305_OPENSSH);
    TSocketDriver d;
    ASSERT_TRUE(d.Connect(sshd.Host(), sshd.Port(), c));
    EXPECT_TRUE(d.Run(c, [&] { return c.Accepted; })) << ::testing::PrintToString(c.Errors);
    EXPECT_TRUE(c.StrictKex());
    // How sshd's DEBUG1 log shows it: each side's numbers start again.
    EXPECT_TRUE(sshd.WaitForLog("resetting send seqnr"));
    EXPECT_TRUE(sshd.WaitForLog("resetting read seqnr"));
    c.Close(false);
  }
  THandshakeClient c;
  c.SetTrustedKeys(&trusted);
  c.OnlyCipher(SSH_EA_CHACHA20_POLY1305_OPENSSH);
  TPrefixTruncation m;
  // SERVICE_ACCEPT "ssh-userauth": 4 + 24 bytes and the 16-byte tag.
  m.Drop = 44;
  TSocketDriver d;
  d.Relay = [&m](ByteArray& Came, ByteArray& Passed) { m(Came, Passed); };
  ASSERT_TRUE(d.Connect(sshd.Host(), sshd.Port(), c));
  d.Run(c, [&] { return !c.Errors.empty() || c.Accepted; }, 10000);
  EXPECT_TRUE(m.Inserted);
  EXPECT_EQ(c.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
  EXPECT_FALSE(c.Accepted);
  EXPECT_FALSE(c.EncryptionActive()) << "no protected packet was taken";
}

namespace {

// Logs in with the test account's password (our own minimal request: the
// authentication code is not part of this test).
void LogIn(TKvSshdPeer& Sshd, THandshakeClient& C, TSocketDriver& D, TKvSSHCustomKeyStorage& Trusted) {
  C.SetTrustedKeys(&Trusted);
  C.SetUserName(Sshd.Account().User);
  C.LoginPassword = Sshd.Account().Password;
  ASSERT_TRUE(D.Connect(Sshd.Host(), Sshd.Port(), C));
  ASSERT_TRUE(D.Run(C, [&] { return C.LoggedIn || !C.Errors.empty() || C.AuthFailures > 0; }));
  ASSERT_TRUE(C.LoggedIn) << ::testing::PrintToString(C.Errors);
}

// One keep-alive request and its answer: both directions work.
bool RoundTrip(THandshakeClient& C, TSocketDriver& D) {
  int before = C.RequestReplies;
  C.SendKeepAliveRequest();
  return D.Run(C, [&] { return C.RequestReplies > before || !C.Errors.empty(); }) && C.RequestReplies > before;
}

}  // namespace

// sshd re-keys every 32 KiB once the user is in; traffic both ways (large
// IGNOREs from us, keep-alive answers from it) goes on across several
// re-keys, each announced once by OnCiphersNegotiated. With
// zlib@openssh.com both streams start at authentication and start again at
// every re-key.
TEST(KvSSHHandshakePeer, ServerRekeysInTheMiddleOfTraffic) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zlib@openssh.com" : "no compression");
    TKvSshdPeer sshd;
    sshd.Set("RekeyLimit", "32K").Set("Compression", compressed ? "yes" : "no");
    sshd.Start();
    TKvSSHMemoryKeyStorage trusted;
    ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(sshd, kClientHostKeys)), 0);
    THandshakeClient c;
    if (compressed) {
      c.OnlyCompression(SSH_CA_ZLIB_OPENSSH);
      c.OnlyCipher(SSH_EA_CHACHA20_POLY1305_OPENSSH);
    } else {
      c.OnlyCipher(SSH_EA_AES128_CTR);
      c.OnlyMac(SSH_MA_HMAC_SHA2_256);
    }
    TSocketDriver d;
    LogIn(sshd, c, d, trusted);
    EXPECT_EQ(c.L.Packets.Send().Compressing, compressed);
    EXPECT_EQ(c.L.Packets.Receive().Compressing, compressed);
    const ByteArray session = c.SessionIdentifier();
    int sent = 0;
    while (c.Rekeys < 3 && sent < 1000 && c.Errors.empty()) {
      c.SendIgnore(KvRandomBytes(1024));
      c.SendKeepAliveRequest();
      ++sent;
      ASSERT_TRUE(d.Run(c, [&] { return c.RequestReplies == sent || !c.Errors.empty(); })) << "round " << sent;
    }
    EXPECT_TRUE(c.Errors.empty()) << ::testing::PrintToString(c.Errors);
    EXPECT_GE(c.Rekeys, 3) << sent << " rounds";
    EXPECT_EQ(c.RequestReplies, sent);
    EXPECT_TRUE(RoundTrip(c, d));
    EXPECT_EQ(c.SessionIdentifier(), session) << "a re-key leaves the session identifier";
    EXPECT_EQ(c.L.Packets.Send().Compressing, compressed);
    EXPECT_EQ(c.L.Packets.Receive().Compressing, compressed);
    auto choices = sshd.KexChoices();
    EXPECT_EQ(int(choices.size()), c.Rekeys + 1);
    for (const auto& k : choices) EXPECT_EQ(k.CompressionSC, compressed ? "zlib@openssh.com" : "none");
    c.Close(false);
  }
}

// A few hundred exchanges in a row on one connection, started by us and
// rotating through the four families: each new pair of keys must agree
// with the server's, so a shared secret encoded wrongly (one in 256 has a
// leading zero byte, one in two its top bit set) ends the session.
TEST(KvSSHHandshakePeer, HundredsOfRekeysInARow) {
  TKvSshdPeer sshd;
  sshd.SetLogLevel("INFO");
  sshd.Set("KexAlgorithms", "+diffie-hellman-group14-sha1");
  sshd.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(sshd, kClientHostKeys)), 0);
  THandshakeClient c;
  TSocketDriver d;
  LogIn(sshd, c, d, trusted);
  const int families[] = {SSH_KEX_DH_GROUP14_SHA1, SSH_KEX_ECDH_FIRST, SSH_KEX_CURVE25519_LIBSSH,
                          SSH_KEX_DH_GEX_SHA256};
  const int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    c.OnlyKex(families[i % 4]);
    c.RenegotiateCiphers();
    ASSERT_TRUE(d.Run(c, [&] { return c.Rekeys == i + 1 || !c.Errors.empty(); }))
        << "exchange " << i << " " << SSHKexes[families[i % 4]].Name;
    ASSERT_TRUE(c.Errors.empty()) << "exchange " << i << ": " << ::testing::PrintToString(c.Errors);
    ASSERT_EQ(c.NegotiatedKex(), families[i % 4]);
  }
  EXPECT_TRUE(RoundTrip(c, d));
  c.Close(false);
}

// What OpenSSH no longer has, against asyncssh: group1, RC4 in its three
// forms, Blowfish, CAST-128, the MD5 MACs and "zlib", which
// compresses from the first NEWKEYS on (so the service request and its
// answer already are). A few shared ones as a second opinion.
TEST(KvSSHHandshakePeer, AsyncsshWithWhatOpenSSHLacks) {
  TKvAsyncsshPeer server;
  server.SetHostKeys({TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256})
      .SetKexAlgorithms({"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                         "diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha256",
                         "ecdh-sha2-nistp256", "ecdh-sha2-nistp521", "curve25519-sha256@libssh.org"})
      .SetHostKeyAlgorithms({"ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256"})
      .SetCiphers({"arcfour", "arcfour128", "arcfour256", "blowfish-cbc", "cast128-cbc", "3des-cbc", "aes128-ctr",
                   "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"})
      .SetMacs({"hmac-md5", "hmac-md5-96", "hmac-sha1-96", "hmac-sha256@ssh.com", "umac-64@openssh.com",
                "hmac-sha1", "hmac-sha2-512"})
      .SetCompressions({"zlib", "zlib@openssh.com", "none"});
  server.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(server, {TKvHostKeyType::RSA, TKvHostKeyType::DSA,
                                                           TKvHostKeyType::ECDSA256})),
            0);
  const TAlgorithms cases[] = {
      {.Kex = SSH_KEX_DH_GROUP1_SHA1},
      {.Kex = SSH_KEX_DH_GEX_SHA1},
      {.Kex = SSH_KEX_ECDH_FIRST + 2},
      {.Kex = SSH_KEX_CURVE25519_LIBSSH},
      {.HostKey = SSH_PK_DSS},
      {.HostKey = SSH_PK_RSA},
      {.Cipher = SSH_EA_ARCFOUR},
      {.Cipher = SSH_EA_ARCFOUR128},
      {.Cipher = SSH_EA_ARCFOUR256},
      {.Cipher = SSH_EA_BLOWFISH_CBC},
      {.Cipher = SSH_EA_CAST128_CBC},
      {.Cipher = SSH_EA_AES256_GCM_OPENSSH},
      {.Cipher = SSH_EA_CHACHA20_POLY1305_OPENSSH},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_MD5},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_MD5_96},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_SHA1_96},
      // Keyed with 16 bytes, as every implementation of the name does.
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_SHA256_SSHCOM},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_SHA2_512},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_UMAC64},
      {.Compression = SSH_CA_ZLIB},
      {.Cipher = SSH_EA_ARCFOUR256, .Mac = SSH_MA_HMAC_SHA2_512, .Compression = SSH_CA_ZLIB},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(CaseName(a));
    HandshakeCase(server, trusted, a, [&] { return server.KexChoices(); });
  }
}

// dropbear, another implementation of what it shares with the tables.
TEST(KvSSHHandshakePeer, DropbearWithWhatItShares) {
  TKvDropbearPeer server;
  server.SetHostKeys({TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256});
  server.Start();
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(LoadTrustedLines(trusted, PublicLines(server, {TKvHostKeyType::RSA, TKvHostKeyType::DSA,
                                                           TKvHostKeyType::ECDSA256})),
            0);
  const TAlgorithms cases[] = {
      {.Kex = SSH_KEX_DH_GROUP14_SHA1},
      {.Kex = SSH_KEX_ECDH_FIRST},
      {.Kex = SSH_KEX_ECDH_FIRST + 1},
      {.Kex = SSH_KEX_ECDH_FIRST + 2},
      {.Kex = SSH_KEX_CURVE25519_LIBSSH},
      {.HostKey = SSH_PK_RSA},
      {.HostKey = SSH_PK_DSS},
      {.HostKey = SSH_PK_ECDSA_FIRST},
      {.Cipher = SSH_EA_AES128_CTR},
      {.Cipher = SSH_EA_AES256_CTR},
      {.Cipher = SSH_EA_CHACHA20_POLY1305_OPENSSH},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_SHA1},
      {.Cipher = SSH_EA_AES128_CTR, .Mac = SSH_MA_HMAC_SHA2_256},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(CaseName(a));
    HandshakeCase(server, trusted, a, nullptr);
  }
}
