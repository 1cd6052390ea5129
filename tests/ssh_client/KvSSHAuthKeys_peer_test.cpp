// The key methods against OpenSSH's sshd: "publickey" with keys read from
// files of every private format (made by the tools that own them), the RSA
// signature forms the server takes, the walk past a refused key, a
// passphrase asked through OnPrivateKeyNeeded; "publickey" with the keys of
// ssh-agent, one that refuses and one that is gone; and "hostbased" with a
// host key of the key storage.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ssh_client/KvSSHAuthAgent.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvToolRunner.h"
#include "tests/ssh_client/AuthPeerRun.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

const char kPass[] = "cl\xE9 de test";  // a passphrase the files are written with
const char kPassAscii[] = "cle-de-test";

// A key run: the key methods only, so that every event comes from them.
struct TKeyRun : TAuthRun {
  explicit TKeyRun(const std::string& User, int Types = SSH_AUTH_PUBLICKEY) : TAuthRun(User, "") {
    C.SetAuthenticationTypes(Types);
    C.SetKeyStorage(&Keys);
    C.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey* Key) {
      Log.push_back("attempt " + std::to_string(Type) + (Key ? " key" : ""));
    };
  }
  TKvSSHMemoryKeyStorage Keys;
};

// A private key from a file; the test fails when it cannot be read.
std::unique_ptr<TKvSSHKey> KeyFile(const TKvToolDir& Dir, const std::string& File, const std::string& Passphrase = "") {
  auto key = std::make_unique<TKvSSHKey>();
  const std::string text = Dir.Read(File);
  EXPECT_EQ(key->ImportPrivateKey(text, Passphrase), 0) << File;
  return key;
}

// ---- Key files of each format ----

