// kvssh-probe: connects to an SSH server, runs the handshake (and, with a
// password, the authentication) and prints on one line what was negotiated
// and how the session ended, or "error N: text" with a non-zero exit.
//
//   kvssh-probe --host H [--port 22] [--user U --password-env NAME]
//               [--trust FILE] [--kex L] [--hostkey L] [--cipher L]
//               [--mac L] [--compression L] [--timeout MS (15000)]
//               [--methods L] [--order default|kbdint-last|custom]
//               [--attempts N] [--utf8 yes|no]
//   kvssh-probe --help
//
// Authentication runs as the station does unless told otherwise:
// keyboard-interactive, then password ("--methods
// keyboard-interactive,password"), one attempt each, the default order and
// texts in Windows-1252 ("--utf8 no"). A single keyboard-interactive prompt
// is answered with the password. On success the line ends with "end=
// authenticated as USER by METHOD"; the password is read from the named
// environment variable only and is never printed.
//
// The time-out bounds the connect and then the whole handshake and
// authentication together (a server that sends a byte now and then does
// not hold the probe longer); when it passes the probe ends with error
// 24579.
//
// Each list L is comma-separated names of the client's tables: only those
// are enabled, the first with the highest priority, and no server name
// changes them (AutoAdjustCiphers is off). The server's banner goes to
// standard error without its control characters. Without --trust no host
// key is accepted (error 109); the key offered is then printed on standard
// error as an OpenSSH line that can go into the trust file.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

enum TExit { ExitOk = 0, ExitError = 1, ExitUsage = 2 };

// Method names of the authentication bits ("agent" is publickey through an
// agent).
struct TMethodName {
  const char* Name;
  int Bit;
};
constexpr TMethodName kMethods[] = {
    {"keyboard-interactive", SSH_AUTH_KEYBOARD}, {"password", SSH_AUTH_PASSWORD},
    {"publickey", SSH_AUTH_PUBLICKEY},           {"hostbased", SSH_AUTH_HOSTBASED},
    {"gssapi-with-mic", SSH_AUTH_GSSAPI_WITH_MIC}, {"gssapi-keyex", SSH_AUTH_GSSAPI_KEYEX},
    {"agent", SSH_AUTH_PUBLICKEY_AGENT},
};

std::string MethodName(int Bit) {
  for (const auto& m : kMethods)
    if (m.Bit == Bit) return m.Name;
  return "none";
}

// Stops at the accepted "ssh-userauth" service when there is nothing to log
// in with; otherwise the authentication code goes on from there.
class TProbeClient : public TKvSSHClient {
 public:
  bool HandshakeOnly = true;
  bool Accepted = false;
  bool LoggedIn = false;

  TProbeClient() {
    KvSSHClientLayersOf(*this).DispatchHook = [this](const TKvSSHRoute& R, const uint8_t*, size_t) {
      if (R.Handler != TKvSSHHandler::ServiceAccept) return false;
      Accepted = true;
      if (!HandshakeOnly) return false;
      Close(false);
      return true;
    };
  }
};

std::vector<std::string> Split(const std::string& List) {
  std::vector<std::string> names;
  std::stringstream s(List);
  std::string n;
  while (std::getline(s, n, ','))
    if (!n.empty()) names.push_back(n);
  return names;
}

// Enables only the listed names, in that priority order. False (with the
// name) when one is not in the table.
bool EnableOnly(const std::string& List, int Count, int (*Find)(std::string_view),
                const std::function<void(int, bool, int)>& Set, std::string& Unknown) {
  std::vector<int> picked;
  for (const auto& n : Split(List)) {
    int i = Find(n);
    if (i < 0) {
      Unknown = n;
      return false;
    }
    picked.push_back(i);
  }
  for (int i = 0; i < Count; ++i) Set(i, false, 0);
  int priority = 1000;
  for (int i : picked) Set(i, true, priority--);
  return true;
}

std::string Pair(const char* A, const char* B) { return std::string(A) + "/" + B; }

