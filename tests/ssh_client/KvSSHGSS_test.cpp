// The GSS-API key exchanges and "gssapi-with-mic" against a scripted server
// and a mechanism whose every step the test decides: what a real realm does
// not show on demand. A failing last token, a context that is not complete
// or not mutual, a MIC that does not verify, f out of range, a group the
// group exchange must refuse, the server's GSS-API errors (601, 603) with a
// text in another charset, the validation of a host key the server sends,
// and no offer at all without a host name.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/KvKeyAgreement.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/TestGSSMechanism.h"
#include "tests/ssh_client/AuthScript.h"

namespace {

const ByteArray kKerberos = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
constexpr uint32_t kMutual = 2, kIntegrity = 32;

// InitSecContext answers from Steps, call by call (the last one repeats): 0
// complete, 1 another token expected, anything else a failure. A complete
// context gets Flags.
class TScriptedGSSMechanism : public TKvListedGSSMechanism {
 public:
  explicit TScriptedGSSMechanism(std::vector<int> S = {0}) : TKvListedGSSMechanism({kKerberos}), Steps(std::move(S)) {}
  int InitSecContext(TKvGSSContext* Context, TKvGSSName*, ByteArray& Out, const ByteArray& In, bool) override {
    InTokens.push_back(In);
    const int r = Steps[std::min(InTokens.size() - 1, Steps.size() - 1)];
    SetContinueNeeded(r == 1 ? 1 : 0);
    Out = BytesOf("client token " + std::to_string(InTokens.size()));
    if (r == 0 && Context) Context->ContextFlags = Flags;
    return r;
  }
  int VerifyMIC(TKvGSSContext*, const ByteArray&, const ByteArray&) override { return MICResult; }

