// The key methods against a scripted server: the walk over the key storage
// with its passes (RSA forms, certificates), PK_OK with and without a
// private part and OnPrivateKeyNeeded, the signed request and what it
// covers, agents that list odd keys, refuse or answer nonsense, and
// host-based requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHAuthKeys.h"
#include "tests/platform/KvToolRunner.h"
#include "tests/ssh_client/AuthScript.h"
#include "tests/ssh_client/KvSSHAuthAgentFake.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

using Events = std::vector<std::string>;

const ByteArray kSessionId(32, 0x3C);

// A session whose key exchange left kSessionId.
struct TKeySession : TSession {
  TKvSSHMemoryKeyStorage Keys;
  explicit TKeySession(int Types) : TSession(Types) {
    C.L.KexState.SessionIdentifier = kSessionId;
    C.SetKeyStorage(&Keys);
  }
};

// A "publickey" or "hostbased" request read back.
struct TKeyRequest {
  std::string Method;
  bool Signed = false;
  std::string Name;
  ByteArray Blob, HostName, HostUser, Signature;
  size_t SignatureAt = 0;  // bytes of the request before the signature string
};

TKeyRequest ReadKeyRequest(const ByteArray& Payload) {
  TRequest q = ReadRequest(Payload);
  TKeyRequest k;
  k.Method = q.Method;
  if (q.Method == "publickey") {
    k.Signed = q.Rest.Boolean();
    k.Name = q.Rest.Text();
    k.Blob = q.Rest.String();
    k.Signed = k.Signed && !q.Rest.AtEnd();
  } else if (q.Method == "hostbased") {
    k.Name = q.Rest.Text();
    k.Blob = q.Rest.String();
    k.HostName = q.Rest.String();
    k.HostUser = q.Rest.String();
    k.Signed = true;
  }
  if (k.Signed) {
    k.SignatureAt = Payload.size() - q.Rest.Remaining();
    k.Signature = q.Rest.String();
  }
  if (!k.Name.empty()) {
    EXPECT_TRUE(q.Rest.AtEnd());
  }
  return k;
}

// Every key request the client sent.
std::vector<TKeyRequest> KeyRequests(const TSession& T) {
  std::vector<TKeyRequest> out;
  for (const ByteArray& p : T.Sent()) {
    if (p.empty() || p[0] != SSH_MSG_USERAUTH_REQUEST) continue;
    TKeyRequest k = ReadKeyRequest(p);
    if (k.Method == "publickey" || k.Method == "hostbased") out.push_back(k);
  }
  return out;
}

ByteArray PKOK(const TKeyRequest& Q) {
  TKvSSHWriter w(SSH_MSG_USERAUTH_PK_OK);
  w.String(Q.Name).String(Q.Blob);
  return w.Take();
}

// The signed request's signature verifies with Key over what it covers.
void ExpectSignedBy(const TKvSSHKey& Key, const ByteArray& Payload) {
  TKeyRequest q = ReadKeyRequest(Payload);
  ASSERT_TRUE(q.Signed);
  ByteArray covered = SSHSignedData(kSessionId, ByteArray(Payload.begin(), Payload.begin() + ptrdiff_t(q.SignatureAt)));
  EXPECT_TRUE(Key.VerifyData(covered, q.Signature));
  TKvSSHReader r(q.Signature);
  EXPECT_EQ(r.Text(), q.Name);
  if (Key.Algorithm() == SSH_KEY_RSA) {
    // Always the modulus length, whatever the value's leading bytes.
    size_t modulus = Key.RSAModulus().size() - (Key.RSAModulus()[0] == 0 ? 1 : 0);
    EXPECT_EQ(r.String().size(), modulus);
  }
}

// ---- The walk ----

