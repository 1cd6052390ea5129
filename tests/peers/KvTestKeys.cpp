/*
 * Creates and caches the SSH key files and the login account that the server fixtures need. Each
 * key is made once by running ssh-keygen or dropbearkey and kept in the shared state folder. A
 * process mutex serializes the threads of one process, and a named file lock serializes processes;
 * both are held while a key is checked and made. A key counts as present only when both its
 * private file and its .pub file are non-empty. The test account is set up once per process, and
 * its password is kept in a state file.
 */
#include "tests/peers/KvTestKeys.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/peers/KvTestProcess.h"

namespace {

std::mutex gMutex;

// Missing and empty files both count as absent, so a half-written key is made again.
bool Exists(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string KeyDir() {
  std::string d = KvPeerStateDir() + "/keys-v1";
  // When the folder already exists, mkdir fails, and that failure is ignored.
  mkdir(d.c_str(), 0755);
  return d;
}

std::vector<std::string> KeygenArgs(TKvHostKeyType Type) {
  switch (Type) {
    case TKvHostKeyType::RSA: return {"-t", "rsa", "-b", "2048"};
    case TKvHostKeyType::DSA: return {"-t", "dsa"};
    case TKvHostKeyType::ECDSA256: return {"-t", "ecdsa", "-b", "256"};
    case TKvHostKeyType::ECDSA384: return {"-t", "ecdsa", "-b", "384"};
    case TKvHostKeyType::ECDSA521: return {"-t", "ecdsa", "-b", "521"};
    case TKvHostKeyType::Ed25519: return {"-t", "ed25519"};
  }
  return {};
}

std::vector<std::string> DropbearArgs(TKvHostKeyType Type) {
  switch (Type) {
    case TKvHostKeyType::RSA: return {"-t", "rsa", "-s", "2048"};
    case TKvHostKeyType::DSA: return {"-t", "dss"};
    case TKvHostKeyType::ECDSA256: return {"-t", "ecdsa", "-s", "256"};
    case TKvHostKeyType::ECDSA384: return {"-t", "ecdsa", "-s", "384"};
    case TKvHostKeyType::ECDSA521: return {"-t", "ecdsa", "-s", "521"};
    case TKvHostKeyType::Ed25519: return {"-t", "ed25519"};
  }
  return {};
}

// Makes the key with ssh-keygen unless the cache has it (under the machine-wide lock).
std::string SshKeygen(const std::string& Name, const std::vector<std::string>& TypeArgs) {
  std::string path = KeyDir() + "/" + Name;
  TKvStateLock lock("keys");
  if (Exists(path) && Exists(path + ".pub")) return path;
  // Removes any leftover half, so ssh-keygen writes both files fresh.
  unlink(path.c_str());
  unlink((path + ".pub").c_str());
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q"};
  argv.insert(argv.end(), TypeArgs.begin(), TypeArgs.end());
  argv.insert(argv.end(), {"-N", "", "-C", "kvtest-" + Name, "-f", path});
  KvRunChecked(argv);
  return path;
}

}  // namespace

const std::vector<TKvHostKeyType>& KvAllHostKeyTypes() {
  static const std::vector<TKvHostKeyType> all{TKvHostKeyType::RSA,      TKvHostKeyType::DSA,
                                               TKvHostKeyType::ECDSA256, TKvHostKeyType::ECDSA384,
                                               TKvHostKeyType::ECDSA521, TKvHostKeyType::Ed25519};
  return all;
}

std::string KvHostKeyTypeName(TKvHostKeyType Type) {
  switch (Type) {
    case TKvHostKeyType::RSA: return "rsa";
    case TKvHostKeyType::DSA: return "dsa";
    case TKvHostKeyType::ECDSA256: return "ecdsa256";
    case TKvHostKeyType::ECDSA384: return "ecdsa384";
    case TKvHostKeyType::ECDSA521: return "ecdsa521";
    case TKvHostKeyType::Ed25519: return "ed25519";
  }
  return "?";
}

std::string KvFirstLine(const std::string& Path) {
  std::string text = KvReadFile(Path);
  // Stops at the first CR or LF. A file without either is returned whole, and a file that cannot
  // be read gives empty text.
  size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string KvOpenSSHHostKey(TKvHostKeyType Type) {
  std::lock_guard<std::mutex> g(gMutex);
  return SshKeygen("host_" + KvHostKeyTypeName(Type), KeygenArgs(Type));
}

std::string KvDropbearHostKey(TKvHostKeyType Type) {
  std::lock_guard<std::mutex> g(gMutex);
  std::string path = KeyDir() + "/dropbear_" + KvHostKeyTypeName(Type);
  TKvStateLock lock("keys");
  if (Exists(path) && Exists(path + ".pub")) return path;
  unlink(path.c_str());
  std::vector<std::string> argv{"/usr/bin/dropbearkey"};
  auto args = DropbearArgs(Type);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-f", path});
  KvRunChecked(argv);
  // "dropbearkey -y" prints the public line among other text.
  std::string out = KvRunChecked({"/usr/bin/dropbearkey", "-y", "-f", path});
  std::string line;
  // Keeps the last line of the output that starts like a public key.
  for (const std::string& l : KvGrepLines(out, std::regex("^(ssh-|ecdsa-)"))) line = l;
  if (line.empty()) throw std::runtime_error("no public key from dropbearkey: " + out);
  // The .pub file is written last, so a run that stops earlier leaves the key incomplete for the
  // Exists check and it is made again.
  KvWriteFile(path + ".pub", line + "\n", 0644);
  return path;
}

std::string KvDropbearPublicLine(TKvHostKeyType Type) { return KvFirstLine(KvDropbearHostKey(Type) + ".pub"); }

std::string KvClientKeyFile() {
  std::lock_guard<std::mutex> g(gMutex);
  return SshKeygen("client_ed25519", {"-t", "ed25519"});
}

std::string KvClientPublicLine() { return KvFirstLine(KvClientKeyFile() + ".pub"); }

const TKvTestAccount& KvTestAccount() {
  static std::once_flag once;
  static TKvTestAccount account;
  // call_once runs the setup once per process. When the setup throws, a later call runs it again,
  // and account is assigned only after every step has succeeded.
  std::call_once(once, [] {
    TKvTestAccount a;
    a.User = "kvtest";
    TKvStateLock lock("account");
    std::string pwFile = KvPeerStateDir() + "/" + a.User + ".password";
    if (!Exists(pwFile)) {
      static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
      std::ifstream rnd("/dev/urandom", std::ios::binary);
      std::string pw;
      // The alphabet has 57 characters and leaves out l, I, O, 0 and 1. Each random byte is taken
      // modulo 57 to pick a character.
      for (int i = 0; i < 20; ++i) pw += kChars[uint8_t(rnd.get()) % (sizeof kChars - 1)];
      KvWriteFile(pwFile, pw + "\n", 0600);
    }
    a.Password = KvFirstLine(pwFile);
    if (!getpwnam(a.User.c_str())) {
      TKvCommandResult r = KvRunCommand({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", a.User});
      // Another machine-wide creator may have won (9: the name exists).
      if (r.ExitCode != 0 && r.ExitCode != 9) throw std::runtime_error("useradd failed: " + r.Output);
    }
    // The password is set each time: a run that ended half-way may have left none.
    std::string input = KvPeerStateDir() + "/" + a.User + ".chpasswd";
    KvWriteFile(input, a.User + ":" + a.Password + "\n", 0600);
    // The password reaches chpasswd through a root-only file, passed as $0 and redirected into
    // standard input, so it never appears in an argument list. The file is removed right after.
    TKvCommandResult r = KvRunCommand({"/bin/sh", "-c", "/usr/sbin/chpasswd < \"$0\"", input});
    unlink(input.c_str());
    if (r.ExitCode != 0) throw std::runtime_error("chpasswd failed: " + r.Output);
    // Looks the account up again, because it may have just been created, to get its home folder.
    passwd* pw = getpwnam(a.User.c_str());
    if (!pw) throw std::runtime_error("test account missing after useradd");
    a.Home = pw->pw_dir;
    account = a;
  });
  return account;
}
