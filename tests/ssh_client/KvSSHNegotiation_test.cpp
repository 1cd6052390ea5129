// Algorithm negotiation: the offering order (with the quicksort of equal
// priorities), the KEXINIT the client sends, the choice of each algorithm
// and the adjustment to old server software.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ssh_client/KvSSHClientLayers.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

// The client with its negotiation layer at hand.
class TNegotiationProbe : public TKvSSHClient {
 public:
  // Bound during member initialisation to the negotiation layer of this same client, before
  // Available and Server are built.
  TKvSSHNegotiator& N = KvSSHClientLayersOf(*this).Negotiation;
  TAllAvailable Available;
  TScriptedServer Server;
  // Reports every algorithm as available, so the sort filters nothing unless a test sets another
  // provider.
  TNegotiationProbe() { SetCryptoProviderManager(&Available); }
  // The server's software name comes with its identification line.
  void SetServerName(const std::string& Name) {
    // Attaches the scripted server, opens the client, feeds it the identification line and pumps
    // it so the client reads the software name.
    Server.Attach(*this);
    Open();
    Server.Send("SSH-2.0-" + Name + "\r\n");
    Server.Pump(*this);
  }
};

// Splits at commas: an empty string gives no items and a trailing comma adds no empty last item,
// but ",," in the middle yields an empty one, which NoNameTwiceAndCompressionOrder looks for.
std::vector<std::string> Split(const std::string& List) {
  std::vector<std::string> r;
  std::stringstream ss(List);
  std::string item;
  while (std::getline(ss, item, ',')) r.push_back(item);
  return r;
}

// Maps each index to its table entry's Name; the array reference lets the table size be deduced.
template <class TTable, size_t N>
std::vector<std::string> NamesOf(const std::vector<int>& Order, const TTable (&Table)[N]) {
  std::vector<std::string> r;
  for (int i : Order) r.push_back(Table[i].Name);
  return r;
}

// The same names joined with commas, as a KEXINIT name-list.
template <class TTable, size_t N>
std::string ListOf(const std::vector<int>& Order, const TTable (&Table)[N]) {
  std::string r;
  for (int i : Order) r += (r.empty() ? "" : ",") + std::string(Table[i].Name);
  return r;
}

TEST(SSHSortAlgorithms, EqualPrioritiesFollowTheQuicksort) {
  // The forwarding component gives every algorithm priority 0.
  const std::vector<std::vector<int>> expected = {{0}, {1, 0}, {2, 1, 0}, {2, 3, 0, 1}};
  for (size_t n = 1; n <= 4; ++n) {
    TNegotiationProbe c;
    c.ApplyPriorityProfile(2);
    // Only the first n key exchanges are on.
    for (int i = 0; i < SSH_KEX_COUNT; ++i) c.SetKexAlgorithms(i, i < int(n));
    c.N.SortAlgorithms();
    EXPECT_EQ(c.KexOrder(), expected[n - 1]) << n << " entries";
  }
}

