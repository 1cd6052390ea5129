// The key-exchange handlers against a scripted server: what a real server
// never sends. The server's public value out of range, a group smaller
// than asked for, curve points that are no points, replies out of turn, a
// transient RSA key that would expose the secret; each ends the connection
// before any NEWKEYS, with the code that says why. Also what other families'
// messages do during a Diffie-Hellman exchange.
#include <gtest/gtest.h>

#include <memory>

#include "platform/crypto/KvKeyAgreement.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/Weierstrass25519Vectors.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

struct TKexSession {
  TKvSSHClient C;
  TScriptedServer S;
  explicit TKexSession(const std::string& Kex, const std::string& Mac = "hmac-sha1") {
    for (int i = 0; i < SSH_KEX_COUNT; ++i) C.SetKexAlgorithms(i, true);
    C.OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    S.Attach(C);
    C.Open();
    S.Send("SSH-2.0-OpenSSH_9.2p1\r\n");
    S.SendPacket(KexInitPayload({Kex, "ssh-rsa", "aes128-ctr", "aes128-ctr", Mac, Mac, "none", "none"}));
    S.Pump(C);
  }
  ByteArray LastClientPayload() const {
    auto p = S.ClientPayloads();
    return p.empty() ? ByteArray() : p.back();
  }
  bool SentNewKeys() const {
    for (uint8_t m : S.ClientMessageNumbers())
      if (m == SSH_MSG_NEWKEYS) return true;
    return false;
  }
  // A reply with a public value as the server wrote it (raw mpint bytes).
  void Reply(uint8_t Number, const ByteArray& RawValue) {
    S.SendPacket(TKvSSHWriter(Number).String("not a key").String(RawValue).String("no signature").Take());
    S.Pump(C);
  }
};

TEST(SSHKeyExchange, FixedGroupRefusesAServerValueOutOfRange) {
  const ByteArray p = KvDHGroup14Prime();
  ByteArray above(p.size() + 1, 0);
  above[0] = 1;  // 2^2048, above p
  const struct {
    const char* Name;
    ByteArray F;
  } cases[] = {
      {"0", {}},
      {"1", {1}},
      {"p - 1", MPIntBytes(Minus1(p))},
      {"p", MPIntBytes(p)},
      {"2^2048", above},
      {"negative", {0x80, 0x01}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKexSession t("diffie-hellman-group14-sha1");
    ByteArray init = t.LastClientPayload();
    ASSERT_EQ(init.at(0), SSH_MSG_KEXDH_INIT);
    // e itself is no longer than p.
    TKvSSHReader r(init.data() + 1, init.size() - 1);
    ByteArray e = r.MPInt();
    EXPECT_LE(e.size(), p.size());
    t.Reply(SSH_MSG_KEXDH_REPLY, tc.F);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_FALSE(t.SentNewKeys());
    ASSERT_EQ(t.LastClientPayload().at(0), SSH_MSG_DISCONNECT) << ::testing::PrintToString(t.S.ClientMessageNumbers());
    EXPECT_EQ(ReadDisconnect(t.LastClientPayload()).second, "Key exchange failed");
  }
  // A value in range passes on to the host-key check, which cannot read
  // this K_S.
  TKexSession ok("diffie-hellman-group14-sha1");
  ok.Reply(SSH_MSG_KEXDH_REPLY, {2});
  EXPECT_EQ(ok.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET});
}