TEST(AuthPublicKey, TwoRSAKeysRefusedGoThroughEveryFormThenFail) {
  TKeySession t(SSH_AUTH_PUBLICKEY);
  auto a = MakeRSAKey(1024), b = MakeRSAKey(1024);
  t.Keys.Add(*a);
  t.Keys.Add(*b);
  t.StartWith("publickey");
  for (int i = 0; i < 5; ++i) t.SendAndPump(TSession::Failure("publickey", false));
  ASSERT_EQ(t.Events.back(), "attempt 2 key");
  t.SendAndPump(TSession::Failure("publickey", false));
  std::vector<std::pair<std::string, ByteArray>> offered;
  for (const auto& q : KeyRequests(t)) {
    EXPECT_FALSE(q.Signed);
    offered.emplace_back(q.Name, q.Blob);
  }
  const ByteArray& ka = a->PublicKeyBlob();
  const ByteArray& kb = b->PublicKeyBlob();
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, ByteArray>>{{"rsa-sha2-512", ka},
                                                                      {"rsa-sha2-512", kb},
                                                                      {"rsa-sha2-256", ka},
                                                                      {"rsa-sha2-256", kb},
                                                                      {"ssh-rsa", ka},
                                                                      {"ssh-rsa", kb}}));
  Events expected{"start 130"};
  for (int i = 0; i < 6; ++i) expected.push_back("attempt 2 key");
  expected.insert(expected.end(), {"failed 2", "error 114"});
  EXPECT_EQ(t.Events, expected);
}

// EC and DSA keys go once, in their own names; a key of no kind and an
// empty storage are passed over without a request.
TEST(AuthPublicKey, KindsAndKeysThatCannotBeOffered) {
  TKeySession t(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
  TKvSSHKey none;
  auto ec = MakeECKey(1);
  auto dsa = MakePrivateKey(TKvPublicKeyAlgorithm::DSA);
  t.Keys.Add(none);
  t.Keys.Add(*ec);
  t.Keys.Add(none);
  t.Keys.Add(*dsa);
  t.StartWith("publickey,password");
  t.SendAndPump(TSession::Failure("publickey,password", false));
  t.SendAndPump(TSession::Failure("publickey,password", false));
  auto q = KeyRequests(t);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Name, "ecdsa-sha2-nistp384");
  EXPECT_EQ(q[0].Blob, ec->PublicKeyBlob());
  EXPECT_EQ(q[1].Name, "ssh-dss");
  EXPECT_EQ(t.Events, (Events{"start 134", "attempt 2 key", "attempt 2 key", "failed 2", "attempt 4"}));

  TKeySession empty(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
  empty.StartWith("publickey,password");
  EXPECT_EQ(empty.Events, (Events{"start 134", "failed 2", "attempt 4"}));
}

// A long list of keys that cannot be offered is walked in a loop.
TEST(AuthPublicKey, ManyKeysThatCannotBeOffered) {
  TKeySession t(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
  TKvSSHKey none;
  for (int i = 0; i < 100000; ++i) t.Keys.Add(none);
  t.StartWith("publickey,password");
  EXPECT_EQ(t.Events, (Events{"start 134", "failed 2", "attempt 4"}));
}

TEST(AuthPublicKey, PKOKSignsWithThePrivateKey) {
  struct Case {
    const char* Name;
    std::unique_ptr<TKvSSHKey> Key;
  };
  std::vector<Case> cases;
  cases.push_back({"RSA", MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024)});
  cases.push_back({"DSA", MakePrivateKey(TKvPublicKeyAlgorithm::DSA)});
  cases.push_back({"EC P-256", MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0)});
  cases.push_back({"EC P-521", MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 2)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeySession t(SSH_AUTH_PUBLICKEY);
    t.Keys.Add(*c.Key);
    t.StartWith("publickey");
    auto q = KeyRequests(t);
    ASSERT_EQ(q.size(), 1u);
    t.SendAndPump(PKOK(q[0]));
    q = KeyRequests(t);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].Name, q[0].Name);
    EXPECT_EQ(q[1].Blob, q[0].Blob);
    ExpectSignedBy(*c.Key, t.Last());
    t.SendAndPump(TSession::Success());
    EXPECT_TRUE(t.C.Authenticated());
  }
}

// RSA signatures keep the modulus length however many leading zero bytes
// the value has: many signatures, each verified and measured.
TEST(AuthPublicKey, RSASignaturesAlwaysHaveTheModulusLength) {
  auto key = MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024);
  for (int i = 0; i < 300; ++i) {
    TKeySession t(SSH_AUTH_PUBLICKEY);
    t.C.SetUserName("user" + std::to_string(i));
    t.Keys.Add(*key);
    t.StartWith("publickey");
    t.SendAndPump(PKOK(KeyRequests(t)[0]));
    ASSERT_NO_FATAL_FAILURE(ExpectSignedBy(*key, t.Last()));
  }
}

