// The provider's signing tool, as the provider runs it: keys of its own or
// made by openssl, signed programs that still run, and checks that refuse
// any other file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "platform/crypto/KvAppendedSignature.h"
#include "tests/peers/KvTestProcess.h"

namespace {

// kvsign is run from the build tree, not from PATH.
const std::string kTool = std::string(KV_BINARY_DIR) + "/tools/kvsign";

class SignTool : public ::testing::Test {
 protected:
  TKvTempDir Dir{"kvsign"};
  TKvCommandResult Run(std::vector<std::string> Args, const std::vector<std::string>& Env = {}) {
    Args.insert(Args.begin(), kTool);
    return KvRunCommand(Args, 30000, Env);
  }
  // Finds a line of exactly 64 lowercase hex digits, which is a 32-byte key; it returns an empty
  // string when there is none.
  std::string PublicKeyOf(const TKvCommandResult& R) {
    std::smatch M;
    EXPECT_TRUE(std::regex_search(R.Output, M, std::regex("(?:^|\n)([0-9a-f]{64})(?:\n|$)"))) << R.Output;
    return M.size() > 1 ? M[1].str() : std::string();
  }
  // A program to sign: a copy of /bin/true.
  std::string Program() {
    // A copy of /bin/true is used so that the signed program can still be executed afterwards.
    const std::string P = Dir.File("Docara.exe");
    std::filesystem::copy_file("/bin/true", P, std::filesystem::copy_options::overwrite_existing);
    return P;
  }
};

TEST_F(SignTool, KeygenSignVerifyAndTheSignedProgramStillRuns) {
  const auto Gen = Run({"keygen", Dir.File("provider.pem")});
  ASSERT_EQ(Gen.ExitCode, 0) << Gen.Output;
  const std::string Pub = PublicKeyOf(Gen);
  struct stat St;
  ASSERT_EQ(::stat(Dir.File("provider.pem").c_str(), &St), 0);
  // The new private key file is readable and writable by its owner only.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(PublicKeyOf(Run({"pubkey", Dir.File("provider.pem")})), Pub);
  EXPECT_NE(Run({"keygen", Dir.File("provider.pem")}).ExitCode, 0);  // an existing key is kept

  const std::string P = Program();
  ASSERT_EQ(Run({"sign", Dir.File("provider.pem"), P}).ExitCode, 0);
  ASSERT_EQ(::stat(P.c_str(), &St), 0);
  // Signing rewrites the file but keeps its execute bits.
  EXPECT_EQ(St.st_mode & 0111, 0111u);  // the mode is kept
  EXPECT_EQ(KvRunCommand({P}).ExitCode, 0);
  EXPECT_EQ(Run({"verify", Pub, P}).ExitCode, 0);
  EXPECT_NE(Run({"sign", Dir.File("provider.pem"), P}).ExitCode, 0);  // signed twice

  std::string Bytes = KvReadFile(P);
  // Flipping one bit inside the signed content must fail with exit code 1 and "bad signature".
  Bytes[100] ^= 1;
  KvWriteFile(Dir.File("tampered"), Bytes);
  const auto Bad = Run({"verify", Pub, Dir.File("tampered")});
  EXPECT_EQ(Bad.ExitCode, 1);
  EXPECT_NE(Bad.Output.find("bad signature"), std::string::npos) << Bad.Output;
  const auto Unsigned = Run({"verify", Pub, "/bin/true"});
  EXPECT_EQ(Unsigned.ExitCode, 1);
  EXPECT_NE(Unsigned.Output.find("not signed"), std::string::npos) << Unsigned.Output;
  EXPECT_EQ(Run({"verify", "abc", P}).ExitCode, 1);
  EXPECT_EQ(Run({"frobnicate"}).ExitCode, 2);
}

TEST_F(SignTool, KeysMadeByOpenSSLAndEncryptedKeys) {
  ASSERT_EQ(KvRunCommand({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", Dir.File("k.pem")}).ExitCode, 0);
  const auto Der = KvRunCommand({"/usr/bin/openssl", "pkey", "-in", Dir.File("k.pem"), "-pubout", "-outform", "DER",
                                 "-out", Dir.File("k.der")});
  ASSERT_EQ(Der.ExitCode, 0) << Der.Output;
  const std::string Spki = KvReadFile(Dir.File("k.der"));
  ASSERT_GE(Spki.size(), 32u);
  const std::string Pub = PublicKeyOf(Run({"pubkey", Dir.File("k.pem")}));
  // For Ed25519 the raw public key is the last 32 bytes of the SubjectPublicKeyInfo DER, so both
  // sides must give the same hex.
  EXPECT_EQ(Pub, KvEd25519PublicKeyHex(BytesOf(Spki.substr(Spki.size() - 32))));
  const std::string P = Program();
  // With an output path, the signed copy goes there and the input is left untouched.
  ASSERT_EQ(Run({"sign", Dir.File("k.pem"), P, Dir.File("signed")}).ExitCode, 0);
  EXPECT_EQ(Run({"verify", Pub, Dir.File("signed")}).ExitCode, 0);
  EXPECT_EQ(Run({"verify", Pub, P}).ExitCode, 1);  // the original is left as it was

  const std::vector<std::string> Env = {"KVSIGN_PASS=long secret words"};
  // The passphrase is taken from the environment variable named on the command line, not from an
  // argument.
  const auto Gen = Run({"keygen", Dir.File("enc.pem"), "--passphrase-env", "KVSIGN_PASS"}, Env);
  ASSERT_EQ(Gen.ExitCode, 0) << Gen.Output;
  // The encrypted key cannot be used without its passphrase.
  EXPECT_NE(Run({"sign", Dir.File("enc.pem"), P}).ExitCode, 0);
  EXPECT_EQ(Run({"sign", Dir.File("enc.pem"), P, "--passphrase-env", "KVSIGN_PASS"}, Env).ExitCode, 0);
  EXPECT_EQ(Run({"verify", PublicKeyOf(Gen), P}).ExitCode, 0);
}

}  // namespace
