// The host keys of a real sshd, loaded into a key storage from their .pub
// files, match the keys the server sends (as ssh-keyscan receives them);
// a key the server does not hold is not found.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/platform/KvToolRunner.h"

namespace {

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// sshd in the foreground, logging to a pipe; ready once it says it listens.
class TSshd {
 public:
  bool Start(const std::string& Config) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    FPid = fork();
    if (FPid == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", Config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    FLog = fdopen(fds[0], "r");
    char line[1024];
    while (FLog && fgets(line, sizeof line, FLog)) {
      FOutput += line;
      if (std::string(line).find("Server listening on") != std::string::npos) return true;
    }
    return false;
  }
  ~TSshd() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (FLog) fclose(FLog);
  }
  const std::string& Output() const { return FOutput; }

 private:
  pid_t FPid = -1;
  FILE* FLog = nullptr;
  std::string FOutput;
};

}  // namespace

TEST(KvSSHHostKeyStoragePeer, ServerHostKeysAreFoundInTheStorage) {
  TKvToolDir dir;
  dir.Run("mkdir -p /run/sshd && chmod 755 /run/sshd");
  dir.Run("ssh-keygen -q -t rsa -b 3072 -N '' -C host-rsa -f host_rsa");
  dir.Run("ssh-keygen -q -t ecdsa -b 384 -N '' -C host-ecdsa -f host_ecdsa");
  dir.Run("ssh-keygen -q -t ecdsa -b 256 -N '' -C stranger -f stranger");
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  dir.Write("sshd_config", "Port " + std::to_string(port) +
                               "\nListenAddress 127.0.0.1\nHostKey " + dir.File("host_rsa") + "\nHostKey " +
                               dir.File("host_ecdsa") + "\nPidFile " + dir.File("sshd.pid") +
                               "\nUsePAM no\nLogLevel INFO\n");
  TSshd sshd;
  ASSERT_TRUE(sshd.Start(dir.File("sshd_config"))) << sshd.Output();

  // The trust file as an administrator would make it from the server's .pub files.
  dir.Write("trusted", dir.Read("host_rsa.pub") + dir.Read("host_ecdsa.pub"));
  TKvSSHMemoryKeyStorage trusted;
  ASSERT_EQ(trusted.LoadFromFile(dir.File("trusted")), 0);
  ASSERT_EQ(trusted.Count(), 2);

  // What the server sends: "127.0.0.1 <type> <base64>" per host key.
  std::string scanned = dir.Run("ssh-keyscan -T 10 -p " + std::to_string(port) + " -t rsa,ecdsa 127.0.0.1");
  std::istringstream lines(scanned);
  std::string line;
  int matched = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string keyText = line.substr(line.find(' ') + 1);
    TKvSSHKey serverKey;
    ASSERT_EQ(serverKey.ImportPublicKey(keyText), 0) << keyText;
    // The host-key path builds the key from the bare blob, as the key
    // exchange hands it over.
    TKvSSHKey fromBlob;
    ASSERT_EQ(fromBlob.ImportPublicKeyBlob(serverKey.KeyTypeName(), serverKey.PublicKeyBlob()), 0);
    int idx = trusted.IndexOf(fromBlob);
    EXPECT_GE(idx, 0) << keyText;
    EXPECT_EQ(trusted.IndexOf(serverKey), idx);
    ++matched;
  }
  EXPECT_EQ(matched, 2) << scanned;

  TKvSSHKey stranger;
  ASSERT_EQ(stranger.ImportPublicKey(dir.Read("stranger.pub")), 0);
  EXPECT_EQ(trusted.IndexOf(stranger), -1);

  // Saved again, the trust file keeps both keys, each on its own line.
  ASSERT_EQ(trusted.SaveToFile(dir.File("trusted")), 0);
  EXPECT_EQ(dir.Read("trusted"), dir.Read("host_rsa.pub") + dir.Read("host_ecdsa.pub"));
}
