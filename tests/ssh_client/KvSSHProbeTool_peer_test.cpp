// kvssh-probe against sshd: one line with what was negotiated for every
// algorithm OpenSSH 9.2 shares with the tables; "error N: text" with a
// non-zero exit when the host key is not trusted; usage errors apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/peers/KvSshPeers.h"

namespace {

std::string ProbePath() { return std::string(KV_BINARY_DIR) + "/tools/kvssh-probe"; }

// The line that follows Marker in Text ("" when there is none).
std::string LineAfter(const std::string& Text, const std::string& Marker) {
  // Reads line by line and stops at the first line that contains Marker, returning the line after
  // it. A marker on the last line gives "", and later markers are ignored.
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);)
    if (line.find(Marker) != std::string::npos) return std::getline(in, line) ? line : "";
  return "";
}

// Host, port and user always come from the sshd peer, and Extra is appended after them, so the
// trust and algorithm options of each call come last.
TKvCommandResult Probe(const TKvSshdPeer& Sshd, const std::vector<std::string>& Extra) {
  std::vector<std::string> argv = {ProbePath(), "--host", Sshd.Host(), "--port", std::to_string(Sshd.Port()),
                                   "--user", Sshd.Account().User};
  argv.insert(argv.end(), Extra.begin(), Extra.end());
  return KvRunCommand(argv, 30000);
}

}  // namespace

TEST(KvSSHProbeToolPeer, NegotiatesEachOpenSSHAlgorithmAndReportsFailures) {
  TKvSshdPeer sshd;
  // The + prefix adds these legacy names to sshd's defaults, so every name tried below is also on
  // the server's list.
  sshd.Set("KexAlgorithms", "+diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1")
      .Set("HostKeyAlgorithms", "+ssh-rsa,ssh-dss")
      .Set("Ciphers", "+3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc")
      .Set("MACs", "+hmac-sha1-96,hmac-md5,hmac-md5-96");
  sshd.Start();
  std::string trust = sshd.Dir().File("trusted.pub");
  std::string lines;
  // Trusting a key of every one of the five types lets each case pick any --hostkey, and the one
  // file serves all cases.
  for (TKvHostKeyType t : {TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256,
                           TKvHostKeyType::ECDSA384, TKvHostKeyType::ECDSA521})
    lines += sshd.HostKeyPublicLine(t) + "\n";
  KvWriteFile(trust, lines);

  struct TCase {
    const char* Option;
    std::vector<const char*> Names;
    const char* Field;  // the output field that must name it
  };
  // Each name is offered alone with its option, so a case passes only if the probe and sshd both
  // support that name.
  const TCase cases[] = {
      {"--kex",
       {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
        "diffie-hellman-group-exchange-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
        "curve25519-sha256@libssh.org"},
       "kex="},
      {"--hostkey",
       {"ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"},
       "hostkey="},
      {"--cipher",
       {"3des-cbc", "aes128-cbc", "aes192-cbc", "aes256-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr",
        "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"},
       "cipher="},
      {"--mac",
       {"hmac-sha1", "hmac-sha1-96", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5", "hmac-md5-96",
        "umac-64@openssh.com", "umac-128@openssh.com"},
       "mac="},
      {"--compression", {"zlib@openssh.com"}, "compression="},
  };
  for (const auto& tc : cases)
    for (const char* name : tc.Names) {
      SCOPED_TRACE(std::string(tc.Option) + " " + name);
      std::vector<std::string> extra = {"--trust", trust, tc.Option, name};
      // MACs apart from a cipher with its own tag.
      if (std::string(tc.Option) == "--mac") extra.insert(extra.end(), {"--cipher", "aes128-ctr"});
      TKvCommandResult r = Probe(sshd, extra);
      EXPECT_EQ(r.ExitCode, 0) << r.Output;
      // Kex and hostkey are reported once, while cipher, mac and compression are reported per
      // direction. For example, --cipher aes128-ctr expects "cipher=aes128-ctr/aes128-ctr".
      std::string field = std::string(tc.Field) + name;
      if (std::string(tc.Option) != "--kex" && std::string(tc.Option) != "--hostkey") field += "/" + std::string(name);
      // The trailing space keeps a name from matching a longer one, such as hmac-sha1 matching
      // inside hmac-sha1-96.
      EXPECT_NE(r.Output.find(field + " "), std::string::npos) << r.Output;
      // Without a multiline flag, ^ anchors at the start of the output, so the result line must
      // come first and give the fields in exactly this order.
      EXPECT_TRUE(std::regex_search(r.Output, std::regex("^kex=\\S+ hostkey=\\S+ cipher=\\S+/\\S+ mac=\\S+/\\S+ "
                                                         "compression=\\S+/\\S+ end=handshake complete")))
          << r.Output;
    }

  // Several names: the first that the server also has wins.
  TKvCommandResult order = Probe(sshd, {"--trust", trust, "--cipher", "twofish256-cbc,aes192-ctr,aes256-ctr"});
  // sshd does not have twofish256-cbc, and aes192-ctr beats the equally shared aes256-ctr only by
  // its position in the list.
  EXPECT_NE(order.Output.find("cipher=aes192-ctr/aes192-ctr "), std::string::npos) << order.Output;

  // No trusted keys: nothing is accepted, and the key is shown for the trust file.
  TKvCommandResult untrusted = Probe(sshd, {"--hostkey", "ecdsa-sha2-nistp256"});
  // Without --trust the probe exits 1 with error 109 and prints the server's key line on a line of
  // its own. Only its first 60 characters are compared.
  EXPECT_EQ(untrusted.ExitCode, 1);
  EXPECT_NE(untrusted.Output.find("error 109: "), std::string::npos) << untrusted.Output;
  EXPECT_NE(untrusted.Output.find("\n" + sshd.HostKeyPublicLine(TKvHostKeyType::ECDSA256).substr(0, 60)),
            std::string::npos)
      << untrusted.Output;
  // No common algorithm.
  TKvCommandResult none = Probe(sshd, {"--trust", trust, "--cipher", "twofish256-cbc"});
  // twofish256-cbc passes as a name but no server shares it, so the run fails with exit 1. The
  // unknown name rot13 below fails as usage with exit 2.
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_NE(none.Output.find("error 7: "), std::string::npos) << none.Output;
  // Usage errors.
  EXPECT_EQ(Probe(sshd, {"--cipher", "rot13"}).ExitCode, 2);
  // Leaving out --host is a usage error even when a port is given.
  EXPECT_EQ(KvRunCommand({ProbePath(), "--port", "22"}).ExitCode, 2);
  // A --password-env naming a variable that is not set is also a usage error.
  EXPECT_EQ(Probe(sshd, {"--password-env", "KV_NO_SUCH_VARIABLE_FOR_SURE"}).ExitCode, 2);
  // Nothing listening.
  TKvCommandResult refused = KvRunCommand({ProbePath(), "--host", "127.0.0.1", "--port", std::to_string(KvFreePort())});
  EXPECT_EQ(refused.ExitCode, 1);
  // A refused connection is exit 1 with its own error number, kept apart from the usage exit 2.
  EXPECT_NE(refused.Output.find("error 24577: "), std::string::npos) << refused.Output;
}