TEST(AuthPublicKey, PKOKWithoutPrivatePartAndOnPrivateKeyNeeded) {
  auto priv = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  auto other = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  auto pub = std::make_unique<TKvSSHKey>();
  ASSERT_EQ(pub->ImportPublicKeyBlob("", priv->ComputePublicKeyBlob()), 0);
  const std::string der(priv->PrivateKeyDER().begin(), priv->PrivateKeyDER().end());
  struct Case {
    const char* Name;
    bool Handler;
    const std::string* Load;  // what the handler loads
    bool Skip;
    bool Signed;
  } cases[] = {
      {"no handler", false, nullptr, false, false},
      {"handler skips", true, nullptr, true, false},
      {"handler loads the key", true, &der, false, true},
  };
  const std::string otherDer(other->PrivateKeyDER().begin(), other->PrivateKeyDER().end());
  Case another{"handler loads another key", true, &otherDer, false, false};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(another);
  for (const auto& c : all) {
    SCOPED_TRACE(c.Name);
    TKeySession t(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
    t.Keys.Add(*pub);
    int asked = 0;
    if (c.Handler)
      t.C.OnPrivateKeyNeeded = [&](TKvSSHClass*, TKvSSHKey& Key, bool& Skip) {
        ++asked;
        if (c.Load) {
          EXPECT_EQ(Key.ImportPrivateKey(*c.Load, ""), 0);
        }
        Skip = c.Skip;
      };
    t.StartWith("publickey,password");
    t.SendAndPump(PKOK(KeyRequests(t)[0]));
    EXPECT_EQ(asked, c.Handler ? 1 : 0);
    auto q = KeyRequests(t);
    if (c.Signed) {
      ASSERT_EQ(q.size(), 2u);
      ExpectSignedBy(*priv, t.Last());
    } else {
      // No signed request: the next key, and with none left, password.
      EXPECT_EQ(q.size(), 1u);
      EXPECT_EQ(t.Events, (Events{"start 134", "attempt 2 key", "failed 2", "attempt 4"}));
    }
  }
}

// The handler puts an unlocked copy of the key into the storage in place of
// the one it was given, which the storage then frees (taken out before or
// after the copy goes in): the request is signed by the key now stored.
// When the server refuses it, the key that moved into the freed place is
// still offered in that pass, and the copy is not offered again in it.
TEST(AuthPublicKey, AHandlerThatReplacesTheKeyInTheStorage) {
  auto priv = MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024);
  auto other = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  TKvSSHKey pub;
  ASSERT_EQ(pub.ImportPublicKeyBlob("", priv->ComputePublicKeyBlob()), 0);
  for (bool removeFirst : {true, false})
    for (bool refused : {false, true}) {
      SCOPED_TRACE(std::string(removeFirst ? "removed, then added" : "added, then removed") +
                   (refused ? ", refused" : ", accepted"));
      TKeySession t(SSH_AUTH_PUBLICKEY);
      t.Keys.Add(pub);
      t.Keys.Add(*other);
      int asked = 0;
      t.C.OnPrivateKeyNeeded = [&](TKvSSHClass*, TKvSSHKey& Key, bool&) {
        ++asked;
        const int index = t.Keys.IndexOf(Key);
        ASSERT_EQ(index, 0);
        if (removeFirst) t.Keys.Remove(index);
        t.Keys.Add(*priv);
        if (!removeFirst) t.Keys.Remove(index);
      };
      t.StartWith("publickey");
      auto q = KeyRequests(t);
      ASSERT_EQ(q.size(), 1u);
      t.SendAndPump(PKOK(q[0]));
      EXPECT_EQ(asked, 1);
      q = KeyRequests(t);
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[1].Name, q[0].Name);
      EXPECT_EQ(q[1].Blob, q[0].Blob);
      ExpectSignedBy(*priv, t.Last());
      if (!refused) {
        t.SendAndPump(TSession::Success());
        EXPECT_TRUE(t.C.Authenticated());
        continue;
      }
      for (int i = 0; i < 4; ++i) t.SendAndPump(TSession::Failure("publickey", false));
      // Each offer as its name and which key it carries.
      std::vector<std::string> offered;
      for (const auto& k : KeyRequests(t)) {
        const std::string key = k.Blob == priv->ComputePublicKeyBlob() ? "rsa"
                                : k.Blob == other->PublicKeyBlob()     ? "ec"
                                                                       : "?";
        offered.push_back(k.Name + (k.Signed ? " signed " : " ") + key);
      }
      EXPECT_EQ(offered, (std::vector<std::string>{"rsa-sha2-512 rsa", "rsa-sha2-512 signed rsa",
                                                   other->KeyTypeName() + " ec", "rsa-sha2-256 rsa", "ssh-rsa rsa"}));
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(t.Events.back(), "error 114");
    }
}

