// Agent clients: the socket file of the emulation layer and its cookie
// exchange against a small agent on a real loopback socket, the Pageant
// framing against a transport double, and agents that answer wrongly.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sync/KvWait.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/ssh_client/KvSSHAuthAgentFake.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

// The socket file's cookie text must parse to these bytes: each eight-digit group is read as a
// number and stored little-endian, so "01020304" becomes 04 03 02 01, and the fake server expects
// this exact sequence.
const ByteArray kCookie = {0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b, 0x0a,
                           0x44, 0x33, 0x22, 0x11, 0xef, 0xbe, 0xad, 0xde};
const char kCookieText[] = "01020304-0a0b0c0d-11223344-DEADBEEF";

// Builds the emulation layer's socket file: the tag "!<socket >", the decimal port, " s ", the
// cookie text and one trailing NUL. With a 4-digit port that is 10 + 4 + 3 + 35 + 1 = 53
// characters, and with a 5-digit port 54.
std::string SocketFile(int Port, const std::string& Cookie = kCookieText) {
  char port[16];
  std::snprintf(port, sizeof port, "%d", Port);
  return std::string("!<socket >") + port + " s " + Cookie + std::string(1, '\0');
}

// Passed to the client as its path translator, it returns the path unchanged, so the tests reach
// the socket file without the emulation layer's translator.
std::string Identity(const std::string& Path) { return Path; }

class KvSSHAuthAgentTest : public ::testing::Test {
 protected:
  // The RSA key comes first and the ECDSA key with curve index 1 second; the tests check this
  // order through Keys(0) and Keys(1).
  void SetUp() override {
    FAgent.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::RSA));
    FAgent.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 1));
    FAgent.Keys[0]->SetComment(std::string("rsa key"));
    FAgent.Keys[1]->SetComment(std::string("ec key"));
    // The server must be started before the socket file is written, because the file carries the
    // port that Start chose.
    FServer = std::make_unique<TFakeAgentServer>(FAgent, kCookie);
    FServer->Start();
    KvWriteFile(FDir.File("agent.sock"), SocketFile(FServer->Port()));
  }

  // The 1000 ms default is the receive limit; tests about stalled answers pass 300 so their timing
  // bounds hold.
  std::unique_ptr<TKvOpenSSHAuthAgent> Connect(int TimeoutMs = 1000) {
    return std::make_unique<TKvOpenSSHAuthAgent>(FDir.File("agent.sock"), Identity, TimeoutMs);
  }

  // FAgent is declared before FServer, so FServer is destroyed first and its destructor stops the
  // serving thread while the agent it refers to still exists.
  TFakeAgent FAgent;
  std::unique_ptr<TFakeAgentServer> FServer;
  TKvTempDir FDir{"kvagent"};
};

}  // namespace

// Each case feeds ParseSocketFile one text. The malformed ones change the port width or value, a
// cookie digit or separator, the final NUL, the tag or the " s " separator.
TEST(KvSSHAuthAgentSocketFile, Parsing) {
  struct {
    const char* Why;
    std::string Text;
    bool Ok;
  } cases[] = {
      {"4-digit port: 53 characters", SocketFile(1234), true},
      {"5-digit port: 54 characters", SocketFile(54321), true},
      {"letters of the tag in any case", "!<SOCKET >" + SocketFile(1234).substr(10), true},
      {"6-digit port", SocketFile(123456), false},
      {"3-digit port", SocketFile(123), false},
      {"port above 65535", SocketFile(65536), false},
      {"non-hexadecimal cookie digit", SocketFile(1234, "01020304-0a0b0c0d-1122334g-DEADBEEF"), false},
      {"cookie groups joined otherwise", SocketFile(1234, "01020304:0a0b0c0d-11223344-DEADBEEF"), false},
      {"no NUL at the end", SocketFile(1234).substr(0, 52) + " ", false},
      {"text after the NUL", SocketFile(1234) + "x", false},
      {"other tag", "!<symlink>" + SocketFile(1234).substr(10), false},
      {"blank instead of s", SocketFile(1234).replace(14, 3, " t "), false},
  };
  for (const auto& c : cases) {
    int port = 0;
    ByteArray cookie;
    // Only texts the parser accepts get their cookie compared.
    EXPECT_EQ(TKvOpenSSHAuthAgent::ParseSocketFile(c.Text, port, cookie), c.Ok) << c.Why;
    if (c.Ok) {
      EXPECT_EQ(cookie, kCookie) << c.Why << ": each group little-endian";
    }
  }
  int port;
  ByteArray cookie;
  // The loop checks only the cookie, so this parse checks the port separately.
  ASSERT_TRUE(TKvOpenSSHAuthAgent::ParseSocketFile(SocketFile(54321), port, cookie));
  EXPECT_EQ(port, 54321);
}

