// kvssh-probe logging in to sshd with PAM: the station's order succeeds by
// keyboard-interactive, a password-only server by password, a wrong
// password ends with error 114 after both methods; the password, taken from
// the environment, never shows in the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peers/KvSshPeers.h"

namespace {

std::string ProbePath() { return std::string(KV_BINARY_DIR) + "/tools/kvssh-probe"; }

std::string TrustFile(const TKvSshdPeer& Sshd) {
  std::string file = Sshd.Dir().File("trusted.pub");
  std::string lines;
  // The kinds the client reads (sshd also has an Ed25519 key).
  for (TKvHostKeyType t : {TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256,
                           TKvHostKeyType::ECDSA384, TKvHostKeyType::ECDSA521})
    lines += Sshd.HostKeyPublicLine(t) + "\n";
  KvWriteFile(file, lines);
  return file;
}

TKvCommandResult Login(const TKvSshdPeer& Sshd, const std::string& Password, const std::vector<std::string>& Extra = {}) {
  std::vector<std::string> argv = {ProbePath(), "--host",  Sshd.Host(),     "--port",         std::to_string(Sshd.Port()),
                                   "--user",    Sshd.Account().User, "--trust", TrustFile(Sshd), "--password-env",
                                   "KV_PROBE_PASSWORD"};
  argv.insert(argv.end(), Extra.begin(), Extra.end());
  return KvRunCommand(argv, 30000, {"KV_PROBE_PASSWORD=" + Password});
}

}  // namespace

TEST(KvSSHProbeAuthPeer, ReportsTheMethodThatSucceeded) {
  struct Case {
    const char* Name;
    bool KbdInteractive;
    std::vector<std::string> Extra;
    const char* Method;
  } cases[] = {
      {"station order", true, {}, "keyboard-interactive"},
      {"password-only server", false, {}, "password"},
      {"keyboard-interactive last", true, {"--order", "kbdint-last"}, "password"},
      {"password in UTF-8", true, {"--methods", "password", "--utf8", "yes"}, "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSshdPeer sshd;
    sshd.Set("KbdInteractiveAuthentication", c.KbdInteractive ? "yes" : "no");
    sshd.Start();
    TKvCommandResult r = Login(sshd, sshd.Account().Password, c.Extra);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find("end=authenticated as " + sshd.Account().User + " by " + c.Method), std::string::npos)
        << r.Output;
    EXPECT_EQ(r.Output.find(sshd.Account().Password), std::string::npos);
  }
}

TEST(KvSSHProbeAuthPeer, WrongPasswordEndsWith114AfterBothMethods) {
  TKvSshdPeer sshd;
  sshd.Start();
  const std::string wrong = "Wr0ng-Pa55word";
  TKvCommandResult r = Login(sshd, wrong);
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_NE(r.Output.find("end=authentication failed: error 114: "), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("(tried keyboard-interactive,password)"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find(wrong), std::string::npos) << r.Output;
  // Usage errors of the authentication options.
  EXPECT_EQ(Login(sshd, wrong, {"--methods", "telepathy"}).ExitCode, 2);
  EXPECT_EQ(Login(sshd, wrong, {"--order", "random"}).ExitCode, 2);
  EXPECT_EQ(Login(sshd, wrong, {"--utf8", "maybe"}).ExitCode, 2);
}

// Against a server whose software name the client knows as old, the names
// the user gave stay the whole offer (nothing switches des-cbc, group1 or
// hmac-md5 back on), and the banner reaches the terminal without its
// control characters.
TEST(KvSSHProbeAuthPeer, ExplicitAlgorithmsStayAndTheBannerIsPrintable) {
  TKvAsyncsshPeer server;
  server.SetServerVersion("OpenSSH_3.5p1")
      .SetKexAlgorithms({"curve25519-sha256@libssh.org", "diffie-hellman-group1-sha1"})
      .SetCiphers({"aes128-ctr", "3des-cbc"})
      .SetMacs({"hmac-sha2-256", "hmac-md5"})
      .SetBanner("Hello\x1b]0;owned\x07 \x1b[2Jthere\r\nsecond \xc2\x9b" "6n line \xc3\xa9t\xc3\xa9\r\n");
  server.Start();
  std::string trust = server.Dir().File("trusted.pub");
  KvWriteFile(trust, server.HostKeyPublicLine(TKvHostKeyType::RSA) + "\n" +
                         server.HostKeyPublicLine(TKvHostKeyType::ECDSA256) + "\n");
  TKvCommandResult r = KvRunCommand(
      {ProbePath(), "--host", server.Host(), "--port", std::to_string(server.Port()), "--user", server.User(),
       "--trust", trust, "--password-env", "KV_PROBE_PASSWORD", "--kex", "curve25519-sha256@libssh.org,"
       "diffie-hellman-group1-sha1", "--cipher", "aes128-ctr,3des-cbc", "--mac", "hmac-sha2-256,hmac-md5"},
      30000, {"KV_PROBE_PASSWORD=" + server.Password()});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("kex=curve25519-sha256@libssh.org "), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("cipher=aes128-ctr/aes128-ctr mac=hmac-sha2-256/hmac-sha2-256 "), std::string::npos)
      << r.Output;
  EXPECT_NE(r.Output.find("banner: Hello?]0;owned? ?[2Jthere\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("banner: second ??6n line \xc3\xa9t\xc3\xa9\n"), std::string::npos) << r.Output;
  for (char c : r.Output) EXPECT_TRUE(c == '\n' || uint8_t(c) >= 0x20) << int(c);
}