// A private part that the handler does not give (a wrong passphrase, or
// skipped) is asked for once: the key's other RSA forms are not offered.
TEST(AuthPublicKey, APrivatePartIsAskedForOncePerKey) {
  auto priv = MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024);
  TKvSSHKey pub;
  ASSERT_EQ(pub.ImportPublicKeyBlob("", priv->ComputePublicKeyBlob()), 0);
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "left unloaded");
    TKeySession t(SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
    t.Keys.Add(pub);
    int asked = 0;
    t.C.OnPrivateKeyNeeded = [&](TKvSSHClass*, TKvSSHKey&, bool& Skip) {
      ++asked;
      Skip = skip;
    };
    t.StartWith("publickey,password");
    // The server takes every form offered.
    for (int i = 0; i < SSH_RSA_FORM_COUNT; ++i) {
      TKeyRequest last = ReadKeyRequest(t.Last());
      if (last.Method != "publickey" || last.Signed) break;
      t.SendAndPump(PKOK(last));
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(KeyRequests(t).size(), 1u);
    EXPECT_EQ(t.Events, (Events{"start 134", "attempt 2 key", "failed 2", "attempt 4"}));
  }
}

TEST(AuthPublicKey, PKOKWithNoQueryOutstandingIsAnInvalidPacket) {
  auto key = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  TKeySession t(SSH_AUTH_PUBLICKEY);
  t.Keys.Add(*key);
  t.StartWith("publickey");
  TKeyRequest q = KeyRequests(t)[0];
  t.SendAndPump(PKOK(q));
  // The signed request is out; a second PK_OK answers nothing.
  t.SendAndPump(PKOK(q));
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET});
}

// ---- Certificates ----

class AuthCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=kv -days 2");
    TKvX509Certificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(BytesOf(FDir.Read("c.pem"))));
    TKvSSHKey priv;
    ASSERT_EQ(priv.ImportPrivateKey(FDir.Read("k.pem"), ""), 0);
    ASSERT_TRUE(cert.SetPrivateKey(*priv.KeyMaterial()));
    FDER = cert.SaveToBuffer();
    FKey.SetCertificate(cert);
    ASSERT_TRUE(FKey.IsPrivate());
  }
  // The name and blob of each query until the walk ends.
  std::vector<std::pair<std::string, ByteArray>> Walk(TKvSSHCertAuthMode Mode, const std::string& Server) {
    TKeySession t(SSH_AUTH_PUBLICKEY);
    t.C.SetCertAuthMode(Mode);
    t.Keys.Add(FKey);
    if (!Server.empty()) t.C.L.State.Quirks = TKvSSHServerQuirks();
    if (Server == "tectia") t.C.L.State.Quirks.TectiaFamily = true;
    t.StartWith("publickey");
    for (int i = 0; i < 8 && t.Events.back() != "error 114"; ++i) t.SendAndPump(TSession::Failure("publickey", false));
    std::vector<std::pair<std::string, ByteArray>> out;
    for (const auto& q : KeyRequests(t)) out.emplace_back(q.Name, q.Blob);
    return out;
  }
  ByteArray Framed() const {
    TKvSSHWriter w;
    w.String("x509v3-sign-rsa").Raw(FDER);
    return w.Take();
  }

  TKvToolDir FDir;
  ByteArray FDER;
  TKvSSHKey FKey;
};