TEST_F(KvSSHAuthAgentTest, ListsAndSignsThroughTheSocketFile) {
  auto agent = Connect();
  ASSERT_EQ(agent->KeyCount(), 2);
  // The fake server reads the first four bytes of the 12-byte identifier block little-endian,
  // which must equal this process's id.
  EXPECT_EQ(FServer->ClientPid.load(), uint32_t(::getpid()));
  EXPECT_EQ(StringOf(agent->Keys(0).AlgorithmName), "ssh-rsa");
  EXPECT_EQ(agent->Keys(0).KeyBlob, FAgent.Keys[0]->PublicKeyBlob());
  EXPECT_EQ(StringOf(agent->Keys(0).Comment), "rsa key");
  EXPECT_EQ(StringOf(agent->Keys(1).AlgorithmName), "ecdsa-sha2-nistp384");
  // An index past the two listed keys yields an empty entry rather than a failure.
  EXPECT_TRUE(agent->Keys(2).KeyBlob.empty());
  const ByteArray data = BytesOf("to be signed");
  // The fake agent chooses the RSA hash from the request's flags, so each name coming back inside
  // the blob shows which flag the client sent.
  for (const char* name : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
    ByteArray blob = agent->SignData(0, data, name);
    ASSERT_FALSE(blob.empty()) << name;
    EXPECT_EQ(TKvSSHReader(blob).Text(), name);
    EXPECT_TRUE(FAgent.Keys[0]->VerifyData(data, blob)) << name;
  }
  EXPECT_TRUE(FAgent.Keys[1]->VerifyData(data, agent->SignData(1, data, "ecdsa-sha2-nistp384")));
  // A form that does not fit the key is not even asked for.
  int before = FServer->Requests;
  EXPECT_TRUE(agent->SignData(1, data, "rsa-sha2-256").empty());
  EXPECT_TRUE(agent->SignData(0, data, "ssh-dss").empty());
  EXPECT_TRUE(agent->SignData(5, data, "ssh-rsa").empty());
  EXPECT_EQ(FServer->Requests, before);
  // The request form: the agent signs string(session id) + data, and the
  // answer is the SSH string that goes into the request.
  ByteArray session = BytesOf("session-id"), wire = agent->Sign(0, session, data);
  ASSERT_FALSE(wire.empty());
  TKvSSHReader r(wire);
  ByteArray blob = r.String();
  EXPECT_TRUE(r.AtEnd());
  ByteArray signedData = WriteString(session);
  signedData.insert(signedData.end(), data.begin(), data.end());
  EXPECT_TRUE(FAgent.Keys[0]->VerifyData(signedData, blob));
  EXPECT_EQ(TKvSSHReader(blob).Text(), "ssh-rsa");
}

