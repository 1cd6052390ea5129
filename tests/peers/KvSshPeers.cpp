/*
 * Starts three kinds of SSH server for tests: OpenSSH sshd, dropbear, and an asyncssh script
 * driven by a JSON config. Each peer gathers settings through chained setters, and Start turns
 * them into a config file or argument list. Start then launches the server and waits for its
 * listening line, with sshd and dropbear retrying on new free ports. KexChoices reads each
 * server's log back into one TKvKexChoice per key exchange. The last two functions build the
 * command line and askpass environment for the system ssh client that connects to these servers.
 */
#include "tests/peers/KvSshPeers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A port taken between KvFreePort and the server's bind ends one attempt with the failure pattern,
// and the next attempt picks another port.
constexpr int kStartAttempts = 5;

// Used by Set so that "loglevel" and "LogLevel" name the same option.
std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return S;
}

std::string JsonString(const std::string& S) {
  std::string out = "\"";
  for (unsigned char c : S) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& Items) {
  // An empty list becomes null, not [], so the config can tell "not set" apart from an empty list.
  if (Items.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < Items.size(); ++i) out += (i ? ", " : "") + JsonString(Items[i]);
  return out + "]";
}

std::string RandomText(size_t Length) {
  // 57 characters without l, I, O, 0 and 1. Each character is picked by one byte from /dev/urandom
  // modulo 57.
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  std::string s;
  for (size_t i = 0; i < Length; ++i) s += kChars[uint8_t(rnd.get()) % (sizeof kChars - 1)];
  return s;
}

// Returns the word after Marker, up to a space, CR or LF: "kex: algorithm: curve25519-sha256" with
// that marker gives "curve25519-sha256". Returns "" when the marker is absent.
std::string After(const std::string& Line, const std::string& Marker) {
  size_t at = Line.find(Marker);
  if (at == std::string::npos) return std::string();
  std::string v = Line.substr(at + Marker.size());
  size_t end = v.find_first_of(" \r\n");
  return end == std::string::npos ? v : v.substr(0, end);
}

// The client key in the account's own authorized_keys (dropbear reads no other file).
void AuthorizeClientKeyInHome(const TKvTestAccount& A) {
  // The account's uid and gid are needed to hand the folder and file over.
  passwd* pw = getpwnam(A.User.c_str());
  if (!pw) throw std::runtime_error("no test account");
  // The account's files change only while the "account" lock is held.
  TKvStateLock lock("account");
  std::string dir = A.Home + "/.ssh";
  // An existing folder is fine, since the result of mkdir is not checked.
  mkdir(dir.c_str(), 0700);
  std::string file = dir + "/authorized_keys";
  std::string line = KvClientPublicLine();
  // Writes only when the line is not already in the file, so repeated starts leave it as is.
  if (KvReadFile(file).find(line) == std::string::npos) KvWriteFile(file, line + "\n", 0600);
  // Both the folder and the file go to the account's uid and gid; a failed chown throws.
  if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chown(file.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("cannot hand " + dir + " to the test account");
}

}  // namespace

// ---------------- sshd ----------------

TKvSshdPeer::TKvSshdPeer() : TKvPeerServer("sshd"), FHostKeys(KvAllHostKeyTypes()) {
  // Defaults that Set overrides by key. AuthorizedKeysFile points into the fixture folder, which
  // Start fills.
  FOptions = {
      {"ListenAddress", "127.0.0.1"},
      {"AddressFamily", "inet"},
      {"PidFile", "none"},
      {"UsePAM", "yes"},
      {"KbdInteractiveAuthentication", "yes"},
      {"PasswordAuthentication", "yes"},
      {"PubkeyAuthentication", "yes"},
      {"PermitRootLogin", "no"},
      {"AuthorizedKeysFile", FDir.File("authorized_keys")},
      // The key file sits in /tmp, which strict modes refuse.
      {"StrictModes", "no"},
      {"LogLevel", "DEBUG1"},
      {"UseDNS", "no"},
      {"PrintMotd", "no"},
      {"PrintLastLog", "no"},
      {"X11Forwarding", "no"},
      {"AllowTcpForwarding", "yes"},
      {"MaxStartups", "100"},
      {"MaxSessions", "100"},
      {"MaxAuthTries", "20"},
      {"LoginGraceTime", "60"},
      {"Subsystem", "sftp internal-sftp"},
  };
}