TEST_F(AuthCertificate, FramingsByModeAndServer) {
  using Offers = std::vector<std::pair<std::string, ByteArray>>;
  const Offers framedThenBare{{"x509v3-sign-rsa", Framed()}, {"x509v3-sign-rsa", FDER}};
  // The scripted server calls itself OpenSSH.
  EXPECT_EQ(Walk(camAuto, ""), framedThenBare);
  EXPECT_EQ(Walk(camStandard, ""), (Offers{{"x509v3-sign-rsa", Framed()}}));
  EXPECT_EQ(Walk(camAuto, "other"), (Offers{{"x509v3-sign-rsa", Framed()}}));
  EXPECT_EQ(Walk(camAuto, "tectia"), framedThenBare);
  EXPECT_EQ(Walk(camTectia, "other"), framedThenBare);
  // Raw: the certified key itself, in the RSA forms.
  const ByteArray blob = FKey.ComputePublicKeyBlob();
  EXPECT_EQ(Walk(camRawPublicKey, ""),
            (Offers{{"rsa-sha2-512", blob}, {"rsa-sha2-256", blob}, {"ssh-rsa", blob}}));
}

TEST_F(AuthCertificate, SignsWithTheCertificatesPrivateKey) {
  for (TKvSSHCertAuthMode mode : {camStandard, camRawPublicKey}) {
    TKeySession t(SSH_AUTH_PUBLICKEY);
    t.C.SetCertAuthMode(mode);
    t.Keys.Add(FKey);
    t.StartWith("publickey");
    t.SendAndPump(PKOK(KeyRequests(t)[0]));
    auto q = KeyRequests(t);
    ASSERT_EQ(q.size(), 2u) << mode;
    EXPECT_EQ(q[1].Name, mode == camRawPublicKey ? "rsa-sha2-512" : "x509v3-sign-rsa");
    // The key of the certificate, as its own file holds it.
    TKvSSHKey verifier;
    ASSERT_EQ(verifier.ImportPrivateKey(FDir.Read("k.pem"), ""), 0);
    ASSERT_EQ(verifier.ComputePublicKeyBlob(), FKey.ComputePublicKeyBlob());
    const ByteArray last = t.Last();
    ByteArray covered = SSHSignedData(kSessionId, ByteArray(last.begin(), last.begin() + ptrdiff_t(q[1].SignatureAt)));
    EXPECT_TRUE(verifier.VerifyData(covered, q[1].Signature)) << mode;
  }
}

// ---- Agent ----

// An agent behind the Pageant double, holding keys of ours.
struct TAgentSession : TKeySession {
  TFakeAgent Agent;
  explicit TAgentSession(int Types) : TKeySession(Types) {
    C.SetAuthAgentFactory([this] {
      return std::make_unique<TKvPageantAuthAgent>(std::make_unique<TFakePageantTransport>(Agent));
    });
  }
};

ByteArray IdentitiesOf(const std::vector<ByteArray>& Blobs) {
  TKvSSHWriter w;
  w.Byte(SSH_AGENT_IDENTITIES_ANSWER).UInt32(uint32_t(Blobs.size()));
  for (const auto& b : Blobs) w.String(b).String("comment");
  return TFakeAgent::Framed(w.Data());
}

TEST(AuthAgent, SignsThroughTheAgentAndSkipsKindsItCannotUse) {
  TAgentSession t(SSH_AUTH_PUBLICKEY_AGENT);
  t.Agent.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024));
  const TKvSSHKey& rsa = *t.Agent.Keys.back();
  TKvSSHWriter ed;
  ed.String("ssh-ed25519").String(ByteArray(32, 7));
  t.Agent.Override = [&](uint8_t Type, const ByteArray& Body) {
    if (Type == SSH_AGENTC_REQUEST_IDENTITIES) return IdentitiesOf({ed.Data(), rsa.PublicKeyBlob()});
    return t.Agent.Proper(Type, Body);
  };
  t.StartWith("publickey");
  auto q = KeyRequests(t);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Name, "rsa-sha2-512");
  EXPECT_EQ(q[0].Blob, rsa.PublicKeyBlob());
  t.SendAndPump(PKOK(q[0]));
  ASSERT_NO_FATAL_FAILURE(ExpectSignedBy(rsa, t.Last()));
  EXPECT_EQ(t.Events, (Events{"start 130", "attempt 128"}));
}