TEST(SSHKeyExchange, GroupExchangeRequestAndGroupChecks) {
  // The request: min 1024, n from the negotiated sizes, max 8192.
  for (auto [mac, n] : {std::pair<const char*, uint32_t>{"hmac-sha1", 1024}, {"hmac-sha2-512", 2048}}) {
    TKexSession t("diffie-hellman-group-exchange-sha256", mac);
    ByteArray req = t.LastClientPayload();
    ASSERT_EQ(req.size(), 13u);
    EXPECT_EQ(req[0], SSH_MSG_KEX_DH_GEX_REQUEST);
    EXPECT_EQ(BE32(req.data() + 1), 1024u);
    EXPECT_EQ(BE32(req.data() + 5), n) << mac;
    EXPECT_EQ(BE32(req.data() + 9), 8192u);
  }
  // A group below the minimum asked for.
  {
    TKexSession t("diffie-hellman-group-exchange-sha1");
    ByteArray small(64, 0xFF);  // 512 bits, odd
    t.S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(small).MPInt({2}).Take());
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_FALSE(t.SentNewKeys());
  }
  // A group of the minimum size is taken, and then f is checked as for
  // the fixed groups.
  {
    TKexSession t("diffie-hellman-group-exchange-sha1");
    t.S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(KvDHGroup1Prime()).MPInt({2}).Take());
    t.S.Pump(t.C);
    ASSERT_TRUE(t.S.Errors.empty());
    ASSERT_EQ(t.LastClientPayload().at(0), SSH_MSG_KEX_DH_GEX_INIT);
    // A second group is out of turn.
    TKexSession u("diffie-hellman-group-exchange-sha1");
    u.S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(KvDHGroup1Prime()).MPInt({2}).Take());
    u.S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(KvDHGroup1Prime()).MPInt({2}).Take());
    u.S.Pump(u.C);
    EXPECT_EQ(u.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
    t.Reply(SSH_MSG_KEX_DH_GEX_REPLY, MPIntBytes(KvDHGroup1Prime()));
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_FALSE(t.SentNewKeys());
  }
  // The reply before the group.
  {
    TKexSession t("diffie-hellman-group-exchange-sha256");
    t.Reply(SSH_MSG_KEX_DH_GEX_REPLY, {2});
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
  }
  // A generator outside 2 .. p - 2.
  {
    TKexSession t("diffie-hellman-group-exchange-sha256");
    t.S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(KvDHGroup14Prime()).MPInt({1}).Take());
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
  }
}

TEST(SSHKeyExchange, CurvePointsThatAreNoPoints) {
  ByteArray offCurve(65, 0x11);
  offCurve[0] = 4;
  ByteArray compressed(33, 0x11);
  compressed[0] = 2;
  const struct {
    const char* Kex;
    ByteArray QS;
    int Error;
  } cases[] = {
      {"ecdh-sha2-nistp256", compressed, SSH_ERROR_INVALID_PACKET},
      {"ecdh-sha2-nistp256", {}, SSH_ERROR_INVALID_PACKET},
      {"ecdh-sha2-nistp256", offCurve, SSH_ERROR_KEY_EXCHANGE_FAILED},
      {"ecdh-sha2-nistp384", offCurve, SSH_ERROR_KEY_EXCHANGE_FAILED},  // the size of another curve
      {"ecdh-sha2-curve25519", w25519::Order2, SSH_ERROR_KEY_EXCHANGE_FAILED},  // outside the prime-order subgroup
      {"curve25519-sha256@libssh.org", ByteArray(31, 9), SSH_ERROR_INVALID_PACKET},
      {"curve25519-sha256@libssh.org", ByteArray(32, 0), SSH_ERROR_KEY_EXCHANGE_FAILED},  // low order
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.Kex) + " " + std::to_string(tc.QS.size()));
    TKexSession t(tc.Kex);
    ByteArray init = t.LastClientPayload();
    ASSERT_EQ(init.at(0), SSH_MSG_KEX_ECDH_INIT);
    TKvSSHReader r(init.data() + 1, init.size() - 1);
    ByteArray qc = r.String();
    EXPECT_EQ(qc.size(), std::string(tc.Kex).rfind("curve25519-", 0) == 0 ? 32u
                         : std::string(tc.Kex).find("384") != std::string::npos ? 97u
                                                                                 : 65u);
    t.Reply(SSH_MSG_KEX_ECDH_REPLY, tc.QS);
    EXPECT_EQ(t.S.Errors, std::vector<int>{tc.Error});
    EXPECT_FALSE(t.SentNewKeys());
  }
}