// A case-insensitive match replaces the value in place and keeps the order; a new key goes at the
// end. Set("loglevel", "DEBUG3") replaces the LogLevel entry.
TKvSshdPeer& TKvSshdPeer::Set(const std::string& Key, const std::string& Value) {
  for (auto& o : FOptions) {
    if (Lower(o.first) == Lower(Key)) {
      o.second = Value;
      return *this;
    }
  }
  FOptions.emplace_back(Key, Value);
  return *this;
}

// ConfigText writes these after every option, so a Match block here cannot take in the options,
// since sshd applies a Match block to the lines that follow it.
TKvSshdPeer& TKvSshdPeer::AddLine(const std::string& Line) {
  FLines.push_back(Line);
  return *this;
}

// Start writes these after the client key's line.
TKvSshdPeer& TKvSshdPeer::AddAuthorizedKey(const std::string& Line) {
  FAuthorizedKeys += Line + "\n";
  return *this;
}

TKvSshdPeer& TKvSshdPeer::AddEnv(const std::vector<std::string>& Env) {
  FEnv.insert(FEnv.end(), Env.begin(), Env.end());
  return *this;
}

TKvSshdPeer& TKvSshdPeer::SetHostKeys(const std::vector<TKvHostKeyType>& Types) {
  FHostKeys = Types;
  return *this;
}

// Order: the port, then a HostKey line per type, then the options, then the raw lines.
std::string TKvSshdPeer::ConfigText() const {
  std::ostringstream c;
  c << "# written by the test fixture\n";
  c << "Port " << FPort << "\n";
  for (TKvHostKeyType t : FHostKeys) c << "HostKey " << KvOpenSSHHostKey(t) << "\n";
  for (const auto& o : FOptions) c << o.first << " " << o.second << "\n";
  for (const auto& l : FLines) c << l << "\n";
  return c.str();
}

void TKvSshdPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // Privilege separation needs its empty root-owned folder.
  mkdir("/run/sshd", 0755);
  chmod("/run/sshd", 0755);
  Account();
  // The client key comes first, then the lines from AddAuthorizedKey.
  KvWriteFile(FDir.File("authorized_keys"), KvClientPublicLine() + "\n" + FAuthorizedKeys, 0644);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    FPort = KvFreePort();
    KvWriteFile(ConfigFile(), ConfigText(), 0600);
    // A refused config fails at once with its text, since another port would not change the
    // answer.
    TKvCommandResult check = KvRunCommand({"/usr/sbin/sshd", "-t", "-f", ConfigFile()});
    if (check.ExitCode != 0) FailStart("config refused by sshd -t:\n" + check.Output + "\n" + ConfigText());
    // FEnv reaches sshd here, on every attempt.
    if (LaunchAndWait({"/usr/sbin/sshd", "-D", "-f", ConfigFile(), "-E", FLogFile},
                      "Server listening on 127\\.0\\.0\\.1 port [0-9]+", "Bind to port [0-9]+ .*failed|Cannot bind any address",
                      TimeoutMs, FEnv))
      return;
  }
  FailStart("no free port found");
}