  std::vector<int> Steps;
  uint32_t Flags = kMutual | kIntegrity;
  int MICResult = 0;
  std::vector<ByteArray> InTokens;
};

// Every exchange enabled, "gssapi-keyex" allowed, a mechanism and (unless
// told otherwise) a host name: the server then picks the GSS-API exchange
// Prefix.
struct TGSSKex {
  TScriptedGSSMechanism M;
  TKvSSHClient C;
  TScriptedServer S;
  explicit TGSSKex(const std::string& Prefix, std::vector<int> Steps = {0}, uint32_t Flags = kMutual | kIntegrity,
                   const std::string& Host = "server.test", bool UseUTF8 = true,
                   const std::string& HostKeys = "null")
      : M(std::move(Steps)) {
    M.Flags = Flags;
    for (int i = 0; i < SSH_KEX_COUNT; ++i) C.SetKexAlgorithms(i, true);
    C.SetAuthenticationTypes(C.AuthenticationTypes() | SSH_AUTH_GSSAPI_KEYEX);
    C.SetGSSMechanism(&M);
    C.SetGSSHostName(Host);
    C.SetUseUTF8(UseUTF8);
    S.Attach(C);
    C.Open();
    S.Send("SSH-2.0-OpenSSH_9.2p1\r\n");
    S.SendPacket(KexInitPayload(
        {SSHGSSKexName(Prefix, kKerberos), HostKeys, "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none"}));
    S.Pump(C);
  }
  ByteArray Last() const {
    auto p = S.ClientPayloads();
    return p.empty() ? ByteArray() : p.back();
  }
  bool SentNewKeys() const {
    auto m = S.ClientMessageNumbers();
    return std::find(m.begin(), m.end(), SSH_MSG_NEWKEYS) != m.end();
  }
  std::string DisconnectText() const {
    return Last().empty() || Last()[0] != SSH_MSG_DISCONNECT ? std::string() : ReadDisconnect(Last()).second;
  }
  void SendAndPump(const ByteArray& Payload) {
    S.SendPacket(Payload);
    S.Pump(C);
  }
  // KEXGSS_COMPLETE with f as the server wrote it (raw mpint bytes).
  void Complete(const ByteArray& RawF, const ByteArray* Token = nullptr) {
    TKvSSHWriter w(SSH_MSG_KEXGSS_COMPLETE);
    w.String(RawF).String("mic").Boolean(Token != nullptr);
    if (Token) w.String(*Token);
    SendAndPump(w.Take());
  }
};

ByteArray GSSError(uint8_t Number, const ByteArray& Message) {
  return TKvSSHWriter(Number).UInt32(851968).UInt32(5).String(Message).String("").Take();
}

TEST(GSSKex, TheLastStepsOfTheContextAndTheServersValue) {
  const ByteArray token = BytesOf("server's last token");
  const ByteArray p = KvDHGroup14Prime();
  struct Case {
    const char* Name;
    std::vector<int> Steps;
    bool WithToken;
    ByteArray F;
    uint32_t Flags;
    int MIC;
    const char* Text;  // nullptr: the exchange completes
  } cases[] = {
      {"complete at once", {0}, false, {2}, kMutual | kIntegrity, 0, nullptr},
      {"the last token completes it", {1, 0}, true, {2}, kMutual | kIntegrity, 0, nullptr},
      {"the last token fails", {1, 9}, true, {2}, kMutual | kIntegrity, 0, "GSSKEX: initialisation failed"},
      {"a token no context expects", {0}, true, {2}, kMutual | kIntegrity, 0, "GSSKEX: too many tokens"},
      {"still expecting a token", {1}, false, {2}, kMutual | kIntegrity, 0, "GSSKEX: context initialization failed"},
      {"not mutual", {0}, false, {2}, kIntegrity, 0, "GSSKEX: mutual authentication failed"},
      {"the MIC does not verify", {0}, false, {2}, kMutual | kIntegrity, 1, "GSSKEX: integrity failure"},
      {"f = 0", {0}, false, {}, kMutual | kIntegrity, 0, "Key exchange failed"},
      {"f = 1", {0}, false, {1}, kMutual | kIntegrity, 0, "Key exchange failed"},
      {"f = p - 1", {0}, false, MPIntBytes(Minus1(p)), kMutual | kIntegrity, 0, "Key exchange failed"},
      {"f = p", {0}, false, MPIntBytes(p), kMutual | kIntegrity, 0, "Key exchange failed"},
      {"f negative", {0}, false, {0x80, 0x01}, kMutual | kIntegrity, 0, "Key exchange failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TGSSKex t("gss-group14-sha1-", c.Steps, c.Flags);
    t.M.MICResult = c.MIC;
    ByteArray init = t.Last();
    ASSERT_EQ(init.at(0), SSH_MSG_KEXGSS_INIT) << ::testing::PrintToString(t.S.Errors);
    TKvSSHReader r(init.data() + 1, init.size() - 1);
    EXPECT_EQ(r.String(), BytesOf("client token 1"));
    EXPECT_LE(r.MPInt().size(), p.size());
    t.Complete(c.F, c.WithToken ? &token : nullptr);
    if (!c.Text) {
      EXPECT_TRUE(t.S.Errors.empty()) << ::testing::PrintToString(t.S.Errors);
      EXPECT_TRUE(t.SentNewKeys());
      if (c.WithToken) {
        EXPECT_EQ(t.M.InTokens.back(), token);
      }
      continue;
    }
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_EQ(t.DisconnectText(), c.Text);
    EXPECT_FALSE(t.SentNewKeys());
    EXPECT_EQ(t.S.Closed, 1);
  }
}

TEST(GSSKex, ContinuationsGoBackAndForthOnlyWhileTheContextWantsThem) {
  // Two server tokens before the last: each is answered; an empty one is
  // not.
  TGSSKex t("gss-group1-sha1-", {1, 1, 1, 0});
  t.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String("s1").Take());
  ASSERT_EQ(t.Last().at(0), SSH_MSG_KEXGSS_CONTINUE);
  t.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String("").Take());
  t.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String("s2").Take());
  EXPECT_EQ(t.M.InTokens, (std::vector<ByteArray>{{}, BytesOf("s1"), BytesOf("s2")}));
  const ByteArray last = BytesOf("s3");
  t.Complete({2}, &last);
  EXPECT_TRUE(t.S.Errors.empty()) << ::testing::PrintToString(t.S.Errors);
  EXPECT_TRUE(t.SentNewKeys());
  // A context that is complete takes none.
  TGSSKex u("gss-group1-sha1-", {0});
  u.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String("s1").Take());
  EXPECT_EQ(u.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
  EXPECT_EQ(u.DisconnectText(), "GSSKEX: unexpected continuation packet");
  // A failing reply to a token.
  TGSSKex v("gss-group1-sha1-", {1, 7});
  v.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String("s1").Take());
  EXPECT_EQ(v.DisconnectText(), "GSSKEX: could not reply to token");
}

