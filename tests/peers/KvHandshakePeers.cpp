/*
 * Supplies SSH-1 RSA key files made by puttygen and cached in the peer state directory, and parses
 * such files back into RSA key material with the CRT values derived. The Python peers share
 * StartScript: it writes the peer's JSON configuration, launches the script, waits for its
 * "LISTENING <port>" line and takes the port from the log. The SSH-1 server and the relay only
 * gather settings through chained setters and turn them into that JSON at Start, so every setter
 * has to come before Start. A last helper runs the Python client script against a relay port.
 */
#include "tests/peers/KvHandshakePeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/peers/KvTestProcess.h"

namespace {

// Values written here are paths, user names and generated passwords; the
// two characters JSON cannot take as they are get their escapes.
std::string Quoted(const std::string& S) {
  std::string q = "\"";
  for (char c : S) {
    // Only quote and backslash are escaped: a"b becomes "a\"b".
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

template <class T, class F>
std::string Array(const std::vector<T>& Items, F Format) {
  std::string s = "[";
  // Joins formatted items with ", ": {3, 6} gives "[3, 6]", and an empty vector gives "[]".
  for (size_t i = 0; i < Items.size(); ++i) s += (i ? ", " : "") + Format(Items[i]);
  return s + "]";
}

std::string Bool(bool B) { return B ? "true" : "false"; }

std::string GeneratedPassword() {
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  std::string s;
  // Each random byte is reduced mod 26 to a lowercase letter, giving 18 letters.
  for (int i = 0; i < 18; ++i) s += char('a' + uint8_t(rnd.get()) % 26);
  return s;
}

}  // namespace

std::string KvSSH1KeyFile(const std::string& Name, int Bits) {
  static std::mutex mutex;
  // The mutex keeps threads of this process from generating the same file at once; TKvStateLock
  // below guards the shared directory.
  std::lock_guard<std::mutex> g(mutex);
  std::string dir = KvPeerStateDir() + "/keys-ssh1";
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + Name + "_" + std::to_string(Bits);
  TKvStateLock lock("keys-ssh1");
  struct stat st {};
  // A non-empty file left by an earlier run is reused as it is.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string tmp = path + ".new";
  // Generating into ".new" and renaming means the path only ever holds a complete key.
  unlink(tmp.c_str());
  // The passphrase is read from /dev/null, so the key is stored unencrypted, and generation is
  // given 120 seconds.
  KvRunChecked({"/usr/bin/puttygen", "-q", "-t", "rsa1", "-b", std::to_string(Bits), "-C", "kvtest-" + Name, "-o",
                tmp, "--new-passphrase", "/dev/null"},
               120000);
  if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot store " + path);
  return path;
}

bool KvLoadSSH1KeyFile(const std::string& Path, TKvRSAKeyMaterial& Key) {
  std::string text = KvReadFile(Path);
  ByteArray data(text.begin(), text.end());
  // The explicit length keeps the trailing NUL in the 33-byte magic, which a plain literal would
  // cut off.
  static const std::string kMagic("SSH PRIVATE KEY FILE FORMAT 1.1\n\0", 33);
  if (data.size() < kMagic.size() || text.compare(0, kMagic.size(), kMagic) != 0) return false;
  try {
    TKvSSHReader r(data.data() + kMagic.size(), data.size() - kMagic.size());
    if (r.Byte() != 0) return false;  // encrypted
    // Two 32-bit fields are read and not used.
    r.UInt32();
    r.UInt32();
    ByteArray n = r.SSH1MPInt(), e = r.SSH1MPInt();
    r.String();
    ByteArray check = r.Bytes(4);
    // The four check bytes must repeat in pairs (0 equals 2, 1 equals 3), or the data is not a
    // valid private part.
    if (check[0] != check[2] || check[1] != check[3]) return false;
    ByteArray d = r.SSH1MPInt();
    r.SSH1MPInt();  // the inverse, recomputed below for the primes' order
    TKvBigInt p = TKvBigInt::FromBytes(r.SSH1MPInt()), q = TKvBigInt::FromBytes(r.SSH1MPInt());
    TKvBigInt bn = TKvBigInt::FromBytes(n), bd = TKvBigInt::FromBytes(d), one(1);
    // Rejects the file unless the two primes multiply to the modulus.
    if (!(p.Mul(q) == bn)) return false;
    // The CRT exponents are d mod (p-1) and d mod (q-1), and the coefficient is q^-1 mod p,
    // matching the order in which p and q are passed.
    return Key.SetPrivate(n, e, d, p.ToBytes(), q.ToBytes(), bd.Mod(p.Sub(one)).ToBytes(), bd.Mod(q.Sub(one)).ToBytes(),
                          q.ModInverse(p).ToBytes());
  } catch (const std::exception&) {
    // Short or malformed data is reported as false instead of an exception.
    return false;
  }
}

void TKvPythonPeer::StartScript(const std::string& Script, const std::string& ConfigJson, int TimeoutMs) {
  if (Running()) FailStart("already running");
  std::string config = FDir.File(FName + ".json");
  // Mode 0600 because the configuration can carry the generated password.
  KvWriteFile(config, ConfigJson, 0600);
  LaunchAndWait({"/usr/bin/python3", "-u", KvPeerScript(Script), config}, "LISTENING [0-9]+", "", TimeoutMs);
  std::smatch m;
  std::string log = LogText();
  // The configurations ask for port 0, so the real port is only known from this log line.
  if (!std::regex_search(log, m, std::regex("LISTENING ([0-9]+)"))) FailStart("no port in the log");
  FPort = std::stoi(m[1]);
}

// ---------------- SSH-1 server ----------------

TKvSSH1ScriptedPeer::TKvSSH1ScriptedPeer()
    : TKvPythonPeer("ssh1"),
      FHostKey(KvSSH1KeyFile("ssh1_host", 1024)),
      FServerKey(KvSSH1KeyFile("ssh1_server", 768)),
      FPassword(GeneratedPassword()) {}

TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetCiphers(const std::vector<int>& Numbers) { FCiphers = Numbers; return *this; }
TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetAuths(const std::vector<std::string>& Methods) { FAuths = Methods; return *this; }
TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetNoAuth(bool Value) { FNoAuth = Value; return *this; }
TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetRhostsUser(const std::string& User) { FRhostsUser = User; return *this; }
TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetCompression(bool Accept) { FCompression = Accept; return *this; }
TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetPty(bool Accept) { FPty = Accept; return *this; }

TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetAuthorizedKeys(const std::vector<std::string>& Files) {
  FAuthorizedKeys = Files;
  return *this;
}

TKvSSH1ScriptedPeer& TKvSSH1ScriptedPeer::SetClientHostKeys(const std::vector<std::string>& Files) {
  FClientHostKeys = Files;
  return *this;
}

std::string TKvSSH1ScriptedPeer::ConfigJson() const {
  std::ostringstream j;
  // Every setter's current value, or its default, ends up in this one object, which the script
  // reads at start.
  j << "{\"host\": \"127.0.0.1\", \"port\": 0,\n"
    << " \"host_key\": " << Quoted(FHostKey) << ", \"server_key\": " << Quoted(FServerKey) << ",\n"
    << " \"ciphers\": " << Array(FCiphers, [](int c) { return std::to_string(c); }) << ",\n"
    << " \"auths\": " << Array(FAuths, Quoted) << ",\n"
    << " \"user\": " << Quoted(FUser) << ", \"password\": " << Quoted(FPassword) << ",\n"
    << " \"no_auth\": " << Bool(FNoAuth) << ", \"rhosts_user\": " << Quoted(FRhostsUser) << ",\n"
    << " \"authorized_keys\": " << Array(FAuthorizedKeys, Quoted) << ",\n"
    << " \"client_host_keys\": " << Array(FClientHostKeys, Quoted) << ",\n"
    << " \"compression\": " << Bool(FCompression) << ", \"pty\": " << Bool(FPty) << "}\n";
  return j.str();
}

void TKvSSH1ScriptedPeer::Start(int TimeoutMs) { StartScript("ssh1_server.py", ConfigJson(), TimeoutMs); }

// ---------------- obfuscation relay ----------------

TKvObfuscationRelayPeer::TKvObfuscationRelayPeer(int TargetPort) : TKvPythonPeer("obfuscation-relay"), FTarget(TargetPort) {}

TKvObfuscationRelayPeer& TKvObfuscationRelayPeer::SetPassword(const std::string& Password) {
  FPassword = Password;
  return *this;
}

TKvObfuscationRelayPeer& TKvObfuscationRelayPeer::SetIdentBytewise(bool Value) {
  FBytewise = Value;
  return *this;
}

TKvObfuscationRelayPeer& TKvObfuscationRelayPeer::SetCoalesceFirst(bool Value) {
  FCoalesce = Value;
  return *this;
}

void TKvObfuscationRelayPeer::Start(int TimeoutMs) {
  std::ostringstream j;
  // target_port is the port passed to the constructor, where the relay forwards its connections.
  j << "{\"host\": \"127.0.0.1\", \"port\": 0, \"target_port\": " << FTarget << ", \"password\": " << Quoted(FPassword)
    << ", \"ident_bytewise\": " << Bool(FBytewise) << ", \"coalesce_first\": " << Bool(FCoalesce) << "}\n";
  StartScript("obfuscation_relay.py", j.str(), TimeoutMs);
}

TKvCommandResult KvRunObfuscatedClient(int Port, const std::string& User, const std::string& Password,
                                       const std::string& ObfuscationPassword, const std::string& Command) {
  // Both passwords are passed through the environment rather than the command line; the run is
  // given 60 seconds.
  return KvRunCommand({"/usr/bin/python3", "-u", KvPeerScript("obfuscated_ssh_client.py"), std::to_string(Port), User,
                       Command},
                      60000, {"KV_SSH_PASSWORD=" + Password, "KV_OBFUSCATION_PASSWORD=" + ObfuscationPassword});
}