TEST_F(KvSSHAuthAgentTest, ConnectFailures) {
  // The cookie must come back as sent; the socket is then let go.
  FServer->EchoWrongCookie = true;
  // EchoWrongCookie flips one bit of the echoed cookie. The client must reject the echo and close,
  // which WaitForClosed observes as the first connection ending.
  EXPECT_EQ(Connect()->KeyCount(), 0);
  EXPECT_TRUE(FServer->WaitForClosed(1, 5000));
  FServer->EchoWrongCookie = false;
  ASSERT_EQ(Connect()->KeyCount(), 2);
  // No translator of the emulation layer on this system: the socket file is
  // not reached (a missing translator program answers nothing).
  EXPECT_EQ(KvCygpathTranslate(FDir.File("agent.sock")), "");
  // Without an explicit translator the constructor goes through KvCygpathTranslate, which returns
  // an empty path on this system, so no keys are listed.
  EXPECT_EQ(TKvOpenSSHAuthAgent(FDir.File("agent.sock")).KeyCount(), 0);
  struct {
    const char* Why;
    std::string Path;
  } cases[] = {
      {"no such file", FDir.File("none")},
      {"empty path", ""},
      {"path longer than 260 characters", FDir.File(std::string(300, 'a'))},
  };
  for (const auto& c : cases) EXPECT_EQ(TKvOpenSSHAuthAgent(c.Path, Identity).KeyCount(), 0) << c.Why;
  // The cookie here has a non-hexadecimal digit, so the file fails to parse even though the port
  // is live.
  KvWriteFile(FDir.File("bad.sock"), SocketFile(FServer->Port(), "0102030x-0a0b0c0d-11223344-DEADBEEF"));
  EXPECT_EQ(TKvOpenSSHAuthAgent(FDir.File("bad.sock"), Identity).KeyCount(), 0);
  // The variable names the agent when no path is given.
  ::setenv("SSH_AUTH_SOCK", FDir.File("none").c_str(), 1);
  // With no path the client reads SSH_AUTH_SOCK; a variable naming a missing file and an unset
  // variable both give zero keys.
  EXPECT_EQ(TKvOpenSSHAuthAgent().KeyCount(), 0);
  ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(TKvOpenSSHAuthAgent().KeyCount(), 0);
}

// Answers that a broken agent could give to the list request: never keys
// that were not sent, never more memory than what arrived, never a throw.
TEST_F(KvSSHAuthAgentTest, BrokenIdentityAnswers) {
  // The cases reuse a valid blob so that only the count, length or trailing field is wrong.
  ByteArray blob = FAgent.Keys[0]->PublicKeyBlob();
  auto answer = [](std::initializer_list<ByteArray> Parts) {
    ByteArray a;
    for (const auto& p : Parts) a.insert(a.end(), p.begin(), p.end());
    return TFakeAgent::Framed(a);
  };
  struct {
    const char* Why;
    ByteArray Frame;
  } cases[] = {
      {"failure", TFakeAgent::Framed({SSH_AGENT_FAILURE})},
      {"other type", answer({{SSH_AGENT_SIGN_RESPONSE}, WriteUINT32(0)})},
      {"count far above the keys sent", answer({{SSH_AGENT_IDENTITIES_ANSWER}, WriteUINT32(0xFFFFFFF0), WriteString(blob), WriteString(ByteArray{})})},
      {"count one above the keys sent", answer({{SSH_AGENT_IDENTITIES_ANSWER}, WriteUINT32(2), WriteString(blob), WriteString(ByteArray{})})},
      {"blob that is no blob", answer({{SSH_AGENT_IDENTITIES_ANSWER}, WriteUINT32(1), WriteString(ByteArray{0xff, 0xff, 0xff, 0xff}), WriteString(ByteArray{})})},
      {"comment cut", answer({{SSH_AGENT_IDENTITIES_ANSWER}, WriteUINT32(1), WriteString(blob), WriteUINT32(50)})},
      {"length 0", WriteUINT32(0)},
      {"length beyond the limit", WriteUINT32(SSH_AGENT_MAX_ANSWER + 1)},
      {"length far beyond what comes", ByteArray{0x00, 0x03, 0xff, 0xff, SSH_AGENT_IDENTITIES_ANSWER, 0, 0, 0, 1}},
      {"half a length field", ByteArray{0, 0}},
      {"nothing", ByteArray{}},
  };
  for (const auto& c : cases) {
    // Every request, the list request included, gets this fixed frame. An empty frame makes the
    // server send nothing, so the client must time out.
    FAgent.Override = [&](uint8_t, const ByteArray&) { return c.Frame; };
    uint64_t start = KvMonotonicMs();
    auto agent = Connect(300);
    EXPECT_EQ(agent->KeyCount(), 0) << c.Why;
    // In "length far beyond what comes" the header announces 0x0003FFFF bytes and five arrive.
    // Together with the 300 ms limit this bound shows the client gives up on the short read
    // instead of waiting for the rest.
    EXPECT_LT(KvMonotonicMs() - start, 3000u) << c.Why;
    // A stream out of step is not used again.
    FAgent.Override = nullptr;
    // Even after the override is cleared and the server would answer correctly, a client whose
    // first answer was bad does not sign.
    EXPECT_TRUE(agent->SignData(0, BytesOf("x"), "ssh-rsa").empty()) << c.Why;
  }
}