TEST(GSSKex, GroupExchangeRequestAndTheGroupsChecks) {
  auto group = [](const ByteArray& P, const ByteArray& G) {
    return TKvSSHWriter(SSH_MSG_KEXGSS_GROUP).MPInt(P).MPInt(G).Take();
  };
  // The request: min 1024, n at least 2048 (what servers raise it to and
  // hash), max 8192.
  {
    TGSSKex t("gss-gex-sha1-");
    ByteArray req = t.Last();
    ASSERT_EQ(req.size(), 13u);
    EXPECT_EQ(req[0], SSH_MSG_KEXGSS_GROUPREQ);
    EXPECT_EQ(BE32(req.data() + 1), 1024u);
    EXPECT_EQ(BE32(req.data() + 5), 2048u);
    EXPECT_EQ(BE32(req.data() + 9), 8192u);
  }
  const struct {
    const char* Name;
    ByteArray P, G;
  } refused[] = {
      {"512 bits", ByteArray(64, 0xFF), {2}},
      {"even", Concat({ByteArray(255, 0xFF), ByteArray{0xFE}}), {2}},
      {"generator 1", KvDHGroup14Prime(), {1}},
      {"generator p - 1", KvDHGroup14Prime(), Minus1(KvDHGroup14Prime())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    TGSSKex t("gss-gex-sha1-");
    t.SendAndPump(group(c.P, c.G));
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_NE(t.Last().at(0), SSH_MSG_KEXGSS_INIT);
  }
  // A good group: INIT with e below p; a second group is out of turn, and
  // f is checked against the group given.
  for (bool second : {false, true}) {
    TGSSKex t("gss-gex-sha1-");
    t.SendAndPump(group(KvDHGroup14Prime(), {2}));
    ASSERT_EQ(t.Last().at(0), SSH_MSG_KEXGSS_INIT);
    if (second) {
      t.SendAndPump(group(KvDHGroup14Prime(), {2}));
      EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
      continue;
    }
    t.Complete(MPIntBytes(KvDHGroup14Prime()));
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_KEY_EXCHANGE_FAILED});
    EXPECT_FALSE(t.SentNewKeys());
  }
  TGSSKex ok("gss-gex-sha1-");
  ok.SendAndPump(group(KvDHGroup14Prime(), {2}));
  ok.Complete({2});
  EXPECT_TRUE(ok.S.Errors.empty()) << ::testing::PrintToString(ok.S.Errors);
  EXPECT_TRUE(ok.SentNewKeys());
}

// The server's text in the wire charset, shown in local text (UTF-8).
struct TCharsetCase {
  bool UseUTF8;
  ByteArray Wire;
};
const TCharsetCase kCafe[] = {{false, {'c', 'a', 'f', 0xE9}}, {true, {'c', 'a', 'f', 0xC3, 0xA9}}};
const std::string kCafeText = "caf\xC3\xA9 (851968, 5)";

