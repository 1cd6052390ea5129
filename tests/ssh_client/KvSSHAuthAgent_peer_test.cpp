// The OpenSSH-style agent client against OpenSSH's ssh-agent on its
// Unix-domain socket, with keys added by ssh-add: the list, signatures of
// every form that verify with the keys' public halves, a key taken away and
// an agent that ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvToolRunner.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

class KvSSHAuthAgentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    FSocket = FDir.File("agent.sock");
    FAgent.Start({"/usr/bin/ssh-agent", "-D", "-a", FSocket}, FDir.File("agent.log"));
    ASSERT_TRUE(KvWaitForFileMatch(FDir.File("agent.log"), std::regex("SSH_AUTH_SOCK"), 10000, &FAgent))
        << KvReadFile(FDir.File("agent.log"));
    for (const auto& k : kKeys) {
      FDir.Run(std::string("ssh-keygen -q -t ") + k.Type + " -b " + k.Bits + " -N '' -C '" + k.File + " key' -f " +
               k.File);
      FDir.Run("SSH_AUTH_SOCK=" + FSocket + " ssh-add -q " + k.File);
    }
  }

  // Our public key of a key file, as ssh-keygen wrote it.
  std::unique_ptr<TKvSSHKey> PublicKey(const char* File) {
    auto k = std::make_unique<TKvSSHKey>();
    EXPECT_EQ(k->ImportPublicKey(FDir.Read(std::string(File) + ".pub")), 0);
    return k;
  }

  struct TKeyFile {
    const char* File;
    const char* Type;
    const char* Bits;
  };
  static constexpr TKeyFile kKeys[] = {
      {"rsa", "rsa", "3072"}, {"ec256", "ecdsa", "256"}, {"ec521", "ecdsa", "521"}, {"dsa", "dsa", "1024"}};

  TKvToolDir FDir;
  TKvTestProcess FAgent;
  std::string FSocket;
};

}  // namespace

TEST_F(KvSSHAuthAgentPeer, ListsTheKeysAndEverySignatureVerifies) {
  TKvOpenSSHAuthAgent agent(FSocket);
  ASSERT_EQ(agent.KeyCount(), 4);
  const ByteArray data = BytesOf("session id, then the request being signed");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kKeys[i].File);
    auto pubKey = PublicKey(kKeys[i].File);
    TKvSSHKey& pub = *pubKey;
    TKvSSHAgentKey key = agent.Keys(i);
    EXPECT_EQ(key.KeyBlob, pub.PublicKeyBlob());
    EXPECT_EQ(StringOf(key.AlgorithmName), pub.KeyTypeName());
    EXPECT_EQ(StringOf(key.Comment), std::string(kKeys[i].File) + " key");
    std::vector<std::string> names{pub.KeyTypeName()};
    if (pub.Algorithm() == SSH_KEY_RSA) names = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"};
    for (const auto& name : names) {
      ByteArray blob = agent.SignData(i, data, name);
      ASSERT_FALSE(blob.empty()) << name;
      EXPECT_EQ(TKvSSHReader(blob).Text(), name);
      EXPECT_TRUE(pub.VerifyData(data, blob)) << name;
      EXPECT_FALSE(pub.VerifyData(BytesOf("other"), blob)) << name;
    }
    // The request form over the session identifier and the data.
    ByteArray session(32, 0x5A), wire = agent.Sign(i, session, data);
    TKvSSHReader r(wire);
    ByteArray blob = r.String();
    ByteArray signedData = WriteString(session);
    signedData.insert(signedData.end(), data.begin(), data.end());
    EXPECT_TRUE(pub.VerifyData(signedData, blob));
  }
}

TEST_F(KvSSHAuthAgentPeer, TheVariableNamesTheAgent) {
  ::setenv("SSH_AUTH_SOCK", FSocket.c_str(), 1);
  EXPECT_EQ(TKvOpenSSHAuthAgent().KeyCount(), 4);
  auto agent = KvCreateAuthAgent();
  EXPECT_NE(dynamic_cast<TKvOpenSSHAuthAgent*>(agent.get()), nullptr);
  EXPECT_EQ(agent->KeyCount(), 4);
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST_F(KvSSHAuthAgentPeer, AKeyTakenAwayOrAnAgentThatEnds) {
  TKvOpenSSHAuthAgent agent(FSocket);
  ASSERT_EQ(agent.KeyCount(), 4);
  // The list was fetched once; the agent refuses the key it no longer has.
  FDir.Run("SSH_AUTH_SOCK=" + FSocket + " ssh-add -q -d ec256");
  EXPECT_TRUE(agent.SignData(1, BytesOf("x"), "ecdsa-sha2-nistp256").empty());
  EXPECT_FALSE(agent.SignData(0, BytesOf("x"), "rsa-sha2-256").empty());
  EXPECT_EQ(TKvOpenSSHAuthAgent(FSocket).KeyCount(), 3);
  FAgent.Stop();
  EXPECT_TRUE(agent.SignData(0, BytesOf("x"), "rsa-sha2-256").empty());
  EXPECT_EQ(TKvOpenSSHAuthAgent(FSocket).KeyCount(), 0);
}