// A new entry starts at each "kex: algorithm:" line, and the lines after it fill that entry. Lines
// before the first such line are skipped.
std::vector<TKvKexChoice> TKvSshdPeer::KexChoices() const {
  std::vector<TKvKexChoice> out;
  for (const std::string& line : GrepLog("kex: (algorithm|host key algorithm|client->server|server->client)")) {
    if (line.find("kex: algorithm: ") != std::string::npos) {
      out.emplace_back();
      out.back().Kex = After(line, "kex: algorithm: ");
      continue;
    }
    if (out.empty()) continue;
    TKvKexChoice& c = out.back();
    if (line.find("kex: host key algorithm: ") != std::string::npos) {
      c.HostKey = After(line, "kex: host key algorithm: ");
    } else if (line.find("client->server") != std::string::npos) {
      c.CipherCS = After(line, "cipher: ");
      c.MacCS = After(line, "MAC: ");
      c.CompressionCS = After(line, "compression: ");
    } else {
      c.CipherSC = After(line, "cipher: ");
      c.MacSC = After(line, "MAC: ");
      c.CompressionSC = After(line, "compression: ");
    }
  }
  return out;
}

// ---------------- dropbear ----------------

TKvDropbearPeer::TKvDropbearPeer()
    : TKvPeerServer("dropbear"),
      FHostKeys{TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256, TKvHostKeyType::Ed25519} {}

TKvDropbearPeer& TKvDropbearPeer::SetHostKeys(const std::vector<TKvHostKeyType>& Types) {
  FHostKeys = Types;
  return *this;
}

// Only appends -W and its value; Start passes FArgs after the host keys.
TKvDropbearPeer& TKvDropbearPeer::SetReceiveWindow(int Bytes) { return AddArgs({"-W", std::to_string(Bytes)}); }

TKvDropbearPeer& TKvDropbearPeer::SetBanner(const std::string& Text) {
  // The banner file is written now, not at Start.
  KvWriteFile(FDir.File("banner"), Text, 0644);
  return AddArgs({"-b", FDir.File("banner")});
}

TKvDropbearPeer& TKvDropbearPeer::AddArgs(const std::vector<std::string>& Args) {
  FArgs.insert(FArgs.end(), Args.begin(), Args.end());
  return *this;
}

void TKvDropbearPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // Dropbear reads the account's own authorized_keys, so the client key goes into the home folder,
  // not the fixture folder.
  AuthorizeClientKeyInHome(Account());
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    FPort = KvFreePort();
    // -F keeps dropbear in the foreground and -E sends its log to stderr; the PID file stays in
    // the fixture folder.
    std::vector<std::string> argv{"/usr/sbin/dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(FPort),
                                  "-P", FDir.File("dropbear.pid")};
    for (TKvHostKeyType t : FHostKeys) {
      argv.push_back("-r");
      argv.push_back(KvDropbearHostKey(t));
    }
    argv.insert(argv.end(), FArgs.begin(), FArgs.end());
    // "Not backgrounding" is what dropbear logs in the foreground once it is running.
    if (LaunchAndWait(argv, "Not backgrounding", "Failed listening|No listening ports", TimeoutMs)) return;
  }
  FailStart("no free port found");
}

// ---------------- asyncssh ----------------

TKvAsyncsshPeer::TKvAsyncsshPeer()
    : TKvPeerServer("asyncssh"),
      FHostKeys{TKvHostKeyType::RSA, TKvHostKeyType::ECDSA256, TKvHostKeyType::Ed25519},
      FUser("kvtest"),
      FPassword(RandomText(16)) {}