// One key file per format, written by the tool that owns it; the line that
// the server authorizes comes from the same tool, so the login shows that we
// read the file as the tool meant it.
TEST(AuthKeysSshd, LoginWithAKeyFromEachPrivateFormat) {
  struct Case {
    const char* Name;
    const char* Make;    // writes "k"
    const char* Public;  // prints the OpenSSH public line of "k"
    bool Encrypted;
  } cases[] = {
      {"traditional PEM, RSA", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", "ssh-keygen -y -f k", false},
      {"traditional PEM, ECDSA P-384, passphrase", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N \"$(cat pf)\" -f k",
       "ssh-keygen -y -P \"$(cat pf)\" -f k", true},
      {"PKCS#8, ECDSA P-256, passphrase", "ssh-keygen -q -t ecdsa -b 256 -m PKCS8 -N \"$(cat pf)\" -f k",
       "ssh-keygen -y -P \"$(cat pf)\" -f k", true},
      {"PKCS#8, RSA", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f k", "ssh-keygen -y -f k", false},
      {"DER, ECDSA P-521", "ssh-keygen -q -t ecdsa -b 521 -m PEM -N '' -f g && openssl ec -in g -outform DER -out k",
       "ssh-keygen -y -f g", false},
      {"PuTTY, RSA, passphrase",
       "puttygen -q -t rsa -b 2048 --ppk-param version=2 --new-passphrase pf -o k",
       "puttygen k --old-passphrase pf -O public-openssh", true},
      {"SSH2 block, RSA, passphrase",
       "puttygen -q -t rsa -b 2048 --new-passphrase empty -o g && puttygen g -O private-sshcom --new-passphrase pf -o k",
       "puttygen g -O public-openssh", true},
      {"SSH-1, RSA, passphrase", "puttygen -q -t rsa1 -b 2048 --new-passphrase pf -o k",
       "puttygen k --old-passphrase pf -O public-openssh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvToolDir dir;
    dir.Write("pf", kPassAscii);
    dir.Write("empty", "");
    dir.Run(c.Make);
    std::string line = dir.Run(c.Public);
    line = line.substr(0, line.find('\n'));
    if (std::isdigit(static_cast<unsigned char>(line[0]))) {
      // An SSH-1 public line: the same key as an OpenSSH line.
      TKvSSHKey pub;
      EXPECT_EQ(pub.ImportPublicKey(line), 0);
      line = ExportText(pub, kffOpenSSH);
      line = line.substr(0, line.find('\n'));
    }
    TKvSshdPeer sshd;
    sshd.Set("PubkeyAcceptedAlgorithms", "+ssh-rsa");
    sshd.AddAuthorizedKey(line);
    sshd.Start();
    TKeyRun run(sshd.Account().User);
    run.Keys.Add(*KeyFile(dir, "k", c.Encrypted ? kPassAscii : ""));
    run.Run(sshd.Host(), sshd.Port());
    EXPECT_TRUE(run.C.Authenticated()) << Text(run.Log);
    EXPECT_TRUE(sshd.WaitForLog("Accepted publickey for " + sshd.Account().User));
  }
}

// Our own files the other way round: a key written by our writer with a
// passphrase and read back by our reader logs in, so the key that comes
// back from each form signs as the key that was written (the server knows
// only the original's public line).
TEST(AuthKeysSshd, LoginWithKeyFilesWeWrote) {
  struct Case {
    const char* Name;
    TKvPublicKeyAlgorithm Algorithm;
    int BitsOrCurve;
    TSSHKeyFileFormat Format;
  } cases[] = {
      {"traditional PEM, RSA", TKvPublicKeyAlgorithm::RSA, 2048, kffOpenSSH},
      {"PKCS#8, ECDSA P-384", TKvPublicKeyAlgorithm::ECDSA, 1, kffPKCS8},
      {"PuTTY, RSA", TKvPublicKeyAlgorithm::RSA, 2048, kffPuTTY},
  };
  TKvSshdPeer sshd;
  std::vector<std::string> files;
  for (const auto& c : cases) {
    auto key = MakePrivateKey(c.Algorithm, c.BitsOrCurve);
    ASSERT_NE(key, nullptr) << c.Name;
    key->SetComment(std::string(c.Name));
    int r = -1;
    files.push_back(ExportPrivateText(*key, c.Format, TKvPassphrase(kPass), &r));
    ASSERT_EQ(r, 0) << c.Name;
    std::string line = ExportText(*key, kffOpenSSH);
    sshd.AddAuthorizedKey(line.substr(0, line.find('\n')));
  }
  sshd.Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    TKvSSHKey back;
    ASSERT_EQ(back.ImportPrivateKey(files[i], kPass), 0);
    EXPECT_EQ(back.KeyFormat(), cases[i].Format);
    TKeyRun run(sshd.Account().User);
    run.Keys.Add(back);
    run.Run(sshd.Host(), sshd.Port());
    EXPECT_TRUE(run.C.Authenticated()) << Text(run.Log);
  }
}

// ---- Key kinds and signature forms ----

// Each kind of key against a server that takes its signatures; an RSA key
// goes as "rsa-sha2-512" first, then "rsa-sha2-256", then "ssh-rsa".
TEST(AuthKeysSshd, KindsAndTheRSASignatureForms) {
  struct Case {
    const char* Name;
    const char* Make;
    const char* Accepted;  // PubkeyAcceptedAlgorithms
    int Attempts;          // offers until the server takes one
    const char* LogAlgorithm;
  } cases[] = {
      {"ECDSA P-256", "ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f k", "ecdsa-sha2-nistp256", 1, "ECDSA"},
      {"ECDSA P-521", "ssh-keygen -q -t ecdsa -b 521 -m PEM -N '' -f k", "ecdsa-sha2-nistp521", 1, "ECDSA"},
      {"RSA as rsa-sha2-512", "ssh-keygen -q -t rsa -b 3072 -m PEM -N '' -f k", "rsa-sha2-512", 1, "RSA"},
      {"RSA as rsa-sha2-256", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", "rsa-sha2-256", 2, "RSA"},
      {"RSA as ssh-rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", "ssh-rsa", 3, "RSA"},
      {"DSA as ssh-dss", "ssh-keygen -q -t dsa -m PEM -N '' -f k", "ssh-dss", 1, "DSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvToolDir dir;
    dir.Run(c.Make);
    TKvSshdPeer sshd;
    sshd.Set("PubkeyAcceptedAlgorithms", c.Accepted);
    sshd.AddAuthorizedKey(KvFirstLine(dir.File("k.pub")));
    sshd.Start();
    TKeyRun run(sshd.Account().User);
    run.Keys.Add(*KeyFile(dir, "k"));
    run.Run(sshd.Host(), sshd.Port());
    ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
    Events expected{"start 150"};
    for (int i = 0; i < c.Attempts; ++i) expected.push_back("attempt 2 key");
    expected.push_back("success");
    EXPECT_EQ(run.Log, expected);
    EXPECT_TRUE(sshd.WaitForLog("Accepted publickey for " + sshd.Account().User + " .*ssh2: " + c.LogAlgorithm));
  }
}

// A key the server does not know, then the right one: the walk goes on
// past the refusal; with only unknown keys every pass ends and publickey is
// dropped without a signed request.
TEST(AuthKeysSshd, WalkPastARefusedKey) {
  TKvToolDir dir;
  dir.Run("ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f wrong && ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -f right");
  dir.Run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f wrongrsa");
  TKvSshdPeer sshd;
  sshd.AddAuthorizedKey(KvFirstLine(dir.File("right.pub")));
  sshd.Start();
  {
    TKeyRun run(sshd.Account().User);
    run.Keys.Add(*KeyFile(dir, "wrong"));
    run.Keys.Add(*KeyFile(dir, "right"));
    run.Run(sshd.Host(), sshd.Port());
    ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
    EXPECT_EQ(run.Log, (Events{"start 150", "attempt 2 key", "attempt 2 key", "success"}));
  }
  {
    TKeyRun run(sshd.Account().User, SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD);
    run.C.SetPassword(sshd.Account().Password);
    run.Keys.Add(*KeyFile(dir, "wrongrsa"));
    run.Keys.Add(*KeyFile(dir, "wrong"));
    run.Run(sshd.Host(), sshd.Port());
    ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
    // RSA in its three forms, the EC key once; then password.
    EXPECT_EQ(run.Log, (Events{"start 150", "attempt 2 key", "attempt 2 key", "attempt 2 key", "attempt 2 key",
                               "failed 2", "attempt 4", "success"}));
  }
}

// A storage that holds only the public key: the private part is asked for
// once the server takes the key, and loaded by the handler.
TEST(AuthKeysSshd, PassphraseAskedThroughOnPrivateKeyNeeded) {
  TKvToolDir dir;
  dir.Write("pf", kPass);
  dir.Run("ssh-keygen -q -t ecdsa -b 256 -m PEM -N \"$(cat pf)\" -f k");
  TKvSshdPeer sshd;
  sshd.AddAuthorizedKey(KvFirstLine(dir.File("k.pub")));
  sshd.Start();
  struct Case {
    const char* Name;
    bool Load, Skip;
    bool Authenticated;
  } cases[] = {{"loaded", true, false, true}, {"skipped", false, true, false}, {"left unloaded", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyRun run(sshd.Account().User);
    TKvSSHKey pub;
    ASSERT_EQ(pub.ImportPublicKey(dir.Read("k.pub")), 0);
    run.Keys.Add(pub);
    int asked = 0;
    run.C.OnPrivateKeyNeeded = [&](TKvSSHClass*, TKvSSHKey& Key, bool& Skip) {
      ++asked;
      EXPECT_FALSE(Key.IsPrivate());
      if (c.Load) {
        EXPECT_EQ(Key.ImportPrivateKey(dir.Read("k"), kPass), 0);
      }
      Skip = c.Skip;
    };
    run.Run(sshd.Host(), sshd.Port());
    EXPECT_EQ(run.C.Authenticated(), c.Authenticated) << Text(run.Log);
    EXPECT_EQ(asked, 1);
    if (!c.Authenticated) {
      EXPECT_EQ(run.Log, (Events{"start 150", "attempt 2 key", "failed 2", "error 114"}));
    }
  }
}

// ---- ssh-agent ----

class AuthAgentSshd : public ::testing::Test {
 protected:
  void StartAgent() {
    FSocket = FDir.File("agent.sock");
    FAgent.Start({"/usr/bin/ssh-agent", "-D", "-a", FSocket}, FDir.File("agent.log"));
    ASSERT_TRUE(KvWaitForFileMatch(FDir.File("agent.log"), std::regex("SSH_AUTH_SOCK"), 10000, &FAgent))
        << KvReadFile(FDir.File("agent.log"));
  }
  // A new key, authorized and handed to the agent (Confirm: the agent asks
  // before it signs, and with no one to ask, refuses).
  void AddKey(const std::string& Name, const std::string& Type, bool Authorized, bool Confirm = false) {
    FDir.Run("ssh-keygen -q -t " + Type + " -N '' -f " + Name);
    FDir.Run("SSH_AUTH_SOCK=" + FSocket + " SSH_ASKPASS=/nonexistent ssh-add -q " + (Confirm ? "-c " : "") + Name +
             " </dev/null");
    if (Authorized) FSshd.AddAuthorizedKey(KvFirstLine(FDir.File(Name + ".pub")));
  }
  void Use(TKeyRun& Run, const std::string& Socket) {
    Run.C.SetAuthAgentFactory([Socket] { return std::make_unique<TKvOpenSSHAuthAgent>(Socket); });
  }

  TKvToolDir FDir;
  TKvTestProcess FAgent;
  std::string FSocket;
  TKvSshdPeer FSshd;
};

TEST_F(AuthAgentSshd, LoginWithTheAgentsKeys) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // The first key is unknown to the server; Ed25519 is not offered.
  AddKey("stranger", "ecdsa", false);
  AddKey("ed", "ed25519", true);
  AddKey("rsa", "rsa", true);
  FSshd.Set("PubkeyAcceptedAlgorithms", "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256");
  FSshd.Start();
  TKeyRun run(FSshd.Account().User, SSH_AUTH_PUBLICKEY_AGENT);
  Use(run, FSocket);
  run.Run(FSshd.Host(), FSshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(run.Log, (Events{"start 150", "attempt 128", "attempt 128", "success"}));
  EXPECT_TRUE(FSshd.WaitForLog("Accepted publickey for " + FSshd.Account().User + " .*ssh2: RSA"));
}

// An agent that refuses to sign, and one whose socket is gone: no request
// goes out without a signature, the session stays, and the next method
// logs in.
TEST_F(AuthAgentSshd, RefusingOrDeadAgentLeavesTheSessionToTheNextMethod) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  AddKey("confirm", "ecdsa", true, true);
  FSshd.Start();
  struct Case {
    const char* Name;
    std::string Socket;
    Events Log;
  } cases[] = {
      {"refusing", FSocket, {"start 150", "attempt 128", "failed 128", "attempt 4", "success"}},
      {"dead socket", FDir.File("gone.sock"), {"start 150", "failed 128", "attempt 4", "success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyRun run(FSshd.Account().User, SSH_AUTH_PUBLICKEY_AGENT | SSH_AUTH_PASSWORD);
    run.C.SetPassword(FSshd.Account().Password);
    Use(run, c.Socket);
    run.Run(FSshd.Host(), FSshd.Port());
    ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
    EXPECT_EQ(run.Log, c.Log);
  }
  EXPECT_TRUE(FSshd.GrepLog("Failed publickey").empty());
}

// ---- Host-based ----

// The test account trusts the client host Host (its .shosts) with the key
// of the file Pub (its known_hosts) while the object lives; sshd reads no
// other place of its own.
class TTrustedClientHost {
 public:
  TTrustedClientHost(const std::string& Host, const std::string& PublicLine) : FHost(Host) {
    const TKvTestAccount& a = KvTestAccount();
    FShosts = a.Home + "/.shosts";
    FKnown = a.Home + "/.ssh/known_hosts";
    TKvStateLock lock("account");
    mkdir((a.Home + "/.ssh").c_str(), 0700);
    KvWriteFile(FShosts, Without(KvReadFile(FShosts)) + Host + " " + a.User + "\n", 0600);
    KvWriteFile(FKnown, Without(KvReadFile(FKnown)) + Host + " " + PublicLine + "\n", 0600);
    passwd* pw = getpwnam(a.User.c_str());
    for (const std::string& f : {a.Home + "/.ssh", FShosts, FKnown})
      if (!pw || chown(f.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "cannot hand " << f << " over";
  }
  ~TTrustedClientHost() {
    TKvStateLock lock("account");
    KvWriteFile(FShosts, Without(KvReadFile(FShosts)), 0600);
    KvWriteFile(FKnown, Without(KvReadFile(FKnown)), 0600);
  }

 private:
  // The text without this host's lines.
  std::string Without(const std::string& Text) const {
    std::string out, line;
    std::istringstream in(Text);
    while (std::getline(in, line))
      if (line.rfind(FHost + " ", 0) != 0) out += line + "\n";
    return out;
  }
  std::string FHost, FShosts, FKnown;
};

// sshd takes the host name from the request; a host key it does not know
// comes first and is passed over.
TEST(AuthHostBasedSshd, LoginWithTheHostKeyOfTheKeyStorage) {
  TKvToolDir dir;
  dir.Run("ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f host && ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f other");
  const std::string host = "kvhb-" + std::to_string(getpid()) + ".test";
  TTrustedClientHost trusted(host, KvFirstLine(dir.File("host.pub")));
  TKvSshdPeer sshd;
  sshd.Set("HostbasedAuthentication", "yes").Set("HostbasedUsesNameFromPacketOnly", "yes").Set("IgnoreRhosts", "no");
  sshd.Start();
  TKeyRun run(sshd.Account().User, SSH_AUTH_HOSTBASED);
  run.C.SetClientHostName(host);
  run.C.SetClientUserName(sshd.Account().User);
  run.Keys.Add(*KeyFile(dir, "other"));
  run.Keys.Add(*KeyFile(dir, "host"));
  run.Run(sshd.Host(), sshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(run.Log, (Events{"start 158", "attempt 8 key", "attempt 8 key", "success"}));
  EXPECT_TRUE(sshd.WaitForLog("Accepted hostbased for " + sshd.Account().User));
}

}  // namespace