TEST_F(KvSSHAuthAgentTest, RefusedAndBrokenSignatures) {
  auto agent = Connect(300);
  ASSERT_EQ(agent->KeyCount(), 2);
  const ByteArray data = BytesOf("data");
  ByteArray good;
  // good is a correct ssh-rsa blob and raw the bare signature inside it; the broken answers below
  // are built from these two.
  ASSERT_EQ(FAgent.Keys[0]->SignData("ssh-rsa", data, good), 0);
  TKvSSHReader gr(good);
  gr.String();
  ByteArray raw = gr.String();
  // Wraps a signature blob in a SIGN_RESPONSE frame and appends Tail after the string, which
  // models trailing garbage.
  auto response = [](const ByteArray& Blob, const ByteArray& Tail = {}) {
    ByteArray a{SSH_AGENT_SIGN_RESPONSE};
    AppendString(a, Blob);
    a.insert(a.end(), Tail.begin(), Tail.end());
    return TFakeAgent::Framed(a);
  };
  // Builds a blob with the given name and signature bytes, used for empty and over-long
  // signatures.
  auto blobOf = [](const std::string& Name, const ByteArray& Sig) {
    TKvSSHWriter w;
    w.String(Name).String(Sig);
    return w.Take();
  };
  struct {
    const char* Why;
    ByteArray Frame;
    const char* Asked;
  } cases[] = {
      {"refused", TFakeAgent::Framed({SSH_AGENT_FAILURE}), "ssh-rsa"},
      {"old agent answers ssh-rsa to rsa-sha2-256", response(good), "rsa-sha2-256"},
      {"bytes after the signature string", response(good, {0}), "ssh-rsa"},
      {"bytes after the signature blob", response([&] { ByteArray b = good; b.push_back(0); return b; }()), "ssh-rsa"},
      {"empty signature", response(blobOf("ssh-rsa", {})), "ssh-rsa"},
      {"signature longer than the modulus", response(blobOf("ssh-rsa", ByteArray(raw.size() + 1, 1))), "ssh-rsa"},
      {"blob cut", response(ByteArray(good.begin(), good.end() - 1)), "ssh-rsa"},
  };
  for (const auto& c : cases) {
    FAgent.Override = [&](uint8_t, const ByteArray&) { return c.Frame; };
    // The first signing call with each override in place must fail, since the agent keeps no
    // cached signatures.
    EXPECT_TRUE(agent->SignData(0, data, c.Asked).empty()) << c.Why;
  }
  // An answer that stalls halfway: empty once the receive time is up.
  FAgent.Override = [&](uint8_t, const ByteArray&) {
    // Only the first half of the frame is sent; the client waits for the rest until its 300 ms
    // receive limit. The lower bound shows it did wait, the upper bound that it stopped.
    ByteArray f = response(good);
    f.resize(f.size() / 2);
    return f;
  };
  uint64_t start = KvMonotonicMs();
  EXPECT_TRUE(agent->SignData(0, data, "ssh-rsa").empty());
  EXPECT_GE(KvMonotonicMs() - start, 250u);
  EXPECT_LT(KvMonotonicMs() - start, 3000u);
}

TEST_F(KvSSHAuthAgentTest, ShortRSASignaturesGetTheModulusLength) {
  auto agent = Connect();
  ASSERT_EQ(agent->KeyCount(), 2);
  // Sign until a signature with a leading zero byte comes up, and hand it out
  // without that byte, as some agents do.
  const TKvSSHKey& key = *FAgent.Keys[0];
  ByteArray data, blob;
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5000);
    data = BytesOf("data " + std::to_string(i));
    ASSERT_EQ(key.SignData("ssh-rsa", data, blob), 0);
    // The blob holds a 4-byte length, the 7 bytes of "ssh-rsa" and a 4-byte signature length, so
    // index 15 is the signature's first byte. About one signature in 256 starts with zero, and the
    // loop stops after 5000 tries.
    if (blob[4 + 7 + 4] == 0) break;
  }
  TKvSSHReader r(blob);
  r.String();
  ByteArray sig = r.String();
  sig.erase(sig.begin());
  TKvSSHWriter w;
  w.String(std::string("ssh-rsa")).String(sig);
  ByteArray shortBlob = w.Take();
  FAgent.Override = [&](uint8_t, const ByteArray&) {
    ByteArray a{SSH_AGENT_SIGN_RESPONSE};
    AppendString(a, shortBlob);
    return TFakeAgent::Framed(a);
  };
  // The client pads the shortened signature back to the modulus length, giving back exactly the
  // original blob.
  EXPECT_EQ(agent->SignData(0, data, "ssh-rsa"), blob);
}