// A trust file that cannot be read is a usage error with its reason, never
// a crash; the key line printed for an untrusted server, written to a file
// as it stands, is then trusted.
TEST(KvSSHProbeToolPeer, TrustFileMistakesAndTheOfferedKeyLine) {
  TKvSshdPeer sshd;
  // Adding ssh-rsa and ssh-dss lets the loop below ask for those two legacy key types.
  sshd.Set("HostKeyAlgorithms", "+ssh-rsa,ssh-dss");
  sshd.Start();
  // A folder that exists under the peer's directory, used as a trust path that cannot be read as a
  // file.
  std::filesystem::create_directory(sshd.Dir().File("keys.d"));
  struct TBad {
    const char* What;
    std::string File;
    const char* Reason;
  };
  const TBad bad[] = {
      {"missing file", sshd.Dir().File("no-such-file.pub"), "no such file"},
      {"folder", sshd.Dir().File("keys.d"), "is a folder"},
  };
  // Each bad path must give exit 2 and a message that names the path and the reason, followed by
  // the usage text.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.What);
    TKvCommandResult r = Probe(sshd, {"--trust", b.File});
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    EXPECT_NE(r.Output.find("kvssh-probe: cannot read the trusted keys: " + b.File), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find(b.Reason), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("usage: kvssh-probe"), std::string::npos) << r.Output;
  }

  TKvCommandResult help = KvRunCommand({ProbePath(), "--help"});
  EXPECT_EQ(help.ExitCode, 0) << help.Output;
  // rfind with position 0 only tests a prefix, so the help output must begin with the usage line.
  EXPECT_EQ(help.Output.rfind("usage: kvssh-probe --host HOST", 0), 0u) << help.Output;

  // For each key type, a run with no trust file fails and prints a key line. That line is written
  // unchanged to a file, and a second run with the file must succeed with the same host key.
  for (const char* alg : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "ssh-rsa", "ssh-dss"}) {
    SCOPED_TRACE(alg);
    TKvCommandResult offered = Probe(sshd, {"--hostkey", alg});
    EXPECT_EQ(offered.ExitCode, 1) << offered.Output;
    const std::string line = LineAfter(offered.Output, "a line for the --trust file:");
    // ASSERT ends the whole test, not just this key type, because the steps after it need a line
    // that starts with the algorithm name and a space.
    ASSERT_EQ(line.rfind(std::string(alg) + " ", 0), 0u) << offered.Output;
    const std::string file = sshd.Dir().File(std::string(alg) + ".pub");
    KvWriteFile(file, line + "\n");
    TKvCommandResult trusted = Probe(sshd, {"--hostkey", alg, "--trust", file});
    EXPECT_EQ(trusted.ExitCode, 0) << trusted.Output;
    EXPECT_NE(trusted.Output.find("hostkey=" + std::string(alg) + " "), std::string::npos) << trusted.Output;
  }
}