TEST(SSHKeyExchange, RepliesOutOfTurnAndTheRSAExchangeWaitingForItsKey) {
  // NEWKEYS before any exchange result.
  {
    TKexSession t("curve25519-sha256@libssh.org");
    t.S.SendPacket({SSH_MSG_NEWKEYS});
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
    EXPECT_FALSE(t.C.EncryptionActive());
  }
  // A second reply after a refused first one changes nothing: the
  // connection has ended.
  {
    TKexSession t("ecdh-sha2-nistp256");
    t.Reply(SSH_MSG_KEX_ECDH_REPLY, {});
    t.Reply(SSH_MSG_KEX_ECDH_REPLY, {});
    EXPECT_EQ(t.S.Errors.size(), 1u);
  }
  // The RSA exchange waits for the server's transient key: its DONE first
  // is out of turn.
  {
    TKexSession t("rsa2048-sha256");
    EXPECT_TRUE(t.S.Errors.empty());
    t.Reply(SSH_MSG_KEXRSA_DONE, {});
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
  }
}

}  // namespace

namespace {

// Every ECDH entry of the table: where the library has the curve, the
// client's point has the curve's size and a valid server point yields a
// shared secret (the exchange goes on to the host-key check, which cannot
// read this K_S); where it has not, the exchange is refused at its start.
TEST(SSHKeyExchange, EveryECDHCurveOfTheTable) {
  int computed = 0;
  for (int kex = SSH_KEX_ECDH_FIRST; kex <= SSH_KEX_ECDH_LAST; ++kex) {
    SCOPED_TRACE(SSHKexes[kex].Name);
    TKvECDHKeyAgreement server;
    const bool available = server.SetCurve(SSHCurves[SSHKexes[kex].Curve].Curve);
    TKexSession t(SSHKexes[kex].Name);
    if (!available) {
      // Not offered at all, so a server that only has it shares nothing.
      EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_UNSUPPORTED_CIPHER});
      continue;
    }
    ByteArray init = t.LastClientPayload();
    ASSERT_EQ(init.at(0), SSH_MSG_KEX_ECDH_INIT);
    TKvSSHReader r(init.data() + 1, init.size() - 1);
    EXPECT_EQ(r.String().size(), size_t(1 + 2 * server.FieldBytes()));
    server.GenerateKey();
    t.Reply(SSH_MSG_KEX_ECDH_REPLY, server.PublicPoint());
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET});
    ++computed;
  }
  // The prime curves at least; the binary ones where OpenSSL was built with them.
  EXPECT_GE(computed, 6);
  RecordProperty("curves", computed);
}

}  // namespace

namespace {

// An "ssh-rsa" blob of a key made once for the file: generation is slow.
ByteArray RSABlob(const ByteArray& E, const ByteArray& N) {
  return Concat({WriteString(BytesOf("ssh-rsa")), WriteMPInt(E), WriteMPInt(N)});
}
const TKvRSAKeyMaterial& RSAKey2048() {
  static const std::unique_ptr<TKvRSAKeyMaterial> key = [] {
    auto k = std::make_unique<TKvRSAKeyMaterial>();
    k->Generate(2048);
    return k;
  }();
  return *key;
}
ByteArray RSAHostKeyBlob() {
  ByteArray n, e;
  RSAKey2048().GetPublic(n, e);
  return RSABlob(e, n);
}
ByteArray KexRSAPubKey(const ByteArray& TransientKey) {
  return TKvSSHWriter(SSH_MSG_KEXRSA_PUBKEY).String(RSAHostKeyBlob()).String(TransientKey).Take();
}

bool Sent(const TKexSession& T, uint8_t Number) {
  for (uint8_t m : T.S.ClientMessageNumbers())
    if (m == Number) return true;
  return false;
}

// A transient key under which the encrypted secret could be read back
// (e = 1 leaves it as it is; an even e or n makes the encryption no
// permutation) is refused before the secret goes out.
TEST(SSHKeyExchange, TheRSAExchangeRefusesATransientKeyThatExposesTheSecret) {
  ByteArray n, e;
  RSAKey2048().GetPublic(n, e);
  ByteArray evenN = n;
  evenN.back() &= 0xFE;
  const struct {
    const char* Name;
    ByteArray E, N;
    bool Taken;
  } cases[] = {
      {"e = 65537", e, n, true},
      {"e = 3", {3}, n, true},
      {"e = 1", {1}, n, false},
      {"e = 2", {2}, n, false},
      {"e = 65536", {1, 0, 0}, n, false},
      {"n even", e, evenN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKexSession t("rsa2048-sha256");
    t.S.SendPacket(KexRSAPubKey(RSABlob(c.E, c.N)));
    t.S.Pump(t.C);
    EXPECT_EQ(Sent(t, SSH_MSG_KEXRSA_SECRET), c.Taken);
    if (c.Taken) {
      EXPECT_TRUE(t.S.Errors.empty()) << ::testing::PrintToString(t.S.Errors);
      continue;
    }
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET});
    EXPECT_EQ(t.S.Closed, 1);
  }
}