// An agent that refuses, answers late or nonsense: that key is passed over,
// no request goes out without its signature, and the session stays.
TEST(AuthAgent, RefusedOrBrokenAnswersPassOverTheKey) {
  struct Case {
    const char* Name;
    std::function<ByteArray(uint8_t)> Sign;  // the answer to a sign request
  } cases[] = {
      {"refused", [](uint8_t) { return TFakeAgent::Framed({SSH_AGENT_FAILURE}); }},
      {"other type", [](uint8_t) { return TFakeAgent::Framed({SSH_AGENT_IDENTITIES_ANSWER, 0, 0, 0, 0}); }},
      {"malformed", [](uint8_t) { return TFakeAgent::Framed({SSH_AGENT_SIGN_RESPONSE, 0, 0, 9}); }},
      {"no answer", [](uint8_t) { return ByteArray{0, 0, 0, 0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAgentSession t(SSH_AUTH_PUBLICKEY_AGENT | SSH_AUTH_PASSWORD);
    t.Agent.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0));
    t.Agent.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 1));
    t.Agent.Override = [&](uint8_t Type, const ByteArray& Body) {
      if (Type == SSH_AGENTC_SIGN_REQUEST) return c.Sign(Type);
      return t.Agent.Proper(Type, Body);
    };
    t.StartWith("publickey,password");
    t.SendAndPump(PKOK(KeyRequests(t)[0]));
    // The second key is offered, and refused in turn: password follows.
    auto q = KeyRequests(t);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].Name, "ecdsa-sha2-nistp384");
    EXPECT_FALSE(q[1].Signed);
    t.SendAndPump(PKOK(q[1]));
    EXPECT_EQ(KeyRequests(t).size(), 2u);
    EXPECT_EQ(t.Events, (Events{"start 134", "attempt 128", "attempt 128", "failed 128", "attempt 4"}));
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

TEST(AuthAgent, NoAgentOrAMalformedListMeansNoKeys) {
  struct Case {
    const char* Name;
    bool Window;
    ByteArray List;
  } cases[] = {
      {"no agent", false, {}},
      {"count past the data", true, TFakeAgent::Framed({SSH_AGENT_IDENTITIES_ANSWER, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"blob past the data", true, TFakeAgent::Framed({SSH_AGENT_IDENTITIES_ANSWER, 0, 0, 0, 1, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeAgent agent;
    agent.Override = [&](uint8_t, const ByteArray&) { return c.List; };
    TKeySession t(SSH_AUTH_PUBLICKEY_AGENT | SSH_AUTH_PASSWORD);
    t.C.SetAuthAgentFactory([&] {
      auto transport = std::make_unique<TFakePageantTransport>(agent);
      transport->Window = c.Window;
      return std::make_unique<TKvPageantAuthAgent>(std::move(transport));
    });
    t.StartWith("publickey,password");
    EXPECT_EQ(t.Events, (Events{"start 134", "failed 128", "attempt 4"}));
    EXPECT_TRUE(t.S.Errors.empty());
  }
  // A factory that throws is no agent either.
  TKeySession t(SSH_AUTH_PUBLICKEY_AGENT | SSH_AUTH_PASSWORD);
  t.C.SetAuthAgentFactory([]() -> std::unique_ptr<TKvSSHAuthAgent> { throw std::runtime_error("no agent"); });
  t.StartWith("publickey,password");
  EXPECT_EQ(t.Events, (Events{"start 134", "failed 128", "attempt 4"}));
}

// ---- Host-based ----

TEST(AuthHostBased, SignedAtOnceWithTheHostNameAsStoredAndTheUserConverted) {
  TKeySession t(SSH_AUTH_HOSTBASED);
  auto pubOnly = MakeRSAKey(1024);
  auto host = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  t.Keys.Add(*pubOnly);  // cannot sign: passed over
  t.Keys.Add(*host);
  t.C.SetUseUTF8(false);
  t.C.SetClientHostName("h\xC3\xB4te.example");
  t.C.SetClientUserName("jos\xC3\xA9");
  t.StartWith("hostbased");
  auto q = KeyRequests(t);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Method, "hostbased");
  EXPECT_EQ(q[0].Name, "ecdsa-sha2-nistp256");
  EXPECT_EQ(q[0].HostName, BytesOf("h\xC3\xB4te.example"));
  EXPECT_EQ(q[0].HostUser, (ByteArray{'j', 'o', 's', 0xE9}));
  ExpectSignedBy(*host, t.Last());
  t.SendAndPump(TSession::Failure("hostbased", false));
  EXPECT_EQ(t.Events, (Events{"start 8", "attempt 8 key", "failed 8", "error 114"}));
}

}  // namespace