TKvAsyncsshPeer& TKvAsyncsshPeer::SetKexAlgorithms(const std::vector<std::string>& Names) { FKex = Names; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetHostKeyAlgorithms(const std::vector<std::string>& Names) { FHostKeyAlgs = Names; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetCiphers(const std::vector<std::string>& Names) { FCiphers = Names; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetMacs(const std::vector<std::string>& Names) { FMacs = Names; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetCompressions(const std::vector<std::string>& Names) { FCompressions = Names; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetHostKeys(const std::vector<TKvHostKeyType>& Types) { FHostKeys = Types; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetPasswordAuth(bool Enabled) { FPasswordAuth = Enabled; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetBanner(const std::string& Text) { FBanner = Text; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetServerVersion(const std::string& Name) { FServerVersion = Name; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetAllowDirectTcpip(bool Allowed) { FAllowDirectTcpip = Allowed; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetFloodDirectTcpip(uint64_t Bytes) { FFloodDirectTcpip = Bytes; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetDebugLevel(int Level) { FDebugLevel = Level; return *this; }
TKvAsyncsshPeer& TKvAsyncsshPeer::SetGSSKex(const std::string& Host, const std::vector<std::string>& Env) {
  FGSSHost = Host;
  FEnv = Env;
  return *this;
}

TKvAsyncsshPeer& TKvAsyncsshPeer::SetUser(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  return *this;
}

TKvAsyncsshPeer& TKvAsyncsshPeer::SetKbdInt(const std::vector<TKvKbdIntPrompt>& Prompts, const std::string& Name,
                                            const std::string& Instructions) {
  FKbdInt = Prompts;
  FKbdIntName = Name;
  FKbdIntInstructions = Instructions;
  return *this;
}

TKvAsyncsshPeer& TKvAsyncsshPeer::RequirePasswordChange(const std::string& Prompt) {
  FPasswordChange = true;
  FPasswordChangePrompt = Prompt;
  return *this;
}

// The server script that Start hands the JSON config.
std::string TKvAsyncsshPeer::ScriptPath() {
  return KvPeerScript("asyncssh_server.py");
}

// Port 0 lets the system pick the port, which the script reports in its log. Empty banner, version
// and GSS host become null.
std::string TKvAsyncsshPeer::ConfigJson() const {
  std::ostringstream j;
  std::vector<std::string> keys;
  for (TKvHostKeyType t : FHostKeys) keys.push_back(KvOpenSSHHostKey(t));
  j << "{\n  \"host\": \"127.0.0.1\", \"port\": 0,\n";
  j << "  \"host_keys\": " << JsonList(keys) << ",\n";
  j << "  \"kex_algs\": " << JsonList(FKex) << ",\n";
  j << "  \"server_host_key_algs\": " << JsonList(FHostKeyAlgs) << ",\n";
  j << "  \"encryption_algs\": " << JsonList(FCiphers) << ",\n";
  j << "  \"mac_algs\": " << JsonList(FMacs) << ",\n";
  j << "  \"compression_algs\": " << JsonList(FCompressions) << ",\n";
  j << "  \"user\": " << JsonString(FUser) << ", \"password\": " << JsonString(FPassword) << ",\n";
  j << "  \"password_auth\": " << (FPasswordAuth ? "true" : "false") << ",\n";
  // Null unless RequirePasswordChange was called.
  j << "  \"password_change\": " << (FPasswordChange ? JsonString(FPasswordChangePrompt) : "null") << ",\n";
  if (FKbdInt.empty()) {
    j << "  \"kbdint\": null,\n";
  } else {
    j << "  \"kbdint\": {\"name\": " << JsonString(FKbdIntName) << ", \"instructions\": " << JsonString(FKbdIntInstructions)
      << ", \"prompts\": [";
    // Each prompt becomes an array of the form [prompt, echo, expected answer].
    for (size_t i = 0; i < FKbdInt.size(); ++i)
      j << (i ? ", " : "") << "[" << JsonString(FKbdInt[i].Prompt) << ", " << (FKbdInt[i].Echo ? "true" : "false") << ", "
        << JsonString(FKbdInt[i].Answer) << "]";
    j << "]},\n";
  }
  j << "  \"banner\": " << (FBanner.empty() ? "null" : JsonString(FBanner)) << ",\n";
  j << "  \"server_version\": " << (FServerVersion.empty() ? "null" : JsonString(FServerVersion)) << ",\n";
  j << "  \"allow_direct_tcpip\": " << (FAllowDirectTcpip ? "true" : "false") << ",\n";
  j << "  \"flood_direct_tcpip\": " << FFloodDirectTcpip << ",\n";
  j << "  \"gss_host\": " << (FGSSHost.empty() ? "null" : JsonString(FGSSHost)) << ",\n";
  j << "  \"debug_level\": " << FDebugLevel << "\n}\n";
  return j.str();
}

void TKvAsyncsshPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  std::string config = FDir.File("asyncssh.json");
  KvWriteFile(config, ConfigJson(), 0600);
  // There is only one launch because the system picks the port, and there is no failure pattern.
  // The port is then read from the log.
  LaunchAndWait({"/usr/bin/python3", "-u", "-W", "ignore", ScriptPath(), config}, "LISTENING [0-9]+", "", TimeoutMs,
                FEnv);
  std::smatch m;
  std::string log = LogText();
  // E.g. "LISTENING 41733" sets FPort to 41733.
  if (!std::regex_search(log, m, std::regex("LISTENING ([0-9]+)"))) FailStart("no port in the log");
  FPort = std::stoi(m[1]);
}

// asyncssh logs a direction heading and then one line per algorithm. serverToClient carries that
// heading over to the lines that follow it.
std::vector<TKvKexChoice> TKvAsyncsshPeer::KexChoices() const {
  std::vector<TKvKexChoice> out;
  bool serverToClient = false;
  for (const std::string& line :
       GrepLog("Key exchange alg: |Client to server:|Server to client:|Encryption alg: |MAC alg: |Compression alg: ")) {
    if (line.find("Key exchange alg: ") != std::string::npos) {
      out.emplace_back();
      out.back().Kex = After(line, "Key exchange alg: ");
      continue;
    }
    if (out.empty()) continue;  // the peer's offer, logged before the choice
    TKvKexChoice& c = out.back();
    // The heading lines only switch direction; the lines after them fill the field for the current
    // direction.
    if (line.find("Client to server:") != std::string::npos) {
      serverToClient = false;
    } else if (line.find("Server to client:") != std::string::npos) {
      serverToClient = true;
    } else if (line.find("Encryption alg: ") != std::string::npos) {
      (serverToClient ? c.CipherSC : c.CipherCS) = After(line, "Encryption alg: ");
    } else if (line.find("MAC alg: ") != std::string::npos) {
      (serverToClient ? c.MacSC : c.MacCS) = After(line, "MAC alg: ");
    } else {
      (serverToClient ? c.CompressionSC : c.CompressionCS) = After(line, "Compression alg: ");
    }
  }
  return out;
}

// ---------------- the system ssh client ----------------

std::vector<std::string> KvSshCommand(int Port, const std::string& User, const std::vector<std::string>& Extra,
                                      const std::vector<std::string>& Remote) {
  // Without a config file or known-hosts files, host keys that change between runs or ports never
  // stop a connection.
  std::vector<std::string> argv{"/usr/bin/ssh",
                                "-F", "/dev/null",
                                "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "GlobalKnownHostsFile=/dev/null",
                                "-o", "IdentityAgent=none",
                                "-o", "ConnectTimeout=10",
                                "-p", std::to_string(Port)};
  argv.insert(argv.end(), Extra.begin(), Extra.end());
  // ssh takes options only before the destination; Remote after it is the command to run.
  argv.push_back(User + "@127.0.0.1");
  argv.insert(argv.end(), Remote.begin(), Remote.end());
  return argv;
}

std::vector<std::string> KvSshAskPassEnv(const TKvTempDir& Dir,
                                         const std::vector<std::pair<std::string, std::string>>& Answers) {
  std::string table = Dir.File("askpass.txt"), script = Dir.File("askpass.sh");
  std::string text;
  for (const auto& a : Answers) text += a.first + "\t" + a.second + "\n";
  KvWriteFile(table, text, 0600);
  KvWriteFile(script,
              "#!/bin/sh\n"
              "# Answers a prompt of the ssh client from the table beside this script.\n"
              "while IFS='\t' read -r key answer; do\n"
              "  case \"$1\" in *\"$key\"*) printf '%s\\n' \"$answer\"; exit 0;; esac\n"
              "done < '" + table + "'\n"
              "exit 1\n",
              0700);
  // SSH_ASKPASS_REQUIRE=force makes ssh call the script even when a terminal is available.
  return {"SSH_ASKPASS=" + script, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
}