// A host key in KEXRSA_PUBKEY that gives no key to check (unreadable, of
// another kind than negotiated, cut short) is as unverifiable as one the
// handler refused: 109, before the handler is asked and before any secret
// goes out; also when the message comes during another exchange.
TEST(SSHKeyExchange, TheRSAExchangeRefusesAHostKeyItCannotVerify) {
  const ByteArray rsa = RSAHostKeyBlob();
  const ByteArray dss = Concat({WriteString(BytesOf("ssh-dss")), WriteMPInt({0x7F}), WriteMPInt({0x11}),
                                WriteMPInt({2}), WriteMPInt({3})});
  const struct {
    const char* Name;
    const char* Kex;
    ByteArray HostKey;
  } cases[] = {
      {"not a key blob", "rsa1024-sha1", WriteString(BytesOf("not a key"))},
      {"empty", "rsa2048-sha256", {}},
      {"ssh-dss under ssh-rsa", "rsa2048-sha256", dss},
      {"ssh-rsa without its modulus", "rsa2048-sha256", ByteArray(rsa.begin(), rsa.begin() + 20)},
      {"unreadable during a Diffie-Hellman exchange", "diffie-hellman-group14-sha1", WriteString(BytesOf("x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKexSession t(c.Kex);
    int validations = 0;
    t.C.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++validations;
      Validate = true;
    };
    t.S.SendPacket(TKvSSHWriter(SSH_MSG_KEXRSA_PUBKEY).String(c.HostKey).String(rsa).Take());
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_HOST_KEY_NOT_VERIFIABLE});
    EXPECT_EQ(validations, 0);
    EXPECT_FALSE(Sent(t, SSH_MSG_KEXRSA_SECRET));
    ASSERT_EQ(t.LastClientPayload().at(0), SSH_MSG_DISCONNECT);
    EXPECT_EQ(ReadDisconnect(t.LastClientPayload()).second, "Host key not verifiable");
  }
}

// During a Diffie-Hellman exchange: the server's GSS-API error is only
// recorded, and the RSA exchange's transient key has its host key checked
// (the handler's answer counts) before the message is refused.
TEST(SSHKeyExchange, MessagesOfOtherFamiliesDuringADiffieHellmanExchange) {
  {
    TKexSession t("diffie-hellman-group14-sha1");
    const size_t sent = t.S.ClientPayloads().size();
    t.S.SendPacket(TKvSSHWriter(SSH_MSG_KEXGSS_ERROR).UInt32(851968).UInt32(5).String("No credentials").String("").Take());
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_GSS_KEX});
    EXPECT_EQ(t.C.ServerDisconnectText(), "No credentials (851968, 5)");
    EXPECT_EQ(t.S.ClientPayloads().size(), sent);
    EXPECT_EQ(t.S.Closed, 0);
  }
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "key accepted" : "key refused");
    TKexSession t("diffie-hellman-group14-sha1");
    int validations = 0;
    ByteArray seen;
    t.C.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
      ++validations;
      seen = Key.RSAModulus();
      Validate = accept;
    };
    t.S.SendPacket(KexRSAPubKey(RSAHostKeyBlob()));
    t.S.Pump(t.C);
    EXPECT_EQ(validations, 1);
    ByteArray n, e;
    RSAKey2048().GetPublic(n, e);
    EXPECT_EQ(MPIntBytes(seen), MPIntBytes(n));
    EXPECT_EQ(t.S.Errors, std::vector<int>{accept ? SSH_ERROR_INVALID_PACKET : SSH_ERROR_HOST_KEY_NOT_VERIFIABLE});
    EXPECT_FALSE(Sent(t, SSH_MSG_KEXRSA_SECRET));
    EXPECT_FALSE(t.SentNewKeys());
    EXPECT_EQ(t.S.Closed, 1);
  }
}

}  // namespace