TEST(GSSKex, TheServersErrorIsReportedAndTheExchangeGoesOn) {
  for (const auto& c : kCafe) {
    SCOPED_TRACE(c.UseUTF8 ? "UTF-8" : "Windows-1252");
    TGSSKex t("gss-group14-sha1-", {0}, kMutual | kIntegrity, "server.test", c.UseUTF8);
    const size_t sent = t.S.Out.size();
    t.SendAndPump(GSSError(SSH_MSG_KEXGSS_ERROR, c.Wire));
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_GSS_KEX});
    EXPECT_EQ(t.C.ServerDisconnectText(), kCafeText);
    EXPECT_EQ(t.S.Out.size(), sent);
    EXPECT_EQ(t.S.Closed, 0);
    t.Complete({2});
    EXPECT_TRUE(t.SentNewKeys());
    EXPECT_EQ(t.S.Errors.size(), 1u);
  }
}

// The blob of a fresh 1024-bit "ssh-rsa" host key.
ByteArray NewRSAHostKeyBlob() {
  TKvRSAKeyMaterial rsa;
  rsa.Generate(1024);
  ByteArray n, e;
  rsa.GetPublic(n, e);
  return Concat({WriteString(BytesOf("ssh-rsa")), WriteMPInt(e), WriteMPInt(n)});
}