TEST(SSHSortAlgorithms, StationListsWithEveryAlgorithmOn) {
  // The station's switches (key exchanges 0-3, everything else on, "none"
  // included here) with all priorities 0, everything available.
  TNegotiationProbe c;
  c.ApplyPriorityProfile(2);
  // The none cipher and MAC are switched on for this test only.
  c.SetEncryptionAlgorithms(SSH_EA_NONE, true);
  c.SetMacAlgorithms(SSH_MA_NONE, true);
  c.N.SortAlgorithms();
  EXPECT_EQ(NamesOf(c.KexOrder(), SSHKexes),
            Split("diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha256,"
                  "diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1"));
  EXPECT_EQ(NamesOf(c.HostKeyOrder(), SSHHostKeys),
            Split("ecdsa-sha2-nistk233,ecdsa-sha2-nistb233,ecdsa-sha2-nistp224,ecdsa-sha2-nistk163,"
                  "ecdsa-sha2-nistp192,ecdsa-sha2-nistt571,ecdsa-sha2-curve25519,ecdsa-sha2-nistb409,"
                  "ecdsa-sha2-nistk283,ecdsa-sha2-nistk409,ecdsa-sha2-nistp521,x509v3-sign-dss,spki-sign-rsa,"
                  "x509v3-sign-rsa,ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,pgp-sign-dss,"
                  "spki-sign-dss,pgp-sign-rsa"));
  EXPECT_EQ(NamesOf(c.CipherOrderC2S(), SSHCiphers),
            Split("serpent192-ctr,serpent128-ctr,idea-ctr,serpent256-ctr,twofish256-ctr,blowfish-ctr,3des-ctr,"
                  "twofish192-ctr,twofish128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
                  "chacha20-poly1305@openssh.com,chacha20-poly1305,aes256-gcm,arcfour128,cast128-ctr,aes128-gcm,"
                  "arcfour256,aes256-ctr,aes192-cbc,aes256-cbc,serpent256-cbc,aes128-cbc,twofish128-cbc,"
                  "blowfish-cbc,3des-cbc,twofish192-cbc,twofish256-cbc,des-cbc,none,aes192-ctr,aes128-ctr,"
                  "cast128-cbc,serpent128-cbc,serpent192-cbc,idea-cbc,arcfour"));
  // Both directions use one cipher order.
  EXPECT_EQ(c.CipherOrderS2C(), c.CipherOrderC2S());
  EXPECT_EQ(NamesOf(c.MacOrderC2S(), SSHMacs),
            Split("umac-64@openssh.com,umac-96@openssh.com,hmac-sha256-96@ssh.com,umac-32@openssh.com,"
                  "hmac-sha2-512,chacha20-poly1305@openssh.com,umac-128@openssh.com,hmac-sha2-256,"
                  "hmac-sha256@ssh.com,hmac-md5,hmac-md5-96,hmac-sha1,hmac-sha1-96,hmac-ripemd,"
                  "hmac-ripemd160@openssh.com,none,hmac-ripemd160"));
  // The seventh list is client-to-server compression; without ForceCompression none comes first.
  EXPECT_EQ(c.N.BuildKexInitLists()[6], "none,zlib,zlib@openssh.com");
}

TEST(SSHSortAlgorithms, StationListsWithNoneOff) {
  // The client's defaults keep the "none" cipher and MAC off: the same
  // sort over one entry fewer, which moves the entries around it. On the
  // platform's provider, which has every cipher, MAC and host key of the
  // tables (the host keys in the order of the list above).
  TNegotiationProbe c;
  c.SetCryptoProviderManager(nullptr);
  c.ApplyPriorityProfile(2);
  c.N.SortAlgorithms();
  EXPECT_EQ(ListOf(c.HostKeyOrder(), SSHHostKeys),
            "ecdsa-sha2-nistk233,ecdsa-sha2-nistb233,ecdsa-sha2-nistp224,ecdsa-sha2-nistk163,ecdsa-sha2-nistp192,"
            "ecdsa-sha2-nistt571,ecdsa-sha2-curve25519,ecdsa-sha2-nistb409,ecdsa-sha2-nistk283,ecdsa-sha2-nistk409,"
            "ecdsa-sha2-nistp521,x509v3-sign-dss,spki-sign-rsa,x509v3-sign-rsa,ssh-dss,ssh-rsa,ecdsa-sha2-nistp256,"
            "ecdsa-sha2-nistp384,pgp-sign-dss,spki-sign-dss,pgp-sign-rsa");
  // Compared with the list above, with none missing, the CTR ciphers near the end (aes128-ctr,
  // aes256-ctr, aes192-ctr) change place.
  EXPECT_EQ(ListOf(c.CipherOrderC2S(), SSHCiphers),
            "serpent192-ctr,serpent128-ctr,idea-ctr,serpent256-ctr,twofish256-ctr,blowfish-ctr,3des-ctr,"
            "twofish192-ctr,twofish128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
            "chacha20-poly1305@openssh.com,chacha20-poly1305,aes256-gcm,arcfour128,cast128-ctr,aes128-gcm,arcfour256,"
            "aes192-cbc,aes256-cbc,serpent256-cbc,aes128-cbc,twofish128-cbc,blowfish-cbc,3des-cbc,twofish192-cbc,"
            "twofish256-cbc,aes128-ctr,des-cbc,aes256-ctr,aes192-ctr,cast128-cbc,serpent128-cbc,serpent192-cbc,"
            "idea-cbc,arcfour");
  EXPECT_EQ(ListOf(c.MacOrderC2S(), SSHMacs),
            "umac-64@openssh.com,umac-96@openssh.com,hmac-sha256-96@ssh.com,umac-32@openssh.com,hmac-sha2-512,"
            "chacha20-poly1305@openssh.com,umac-128@openssh.com,hmac-sha2-256,hmac-md5,hmac-md5-96,hmac-sha1,"
            "hmac-sha1-96,hmac-ripemd160@openssh.com,hmac-sha256@ssh.com,hmac-ripemd160,hmac-ripemd");
}