std::string Negotiated(const TKvSSHClient& C) {
  std::string s = "kex=" + std::string(SSHKexes[C.NegotiatedKex()].Name);
  int hk = C.NegotiatedHostKey();
  s += " hostkey=" + std::string(hk >= 0 && hk < SSH_HOSTKEY_COUNT ? SSHHostKeys[hk].Name : "null");
  s += " cipher=" + Pair(SSHCiphers[C.NegotiatedCipherC2S()].Name, SSHCiphers[C.NegotiatedCipherS2C()].Name);
  s += " mac=" + Pair(SSHMacs[C.NegotiatedMacC2S()].Name, SSHMacs[C.NegotiatedMacS2C()].Name);
  s += " compression=" +
       Pair(SSHCompressions[C.NegotiatedCompressionC2S()].Name, SSHCompressions[C.NegotiatedCompressionS2C()].Name);
  return s;
}

// Server text made safe for a terminal: printable ASCII and well-formed
// UTF-8 above the C1 controls stay, every other byte becomes '?', so a
// banner cannot move the cursor, recolour or retitle the user's terminal.
std::string Printable(const uint8_t* Text, size_t Size) {
  std::string out;
  for (size_t i = 0; i < Size;) {
    uint8_t b = Text[i];
    if (b >= 0x20 && b < 0x7F) {
      out += char(b);
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    bool ok = n > 0 && i + n <= Size;
    uint32_t cp = n == 4 ? b & 0x07u : n == 3 ? b & 0x0Fu : b & 0x1Fu;
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (Text[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (Text[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates, values past U+10FFFF and C1 controls.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= least[n] && cp >= 0xA0 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (ok) {
      out.append(reinterpret_cast<const char*>(Text + i), n);
      i += n;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string Printable(const std::string& Text) {
  return Printable(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

void PrintUsage(FILE* To) {
  std::fprintf(To,
               "usage: kvssh-probe --host HOST [--port PORT] [--user USER --password-env NAME] [--trust FILE]\n"
               "                   [--kex LIST] [--hostkey LIST] [--cipher LIST] [--mac LIST]\n"
               "                   [--compression LIST] [--timeout MS] [--methods LIST]\n"
               "                   [--order default|kbdint-last|custom] [--attempts N] [--utf8 yes|no]\n");
}

int Usage(const std::string& Why) {
  std::fprintf(stderr, "kvssh-probe: %s\n", Why.c_str());
  PrintUsage(stderr);
  return ExitUsage;
}

// Reads the trusted keys of File; the reason when they cannot be read. The
// storage raises on a file it cannot open, and a folder opens but fails its
// first read: both are the user's mistake, told as such.
std::string LoadTrusted(TKvSSHMemoryKeyStorage& Keys, const std::string& File) {
  std::error_code ec;
  const auto status = std::filesystem::status(File, ec);
  if (ec || !std::filesystem::exists(status)) return File + ": no such file";
  if (std::filesystem::is_directory(status)) return File + " is a folder, not a file of public-key lines";
  std::ifstream in(File, std::ios::binary);
  if (!in) return File + ": " + std::strerror(errno);
  try {
    if (Keys.LoadFromStream(in, 0) != 0) return File + " holds a line that is not an OpenSSH public key";
  } catch (const std::exception& E) {
    return File + ": " + E.what();
  }
  return {};
}

int Error(int Code, const std::string& Text) {
  std::printf("error %d: %s\n", Code, Text.c_str());
  return ExitError;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return ExitOk;
    }
    static const char* known[] = {"--host",   "--port",    "--user",   "--password-env", "--trust",
                                  "--kex",    "--hostkey", "--cipher", "--mac",          "--compression",
                                  "--timeout", "--methods", "--order", "--attempts",     "--utf8"};
    bool ok = false;
    for (const char* k : known) ok = ok || a == k;
    if (!ok) return Usage("unknown option " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    opt[a] = argv[++i];
  }
  if (!opt.count("--host")) return Usage("--host is required");
  int port = 22, timeout = 15000;
  try {
    if (opt.count("--port")) port = std::stoi(opt["--port"]);
    if (opt.count("--timeout")) timeout = std::stoi(opt["--timeout"]);
  } catch (const std::exception&) {
    return Usage("--port and --timeout take numbers");
  }
  if (port <= 0 || port > 65535 || timeout <= 0) return Usage("--port or --timeout out of range");

  TProbeClient c;
  if (opt.count("--password-env")) {
    const char* pw = std::getenv(opt["--password-env"].c_str());
    if (!pw) return Usage("the environment variable " + opt["--password-env"] + " is not set");
    c.SetPassword(pw);
    c.HandshakeOnly = false;
  }
  // The station's authentication unless told otherwise.
  int methods = SSH_AUTH_KEYBOARD | SSH_AUTH_PASSWORD;
  if (opt.count("--methods")) {
    methods = 0;
    for (const auto& n : Split(opt["--methods"])) {
      int bit = 0;
      for (const auto& m : kMethods)
        if (n == m.Name) bit = m.Bit;
      if (!bit) return Usage("unknown authentication method " + n);
      methods |= bit;
    }
  }
  c.SetAuthenticationTypes(methods);
  c.SetSSHAuthOrder(aoDefault);
  if (opt.count("--order")) {
    const std::string& o = opt["--order"];
    if (o == "kbdint-last") c.SetSSHAuthOrder(aoKbdIntLast);
    else if (o == "custom") c.SetSSHAuthOrder(aoCustom);
    else if (o != "default") return Usage("--order is default, kbdint-last or custom");
  }
  c.SetAuthAttempts(1);
  if (opt.count("--attempts")) {
    try {
      c.SetAuthAttempts(std::stoi(opt["--attempts"]));
    } catch (const std::exception&) {
      return Usage("--attempts takes a number");
    }
  }
  c.SetUseUTF8(false);
  if (opt.count("--utf8")) {
    if (opt["--utf8"] != "yes" && opt["--utf8"] != "no") return Usage("--utf8 is yes or no");
    c.SetUseUTF8(opt["--utf8"] == "yes");
  }
  // What was tried, in order, for the report.
  std::string tried;
  int lastAttempt = 0;
  c.OnAuthenticationAttempt = [&](TKvSSHClass*, int Type, TKvSSHKey*) {
    lastAttempt = Type;
    if (!tried.empty()) tried += ",";
    tried += MethodName(Type);
  };
  // One "banner: " line per line of the banner.
  c.OnBanner = [](TKvSSHClass*, const ByteArray& Text, const ByteArray&) {
    size_t start = 0;
    while (start < Text.size()) {
      size_t end = start;
      while (end < Text.size() && Text[end] != '\n') ++end;
      size_t stop = end > start && Text[end - 1] == '\r' ? end - 1 : end;
      std::fprintf(stderr, "banner: %s\n", Printable(Text.data() + start, stop - start).c_str());
      start = end + 1;
    }
  };
  if (opt.count("--user")) {
    c.SetUserName(opt["--user"]);
  } else if (const char* u = std::getenv("USER")) {
    c.SetUserName(u);
  }

  std::string unknown;
  if ((opt.count("--kex") && !EnableOnly(opt["--kex"], SSH_KEX_COUNT, FindKexIndex,
                                        [&](int i, bool on, int p) {
                                          c.SetKexAlgorithms(i, on);
                                          c.SetKexAlgorithmPriorities(i, p);
                                        },
                                        unknown)) ||
      (opt.count("--hostkey") && !EnableOnly(opt["--hostkey"], SSH_HOSTKEY_COUNT, FindHostKeyIndex,
                                            [&](int i, bool on, int p) {
                                              c.SetPublicKeyAlgorithms(i, on);
                                              c.SetPublicKeyAlgorithmPriorities(i, p);
                                            },
                                            unknown)) ||
      (opt.count("--cipher") && !EnableOnly(opt["--cipher"], SSH_CIPHER_COUNT, FindCipherIndex,
                                           [&](int i, bool on, int p) {
                                             c.SetEncryptionAlgorithms(i, on);
                                             c.SetEncryptionAlgorithmPriorities(i, p);
                                           },
                                           unknown)) ||
      (opt.count("--mac") && !EnableOnly(opt["--mac"], SSH_MAC_COUNT, FindMacIndex,
                                        [&](int i, bool on, int p) {
                                          c.SetMacAlgorithms(i, on);
                                          c.SetMacAlgorithmPriorities(i, p);
                                        },
                                        unknown)) ||
      (opt.count("--compression") && !EnableOnly(opt["--compression"], SSH_COMPRESSION_COUNT, FindCompressionIndex,
                                                [&](int i, bool on, int p) {
                                                  c.SetCompressionAlgorithms(i, on);
                                                  c.SetCompressionAlgorithmPriorities(i, p);
                                                },
                                                unknown)))
    return Usage("unknown algorithm name " + unknown);
  // Names the user chose are the whole offer: no server name may switch
  // others (des-cbc, group1, hmac-md5) back on.
  for (const char* o : {"--kex", "--hostkey", "--cipher", "--mac", "--compression"})
    if (opt.count(o)) c.SetAutoAdjustCiphers(false);
  // Compressions are offered in table order (none first) unless forced.
  if (opt.count("--compression")) {
    auto names = Split(opt["--compression"]);
    c.SetForceCompression(!names.empty() && names[0] != "none");
  }

  TKvSSHMemoryKeyStorage trusted;
  if (opt.count("--trust")) {
    const std::string why = LoadTrusted(trusted, opt["--trust"]);
    if (!why.empty()) return Usage("cannot read the trusted keys: " + why);
    c.SetTrustedKeys(&trusted);
  }

  TKvSocket socket;
  socket.SetAddress(opt["--host"]);
  socket.SetPort(port);
  if (socket.Connect(timeout) != 0) return Error(SSH_ERROR_TCP_CONNECTION_FAILED, "TCP connection failed");

  int error = 0;
  bool peerEnded = false, closed = false;
  c.OnSend = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    if (socket.SendAll(Buffer, size_t(Size), timeout) != 0) peerEnded = true;
  };
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t got = 0;
    int rc = socket.Receive(Buffer, size_t(MaxSize), got);
    if (rc == 0 && got == 0 && MaxSize > 0) peerEnded = true;
    Written = rc == 0 ? int(got) : 0;
  };
  c.OnError = [&](TKvSSHClass*, int Code) {
    if (!error) error = Code;
  };
  c.OnCloseConnection = [&](TKvSSHClass*) { closed = true; };
  c.OnAuthenticationSuccess = [&](TKvSSHClass*) {
    c.LoggedIn = true;
    c.Close(false);
  };
  c.Open();
  c.DoOpenConnection();
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  while (!closed && !peerEnded) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !socket.CanReceive(int(left.count()))) {
      timedOut = true;
      break;
    }
    c.DataAvailable();
  }
  if (!closed) c.Close(true);
  socket.Close();

  auto text = [&](int Code) {
    std::string t = SSHErrorDescription(Code);
    if (!c.ServerDisconnectText().empty()) t += " (server: " + Printable(c.ServerDisconnectText()) + ")";
    return t;
  };
  if (!c.Accepted) {
    if (error == SSH_ERROR_HOST_KEY_NOT_VERIFIABLE) {
      ByteArray line;
      if (c.ServerKey()->ExportPublicKey(line, SSH_LINE_END_LF) == 0) {
        // The key alone on its line, so that it can be copied into the
        // trust file as it stands.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::fprintf(stderr, "kvssh-probe: the server's host key, a line for the --trust file:\n%.*s\n",
                     int(line.size()), reinterpret_cast<const char*>(line.data()));
      }
    }
    if (error) return Error(error, text(error));
    if (timedOut) return Error(SSH_ERROR_LOGIN_TIMEOUT, "no login within " + std::to_string(timeout) + " ms");
    return Error(SSH_ERROR_CONNECTION_LOST, "the server ended the connection");
  }
  std::string line = Negotiated(c) + " end=";
  int rc = ExitOk;
  if (c.HandshakeOnly) {
    line += "handshake complete, service ssh-userauth accepted";
  } else if (c.LoggedIn) {
    line += "authenticated as " + c.UserName() + " by " + MethodName(lastAttempt);
  } else {
    rc = ExitError;
    line += "authentication failed: ";
    if (!error && timedOut) error = SSH_ERROR_LOGIN_TIMEOUT;
    line += error ? "error " + std::to_string(error) + ": " + text(error) : std::string("no answer from the server");
    line += " (tried " + (tried.empty() ? std::string("nothing") : tried) + ")";
  }
  std::printf("%s\n", line.c_str());
  return rc;
}