TEST(KvSSHPageantAgent, FramingThroughTheTransport) {
  TFakeAgent fake;
  fake.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::RSA));
  auto transport = std::make_unique<TFakePageantTransport>(fake);
  // The agent takes ownership of the transport, so the test keeps a plain reference for inspection
  // and a copy of the shared flag for after the agent is gone.
  TFakePageantTransport& t = *transport;
  const std::shared_ptr<bool> unmapped = t.Unmapped;
  {
    TKvPageantAuthAgent agent(std::move(transport));
    char expected[32];
    // The expected block name is "PageantRequest" followed by the thread id as eight uppercase hex
    // digits, and the transport must have been asked to map exactly that name.
    std::snprintf(expected, sizeof expected, "PageantRequest%08X", unsigned(::syscall(SYS_gettid)));
    EXPECT_EQ(agent.BlockName(), expected);
    EXPECT_EQ(t.MappedName, expected);
    ASSERT_EQ(agent.KeyCount(), 1);
    EXPECT_EQ(StringOf(agent.Keys(0).AlgorithmName), "ssh-rsa");
    const ByteArray data = BytesOf("data");
    EXPECT_TRUE(fake.Keys[0]->VerifyData(data, agent.SignData(0, data, "rsa-sha2-512")));
    // A request that does not fit the view is not written.
    ByteArray big(TKvPageantAuthAgent::ViewSize, 1);
    EXPECT_TRUE(agent.SignData(0, big, "ssh-rsa").empty());
    // The guard byte just past the view still holds its fill value 0xA5, so the rejected request
    // wrote nothing beyond the view.
    EXPECT_EQ(t.Memory[TKvPageantAuthAgent::ViewSize], 0xA5);
    // An answer whose length runs past the view is not read.
    fake.Override = [](uint8_t, const ByteArray&) {
      // The header announces 0x2000 bytes, which the test treats as longer than the view. The
      // client must refuse to read past it even though the transport returned success.
      return ByteArray{0x00, 0x00, 0x20, 0x00, SSH_AGENT_SIGN_RESPONSE, 0, 0, 0, 4};
    };
    EXPECT_TRUE(agent.SignData(0, data, "ssh-rsa").empty());
    fake.Override = nullptr;
    // A zero result from SendCopyData means no reply, so the request fails while the mapping stays
    // in place.
    t.Reply = 0;
    EXPECT_TRUE(agent.SignData(0, data, "ssh-rsa").empty()) << "no reply 1: no answer";
    EXPECT_FALSE(*unmapped);
  }
  // The view is unmapped only when the agent is destroyed at the end of the block.
  EXPECT_TRUE(*unmapped);
}

TEST(KvSSHPageantAgent, WindowDecidesTheAgent) {
  TFakeAgent fake;
  fake.Keys.push_back(MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0));
  auto withWindow = std::make_unique<TFakePageantTransport>(fake);
  // A transport that finds the Pageant window makes the factory build the Pageant agent.
  auto agent = KvCreateAuthAgent(std::move(withWindow));
  ASSERT_NE(dynamic_cast<TKvPageantAuthAgent*>(agent.get()), nullptr);
  EXPECT_EQ(agent->KeyCount(), 1);
  auto noWindow = std::make_unique<TFakePageantTransport>(fake);
  noWindow->Window = false;
  ::unsetenv("SSH_AUTH_SOCK");
  agent = KvCreateAuthAgent(std::move(noWindow));
  EXPECT_NE(dynamic_cast<TKvOpenSSHAuthAgent*>(agent.get()), nullptr);
  EXPECT_EQ(agent->KeyCount(), 0);
  // This system's transport finds no Pageant.
  EXPECT_EQ(TKvPageantAuthAgent().KeyCount(), 0);
  // With no transport given, the factory falls back to the OpenSSH-style agent, since this
  // system's transport finds no window.
  EXPECT_NE(dynamic_cast<TKvOpenSSHAuthAgent*>(KvCreateAuthAgent().get()), nullptr);
}