TEST(SSHSortAlgorithms, DefaultPrioritiesGiveTheRankOrder) {
  TNegotiationProbe c;
  c.N.SortAlgorithms();
  auto ranked = [](auto& Table, int Count, const std::vector<int>& Order) {
    // Default priorities sort by Rank strictly ascending, so no two offered entries share a rank.
    for (size_t k = 1; k < Order.size(); ++k) EXPECT_LT(Table[Order[k - 1]].Rank, Table[Order[k]].Rank);
    EXPECT_LE(int(Order.size()), Count);
  };
  ranked(SSHCiphers, SSH_CIPHER_COUNT, c.CipherOrderC2S());
  ranked(SSHMacs, SSH_MAC_COUNT, c.MacOrderC2S());
  ranked(SSHHostKeys, SSH_HOSTKEY_COUNT, c.HostKeyOrder());
  ranked(SSHKexes, SSH_KEX_COUNT, c.KexOrder());
  // aes256-cbc has the lowest rank of the offered ciphers.
  EXPECT_EQ(c.CipherOrderC2S().front(), SSH_EA_AES256_CBC);
  EXPECT_EQ(c.CipherOrderC2S().size(), 36u) << "everything but none";
  EXPECT_EQ(c.MacOrderC2S().size(), 16u) << "not none, not the two tag-only entries";
}

TEST(SSHSortAlgorithms, OnlyAvailableCiphersMacsAndHostKeysAreOffered) {
  // With the provider that reports nothing only compression is still
  // offered (it is not filtered); an exchange the libraries cannot compute
  // is not offered either.
  class TNothing : public TKvCryptoProviderManager {
    bool IsSymmetricSupported(TKvSymAlgorithm, TKvSymMode) const override { return false; }
    bool IsHashSupported(TKvHashAlgorithm) const override { return false; }
    bool IsPublicKeySupported(TKvPublicKeyAlgorithm) const override { return false; }
    bool IsCurveSupported(TKvCurve) const override { return false; }
  } nothing;
  TNegotiationProbe c;
  c.SetCryptoProviderManager(&nothing);
  c.N.SortAlgorithms();
  EXPECT_TRUE(c.KexOrder().empty());
  EXPECT_TRUE(c.CipherOrderC2S().empty());
  EXPECT_TRUE(c.MacOrderC2S().empty());
  // Host keys are filtered out too, since no public key algorithm or curve is reported.
  EXPECT_TRUE(c.HostKeyOrder().empty());
}

TEST(SSHKexInitLists, NoNameTwiceAndCompressionOrder) {
  for (int profile : {0, 2}) {
    for (bool force : {false, true}) {
      TNegotiationProbe c;
      c.ApplyPriorityProfile(profile);
      c.SetForceCompression(force);
      // All key exchanges are on, so every kex name of the table can appear.
      for (int i = 0; i < SSH_KEX_COUNT; ++i) c.SetKexAlgorithms(i, true);
      c.N.SortAlgorithms();
      auto lists = c.N.BuildKexInitLists();
      ASSERT_EQ(lists.size(), 8u);
      for (const auto& l : lists) {
        auto names = Split(l);
        // No list has a name twice or an empty name.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << l;
        for (const auto& n : names) EXPECT_FALSE(n.empty()) << l;
      }
      // GSS-API exchanges need a mechanism: none is registered.
      EXPECT_EQ(lists[0].find("gss-"), std::string::npos);
      EXPECT_EQ(lists[6], force ? "zlib@openssh.com,zlib,none" : "none,zlib,zlib@openssh.com");
      // Both cipher lists are identical.
      EXPECT_EQ(lists[2], lists[3]);
    }
  }
}