// A host key the server sends in the exchange is nobody's signature, but it
// is the server's: the trusted keys or the handler decide on it as in every
// exchange, under "null" by the algorithm the blob names.
TEST(GSSKex, TheHostKeyTheServerSendsGoesThroughValidation) {
  const ByteArray blob = NewRSAHostKeyBlob();
  TKvSSHKey hostKey;
  ASSERT_EQ(hostKey.ImportPublicKeyBlob("", blob), 0);
  enum TTrust { NoStorage, EmptyStorage, Trusted };
  const struct {
    const char* Name;
    const char* HostKeys;
    TTrust Trust;
    int Handler;  // -1 none, 0 refuses, 1 accepts
    int Error;    // 0: the exchange completes
  } cases[] = {
      {"null, accepted by the handler", "null", NoStorage, 1, 0},
      {"null, refused by the handler", "null", NoStorage, 0, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
      {"null, an empty trust list and no handler", "null", EmptyStorage, -1, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
      {"null, not in the trust list, refused by the handler", "null", EmptyStorage, 0,
       SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
      {"null, in the trust list", "null", Trusted, -1, 0},
      {"ssh-rsa, accepted by the handler", "ssh-rsa", NoStorage, 1, 0},
      {"ssh-rsa, refused by the handler", "ssh-rsa", NoStorage, 0, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSSHMemoryKeyStorage trusted;
    TGSSKex t("gss-group14-sha1-", {0}, kMutual | kIntegrity, "server.test", true, c.HostKeys);
    ASSERT_EQ(t.Last().at(0), SSH_MSG_KEXGSS_INIT) << ::testing::PrintToString(t.S.Errors);
    if (c.Trust == Trusted) trusted.Add(hostKey);
    if (c.Trust != NoStorage) t.C.SetTrustedKeys(&trusted);
    int validations = 0;
    if (c.Handler >= 0)
      t.C.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
        ++validations;
        EXPECT_EQ(Key.PublicKeyDigestSHA1(), hostKey.PublicKeyDigestSHA1());
        if (c.Handler == 1) Validate = true;
      };
    t.SendAndPump(TKvSSHWriter(SSH_MSG_KEXGSS_HOSTKEY).String(blob).Take());
    EXPECT_EQ(validations, c.Handler >= 0 ? 1 : 0);
    if (c.Error) {
      EXPECT_EQ(t.S.Errors, std::vector<int>{c.Error});
      EXPECT_EQ(t.S.Closed, 1);
      t.Complete({2});
      EXPECT_FALSE(t.SentNewKeys());
      continue;
    }
    t.Complete({2});
    EXPECT_TRUE(t.S.Errors.empty()) << ::testing::PrintToString(t.S.Errors);
    EXPECT_TRUE(t.SentNewKeys());
    EXPECT_EQ(t.C.ServerKey()->PublicKeyDigestSHA1(), hostKey.PublicKeyDigestSHA1());
  }
}

// A host key that gives no key (unreadable, of another kind than negotiated,
// cut short) is as unaccepted as one the handler refused: 109, before the
// handler is asked. A KEXGSS_HOSTKEY whose own field cannot be read is a
// bad packet.
TEST(GSSKex, AHostKeyThatCannotBeLoadedIsNotVerifiable) {
  const ByteArray rsaBlob = NewRSAHostKeyBlob();
  const ByteArray dss = Concat({WriteString(BytesOf("ssh-dss")), WriteMPInt({0x7F}), WriteMPInt({0x11}),
                                WriteMPInt({2}), WriteMPInt({3})});
  const auto hostKey = [](const ByteArray& Blob) { return TKvSSHWriter(SSH_MSG_KEXGSS_HOSTKEY).String(Blob).Take(); };
  const struct {
    const char* Name;
    const char* HostKeys;
    ByteArray Message;
    int Error;
    const char* Text;
  } cases[] = {
      {"not a key blob", "null", hostKey(WriteString(BytesOf("not a key"))), SSH_ERROR_HOST_KEY_NOT_VERIFIABLE,
       "Host key not verifiable"},
      {"empty", "null", hostKey({}), SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, "Host key not verifiable"},
      {"ssh-dss under ssh-rsa", "ssh-rsa", hostKey(dss), SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, "Host key not verifiable"},
      {"ssh-rsa without its modulus", "null", hostKey(ByteArray(rsaBlob.begin(), rsaBlob.begin() + 20)),
       SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, "Host key not verifiable"},
      {"the field runs past the message", "null", {SSH_MSG_KEXGSS_HOSTKEY, 0, 0, 0, 50, 'x'}, SSH_ERROR_INVALID_PACKET,
       "Invalid packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TGSSKex t("gss-group14-sha1-", {0}, kMutual | kIntegrity, "server.test", true, c.HostKeys);
    ASSERT_EQ(t.Last().at(0), SSH_MSG_KEXGSS_INIT) << ::testing::PrintToString(t.S.Errors);
    int validations = 0;
    t.C.OnKeyValidate = [&](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++validations;
      Validate = true;
    };
    t.SendAndPump(c.Message);
    EXPECT_EQ(t.S.Errors, std::vector<int>{c.Error});
    EXPECT_EQ(validations, 0);
    EXPECT_EQ(t.DisconnectText(), c.Text);
    t.Complete({2});
    EXPECT_FALSE(t.SentNewKeys());
  }
}

// The client's KEXINIT: its exchange and host-key lists.
std::pair<std::string, std::string> OfferedKexAndHostKeys(const TScriptedServer& S) {
  auto payloads = S.ClientPayloads();
  if (payloads.empty() || payloads[0].at(0) != SSH_MSG_KEXINIT) return {};
  TKvSSHReader r(payloads[0].data() + 17, payloads[0].size() - 17);
  std::string kex = r.Text();
  return {kex, r.Text()};
}

TEST(GSSKex, WithoutAHostNameNoGSSAPIExchangeIsOffered) {
  TGSSKex named("gss-group14-sha1-");
  auto [kex, hostKeys] = OfferedKexAndHostKeys(named.S);
  EXPECT_NE(kex.find(SSHGSSKexName("gss-group14-sha1-", kKerberos)), std::string::npos) << kex;
  EXPECT_NE(hostKeys.find("null"), std::string::npos) << hostKeys;
  EXPECT_EQ(named.Last().at(0), SSH_MSG_KEXGSS_INIT);

  // The same client with no host name: the server that offers only the
  // GSS-API exchange has nothing in common with it.
  TGSSKex bare("gss-group14-sha1-", {0}, kMutual | kIntegrity, "");
  std::tie(kex, hostKeys) = OfferedKexAndHostKeys(bare.S);
  EXPECT_EQ(kex.find("gss-"), std::string::npos) << kex;
  EXPECT_EQ(hostKeys.find("null"), std::string::npos) << hostKeys;
  EXPECT_EQ(bare.S.Errors, std::vector<int>{SSH_ERROR_UNSUPPORTED_CIPHER});
  EXPECT_TRUE(bare.M.InTokens.empty());
}

// ---- "gssapi-with-mic" ----

struct TGSSAuth : TSession {
  TScriptedGSSMechanism M;
  explicit TGSSAuth(std::vector<int> Steps, const std::string& Host = "server.test")
      : TSession(SSH_AUTH_GSSAPI_WITH_MIC | SSH_AUTH_PASSWORD) {
    M.Steps = std::move(Steps);
    C.SetGSSMechanism(&M);
    C.SetGSSHostName(Host);
  }
  ~TGSSAuth() { C.SetGSSMechanism(nullptr); }
  void Response() { SendAndPump(TKvSSHWriter(SSH_MSG_USERAUTH_GSSAPI_RESPONSE).String(EncodeOID(kKerberos)).Take()); }
};

TEST(GSSAuth, TheContextEndsWithAMICOrWithExchangeCompleteWithoutIntegrity) {
  const struct {
    const char* Name;
    uint32_t Flags;
    uint8_t Last;
  } cases[] = {{"integrity", kMutual | kIntegrity, SSH_MSG_USERAUTH_GSSAPI_MIC},
               {"no integrity", kMutual, SSH_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TGSSAuth t({1, 0});
    t.M.Flags = c.Flags;
    t.StartWith("gssapi-with-mic,password");
    EXPECT_EQ(ReadRequest(t.Last()).Method, "gssapi-with-mic");
    t.Response();
    EXPECT_EQ(t.Last().at(0), SSH_MSG_USERAUTH_GSSAPI_TOKEN);
    const size_t before = t.SentCount();
    t.SendAndPump(TKvSSHWriter(SSH_MSG_USERAUTH_GSSAPI_TOKEN).String("server token").Take());
    auto sent = t.Sent();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].at(0), SSH_MSG_USERAUTH_GSSAPI_TOKEN);
    EXPECT_EQ(sent[before + 1].at(0), c.Last);
    t.SendAndPump(TSession::Success());
    EXPECT_TRUE(t.C.Authenticated());
  }
}

TEST(GSSAuth, TheServersErrorIsReportedThenItsFailureMovesOn) {
  for (const auto& c : kCafe) {
    SCOPED_TRACE(c.UseUTF8 ? "UTF-8" : "Windows-1252");
    TGSSAuth t({1});
    t.C.SetUseUTF8(c.UseUTF8);
    t.StartWith("gssapi-with-mic,password");
    t.Response();
    const size_t before = t.SentCount();
    t.SendAndPump(GSSError(SSH_MSG_USERAUTH_GSSAPI_ERROR, c.Wire));
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_GSS_AUTH});
    EXPECT_EQ(t.C.ServerDisconnectText(), kCafeText);
    EXPECT_EQ(t.SentCount(), before);
    t.SendAndPump(TSession::Failure("gssapi-with-mic,password", false));
    EXPECT_EQ(ReadPassword(t.Last()).Password, BytesOf("secret"));
    EXPECT_NE(std::find(t.Events.begin(), t.Events.end(), "failed 32"), t.Events.end());
    EXPECT_EQ(t.S.Closed, 0);
  }
}

TEST(GSSAuth, WithoutAHostNameNothingIsAsked) {
  TGSSAuth t({0}, "");
  t.StartWith("gssapi-with-mic,password");
  EXPECT_EQ(t.Events, (std::vector<std::string>{"start 36", "failed 32", "attempt 4"}));
  for (const auto& p : t.Sent())
    if (p.at(0) == SSH_MSG_USERAUTH_REQUEST) {
      EXPECT_NE(ReadRequest(p).Method, "gssapi-with-mic");
    }
  EXPECT_EQ(ReadRequest(t.Last()).Method, "password");
}

}  // namespace
