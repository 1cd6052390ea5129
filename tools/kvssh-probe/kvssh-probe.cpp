// kvssh-probe: connects to an SSH server, runs the handshake (and, with a
// password, the authentication) and prints on one line what was negotiated
// and how the session ended, or "error N: text" with a non-zero exit.
//
//   kvssh-probe --host H [--port 22] [--user U --password-env NAME]
//               [--trust FILE] [--kex L] [--hostkey L] [--cipher L]
//               [--mac L] [--compression L] [--timeout MS]
//
// Each list L is comma-separated names of the client's tables: only those
// are enabled, the first with the highest priority. Without --trust no host
// key is accepted (error 109); the key offered is then printed on standard
// error as an OpenSSH line that can go into the trust file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

enum TExit { ExitOk = 0, ExitError = 1, ExitUsage = 2 };

// Stops at the accepted "ssh-userauth" service when there is nothing to log
// in with; otherwise the authentication code goes on from there.
class TProbeClient : public TKvSSHClient {
 public:
  bool HandshakeOnly = true;
  bool Accepted = false;
  bool LoggedIn = false;

 protected:
  void SSH2ParseServiceAccept(const uint8_t* Payload, size_t Length) override {
    Accepted = true;
    if (HandshakeOnly) {
      Close(false);
      return;
    }
    TKvSSHClient::SSH2ParseServiceAccept(Payload, Length);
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

int Usage(const std::string& Why) {
  std::fprintf(stderr, "kvssh-probe: %s\n", Why.c_str());
  std::fprintf(stderr,
               "usage: kvssh-probe --host HOST [--port PORT] [--user USER --password-env NAME] [--trust FILE]\n"
               "                   [--kex LIST] [--hostkey LIST] [--cipher LIST] [--mac LIST]\n"
               "                   [--compression LIST] [--timeout MS]\n");
  return ExitUsage;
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
    static const char* known[] = {"--host", "--port", "--user", "--password-env", "--trust", "--kex", "--hostkey",
                                  "--cipher", "--mac", "--compression", "--timeout"};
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
    // A single keyboard-interactive prompt gets the password too.
    c.OnAuthenticationKeyboard = [pw](TKvSSHClass*, const std::vector<std::string>& Prompts, const std::vector<bool>&,
                                      std::vector<std::string>& Responses) {
      Responses.assign(Prompts.size(), Prompts.size() == 1 ? std::string(pw) : std::string());
    };
  }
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
  // Compressions are offered in table order (none first) unless forced.
  if (opt.count("--compression")) {
    auto names = Split(opt["--compression"]);
    c.SetForceCompression(!names.empty() && names[0] != "none");
  }

  TKvSSHMemoryKeyStorage trusted;
  if (opt.count("--trust")) {
    if (trusted.LoadFromFile(opt["--trust"]) != 0) return Usage("cannot read the trusted keys of " + opt["--trust"]);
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
  while (!closed && !peerEnded) {
    if (c.PendingBytes().empty() && !socket.CanReceive(timeout)) {
      timedOut = true;
      break;
    }
    c.DataAvailable();
  }
  if (!closed) c.Close(true);
  socket.Close();

  auto text = [&](int Code) {
    std::string t = SSHErrorDescription(Code);
    if (!c.ServerDisconnectText().empty()) t += " (server: " + c.ServerDisconnectText() + ")";
    return t;
  };
  if (!c.Accepted) {
    if (error == SSH_ERROR_HOST_KEY_NOT_VERIFIABLE) {
      ByteArray line;
      if (c.ServerKey()->ExportPublicKey(line, SSH_LINE_END_LF) == 0)
        std::fprintf(stderr, "server host key: %.*s\n", int(line.size()), reinterpret_cast<const char*>(line.data()));
    }
    if (error) return Error(error, text(error));
    if (timedOut) return Error(SSH_ERROR_CONNECTION_LOST, "no answer from the server");
    return Error(SSH_ERROR_CONNECTION_LOST, "the server ended the connection");
  }
  std::string line = Negotiated(c) + " end=";
  int rc = ExitOk;
  if (c.HandshakeOnly) {
    line += "handshake complete, service ssh-userauth accepted";
  } else if (c.LoggedIn) {
    line += "authenticated as " + c.UserName();
  } else {
    rc = ExitError;
    line += "authentication failed: ";
    line += error ? "error " + std::to_string(error) + ": " + text(error) : std::string("no answer from the server");
  }
  std::printf("%s\n", line.c_str());
  return rc;
}