struct TChoiceCase {
  const char* Name;
  std::vector<std::string> Server;  // the eight lists; empty entries take the typical ones
  bool ForceCompression;
  int Kex, HostKey, CipherC2S, CipherS2C, MacC2S, MacS2C, CompC2S, CompS2C;
  // The exchange hash the chosen key exchange brings: SHA-1 for group1 and group14, SHA-256 for
  // gex-sha256.
  TKvHashAlgorithm Hash;
};

TEST(SSHNegotiateAlgorithms, ChoosesByTheClientsOrder) {
  // In the first case group14-sha1 is taken although the server lists curve25519 first: the
  // client's order decides, and its kex list under profile 2 holds only the exchanges of
  // StationListsWithEveryAlgorithmOn.
  const TChoiceCase cases[] = {
      {"curve25519 and group14 against the station's kex list",
       {"curve25519-sha256@libssh.org,diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1",
        "hmac-sha1", "none", "none"},
       false, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_RSA, SSH_EA_AES128_CTR, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1,
       SSH_MA_HMAC_SHA1, SSH_CA_NONE, SSH_CA_NONE, TKvHashAlgorithm::SHA1},
      {"only gex-sha256",
       {"diffie-hellman-group-exchange-sha256", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1",
        "none", "none"},
       false, SSH_KEX_DH_GEX_SHA256, SSH_PK_RSA, SSH_EA_AES128_CTR, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1,
       SSH_MA_HMAC_SHA1, SSH_CA_NONE, SSH_CA_NONE, TKvHashAlgorithm::SHA256},
      {"aes256-gcm@openssh.com comes first and brings its tag as MAC",
       {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr,aes256-gcm@openssh.com",
        "aes128-ctr,aes256-gcm@openssh.com", "hmac-sha1", "nothing-we-know", "none", "none"},
       false, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_RSA, SSH_EA_AES256_GCM_OPENSSH, SSH_EA_AES256_GCM_OPENSSH,
       SSH_MA_AES256_GCM, SSH_MA_AES256_GCM, SSH_CA_NONE, SSH_CA_NONE, TKvHashAlgorithm::SHA1},
      {"chacha20-poly1305 in one direction only",
       {"diffie-hellman-group14-sha1", "ssh-rsa", "chacha20-poly1305@openssh.com", "aes128-ctr", "hmac-sha2-256",
        "hmac-sha2-256", "zlib@openssh.com,none", "zlib@openssh.com,none"},
       false, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_RSA, SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_EA_AES128_CTR,
       SSH_MA_CHACHA20_POLY1305, SSH_MA_HMAC_SHA2_256, SSH_CA_NONE, SSH_CA_NONE, TKvHashAlgorithm::SHA1},
      {"ForceCompression takes zlib@openssh.com",
       {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1",
        "zlib@openssh.com,none", "zlib@openssh.com,none"},
       true, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_RSA, SSH_EA_AES128_CTR, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1,
       SSH_MA_HMAC_SHA1, SSH_CA_ZLIB_OPENSSH, SSH_CA_ZLIB_OPENSSH, TKvHashAlgorithm::SHA1},
      {"blanks around the names are dropped",
       {" diffie-hellman-group1-sha1 , x", "  ssh-dss", "x , 3des-cbc ", "3des-cbc", " hmac-md5", "hmac-md5 ",
        " none ", "zlib , none"},
       false, SSH_KEX_DH_GROUP1_SHA1, SSH_PK_DSS, SSH_EA_3DES_CBC, SSH_EA_3DES_CBC, SSH_MA_HMAC_MD5, SSH_MA_HMAC_MD5,
       SSH_CA_NONE, SSH_CA_NONE, TKvHashAlgorithm::SHA1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TNegotiationProbe c;
    c.SetForceCompression(tc.ForceCompression);
    c.ApplyPriorityProfile(2);
    // Profile 2 is applied after ForceCompression is set, and the server's lists are matched
    // directly, without a connection.
    ASSERT_TRUE(c.N.NegotiateAlgorithms(tc.Server));
    EXPECT_EQ(c.NegotiatedKex(), tc.Kex);
    EXPECT_EQ(c.NegotiatedHostKey(), tc.HostKey);
    EXPECT_EQ(c.NegotiatedCipherC2S(), tc.CipherC2S);
    EXPECT_EQ(c.NegotiatedCipherS2C(), tc.CipherS2C);
    // When the cipher is AEAD the MAC is its tag entry and the server's MAC list for that
    // direction is not used: the GCM case passes with "nothing-we-know" as that list.
    EXPECT_EQ(c.NegotiatedMacC2S(), tc.MacC2S);
    EXPECT_EQ(c.NegotiatedMacS2C(), tc.MacS2C);
    EXPECT_EQ(c.NegotiatedCompressionC2S(), tc.CompC2S);
    EXPECT_EQ(c.NegotiatedCompressionS2C(), tc.CompS2C);
    EXPECT_EQ(c.ExchangeHashAlgorithm(), tc.Hash);
  }
}

TEST(SSHNegotiateAlgorithms, NoCommonAlgorithmInAnyListIsError7) {
  const std::vector<std::string> good = {"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr",
                                         "hmac-sha1", "hmac-sha1", "none", "none"};
  for (size_t kind = 0; kind < 8; ++kind) {
    SCOPED_TRACE(kind);
    auto server = good;
    // Another letter case is another name.
    server[kind] = kind == 2 ? "AES128-CTR" : "no-such-name";
    TNegotiationProbe c;
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    EXPECT_FALSE(c.N.NegotiateAlgorithms(server));
    // Every list gives the same error code, not only the cipher lists.
    EXPECT_EQ(s.Errors, std::vector<int>{SSH_ERROR_UNSUPPORTED_CIPHER});
  }
}

TEST(SSHNegotiateAlgorithms, AutoAdjustCutsTheOrderToTheServersNames) {
  TNegotiationProbe c;
  // AutoAdjustCiphers is on unless switched off, so the server name takes effect.
  c.SetServerName("OpenSSH_9.2p1");
  std::vector<std::string> server = {"diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", "ssh-rsa",
                                     "aes128-ctr,aes256-ctr", "aes256-ctr", "hmac-sha1,hmac-sha2-256",
                                     "hmac-sha1", "none", "none"};
  ASSERT_TRUE(c.N.NegotiateAlgorithms(server));
  // After negotiation each stored order is cut to the names the server offered, still in the
  // client's order: the server sent aes128-ctr before aes256-ctr, yet aes256-ctr stays first.
  EXPECT_EQ(c.KexOrder(), (std::vector<int>{SSH_KEX_DH_GROUP1_SHA1, SSH_KEX_DH_GROUP14_SHA1}));
  EXPECT_EQ(c.CipherOrderC2S(), (std::vector<int>{SSH_EA_AES256_CTR, SSH_EA_AES128_CTR}));
  // Server to client has only aes256-ctr, the one name the server listed for that direction.
  EXPECT_EQ(c.CipherOrderS2C(), (std::vector<int>{SSH_EA_AES256_CTR}));
  EXPECT_EQ(c.MacOrderC2S(), (std::vector<int>{SSH_MA_HMAC_SHA1, SSH_MA_HMAC_SHA2_256}));
  // Without it the order stays whole.
  TNegotiationProbe d;
  d.SetAutoAdjustCiphers(false);
  ASSERT_TRUE(d.N.NegotiateAlgorithms(server));
  // Without AutoAdjustCiphers the full order of 36 ciphers remains.
  EXPECT_EQ(d.CipherOrderC2S().size(), 36u);
}

struct TAdjustCase {
  const char* Software;
  std::vector<int> CiphersOn;   // exactly these ciphers stay on (empty: not restricted)
  std::vector<int> CiphersOff;  // these are switched off
  std::vector<int> MacsOff;
  std::vector<int> KexOn;       // these kexes are on
};

TEST(SSHAdjustCiphersForServer, OldServersAndQuirks) {
  const TAdjustCase cases[] = {
      {"OpenSSH_3.4p1", {SSH_EA_3DES_CBC, SSH_EA_DES_CBC}, {}, {}, {SSH_KEX_DH_GROUP1_SHA1}},
      {"OpenSSH_3.6.1p2", {SSH_EA_3DES_CBC, SSH_EA_AES256_CBC, SSH_EA_AES128_CBC, SSH_EA_DES_CBC}, {}, {},
       {SSH_KEX_DH_GROUP1_SHA1}},
      {"mod_sftp/0.9.7",
       {SSH_EA_3DES_CBC, SSH_EA_AES256_CBC, SSH_EA_AES128_CBC, SSH_EA_DES_CBC}, {}, {},
       {SSH_KEX_DH_GROUP1_SHA1, SSH_KEX_DH_GROUP14_SHA1}},
      {"mod_sftp/0.9.8",
       {SSH_EA_3DES_CBC, SSH_EA_AES256_CBC, SSH_EA_AES128_CBC, SSH_EA_DES_CBC, SSH_EA_AES128_CTR, SSH_EA_AES256_CTR},
       {}, {}, {SSH_KEX_DH_GROUP1_SHA1, SSH_KEX_DH_GROUP14_SHA1}},
      {"NOS-SSH_2.0", {SSH_EA_3DES_CBC}, {}, {}, {SSH_KEX_DH_GROUP1_SHA1}},
      {"FreSSH.1", {SSH_EA_3DES_CBC, SSH_EA_DES_CBC}, {}, {}, {SSH_KEX_DH_GROUP1_SHA1, SSH_KEX_DH_GEX_SHA1}},
      {"SecureLink SSH Server", {}, {SSH_EA_ARCFOUR128, SSH_EA_ARCFOUR256}, {}, {}},
      {"Integrated SSH Server", {}, {SSH_EA_ARCFOUR128, SSH_EA_TWOFISH128_CBC, SSH_EA_TWOFISH256_CBC}, {}, {}},
      {"ROSSSH Mikrotik_v2.9", {}, {}, {SSH_MA_HMAC_RIPEMD160, SSH_MA_HMAC_RIPEMD, SSH_MA_HMAC_RIPEMD160_OPENSSH}, {}},
      {"f7u12", {}, {SSH_EA_AES128_CTR, SSH_EA_CAST128_CTR, SSH_EA_IDEA_CTR}, {}, {}},
      {"SSH Tectia Server 6", {}, {}, {SSH_MA_HMAC_SHA256_SSHCOM, SSH_MA_HMAC_SHA256_96_SSHCOM}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Software);
    TNegotiationProbe c;
    // The quirk flags come from the identification line.
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    // The software name follows "SSH-2.0-" in the identification line, and the quirk flags are
    // taken from it.
    s.Send(std::string("SSH-2.0-") + tc.Software + "\r\n");
    s.Pump(c);
    // Applies those flags to the client's algorithm switches.
    c.N.AdjustCiphersForServer();
    if (!tc.CiphersOn.empty()) {
      // When CiphersOn is given, every cipher of the table is checked: exactly those are on.
      for (int i = 0; i < SSH_CIPHER_COUNT; ++i) {
        bool want = std::find(tc.CiphersOn.begin(), tc.CiphersOn.end(), i) != tc.CiphersOn.end();
        EXPECT_EQ(c.EncryptionAlgorithms(i), want) << SSHCiphers[i].Name;
      }
    }
    for (int i : tc.CiphersOff) EXPECT_FALSE(c.EncryptionAlgorithms(i)) << SSHCiphers[i].Name;
    for (int i : tc.MacsOff) EXPECT_FALSE(c.MacAlgorithms(i)) << SSHMacs[i].Name;
    for (int i : tc.KexOn) EXPECT_TRUE(c.KexAlgorithms(i)) << SSHKexes[i].Name;
    if (tc.CiphersOn.empty()) {
      // Servers with no cipher restriction keep aes256-cbc and hmac-sha2-256.
      EXPECT_TRUE(c.EncryptionAlgorithms(SSH_EA_AES256_CBC)) << "not restricted";
      EXPECT_TRUE(c.MacAlgorithms(SSH_MA_HMAC_SHA2_256));
    }
  }
  // A modern server changes nothing.
  TNegotiationProbe c;
  c.SetServerName("OpenSSH_9.2p1 Debian-2+deb12u3");
  c.N.AdjustCiphersForServer();
  // The defaults remain: every cipher and MAC on except none.
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) EXPECT_EQ(c.EncryptionAlgorithms(i), i != SSH_EA_NONE);
  for (int i = 0; i < SSH_MAC_COUNT; ++i) EXPECT_EQ(c.MacAlgorithms(i), i != SSH_MA_NONE);
}

}  // namespace
