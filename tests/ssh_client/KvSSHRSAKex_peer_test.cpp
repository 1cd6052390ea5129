// The client's RSA key-exchange secret, checked by asyncssh's own server
// side: a transient key asyncssh made is accepted, and asyncssh decrypts
// the secret and reads the same K from it.
#include <gtest/gtest.h>

#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHRSAKexMessages.h"
#include "tests/TestBytes.h"
#include "tests/peers/KvTestProcess.h"

namespace {

std::string Script() { return std::string(KV_SOURCE_DIR) + "/tests/peers/asyncssh_rsa_kex.py"; }

std::string RunScript(const std::vector<std::string>& Args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-W", "ignore", Script()};
  argv.insert(argv.end(), Args.begin(), Args.end());
  TKvCommandResult r = KvRunCommand(argv, 60000);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::string out = r.Output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(RSAKexWithAsyncssh, AsyncsshDecryptsTheSecretToTheSameK) {
  TKvTempDir dir("kvrsakex");
  struct TCase {
    int Kex;
    const char* Name;
  };
  for (const TCase& c : {TCase{SSH_KEX_RSA1024_SHA1, "rsa1024-sha1"}, TCase{SSH_KEX_RSA2048_SHA256, "rsa2048-sha256"}}) {
    SCOPED_TRACE(c.Name);
    TKvKexRSAParams p;
    ASSERT_TRUE(SSHKexRSAParams(c.Kex, p));
    std::string keyFile = dir.File(std::string(c.Name) + ".key");
    ByteArray blob = Hex(RunScript({"gen", std::to_string(p.MinModulusBits), keyFile}));
    TKvRSAKeyMaterial key;
    ASSERT_TRUE(SSHLoadTransientRSAKey(blob, p.MinModulusBits, key));
    TKvKexRSASecret secret;
    ASSERT_TRUE(SSHMakeKexRSASecret(key, p, secret));
    std::string k = RunScript({"decrypt", keyFile, c.Name, ToHex(secret.Encrypted)});
    std::string ours = ToHex(secret.K);
    while (!ours.empty() && ours[0] == '0') ours.erase(0, 1);  // Python prints the number without leading zeros
    EXPECT_EQ(k, ours);
  }
}
