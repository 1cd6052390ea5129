// The forwarding process of the tunnel benchmark: one
// TKvSSHLocalPortForwarding, run the way an application runs it (events
// handed to the main thread), with one tunnel per --forward. It runs until
// SIGTERM, then closes the component.
//
//   tunnel_forwarder --server-port 2222 --user kvtest --password-env PW
//                    --cipher aes128-ctr --mac hmac-sha2-256
//                    --forward 5001:127.0.0.1:7000 [--forward ...]
//
// With --host-key FILE (an OpenSSH ".pub" line; repeatable) only those
// server keys are accepted.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/KvBase64.h"
#include "platform/os/KvDescriptorLimit.h"
#include "platform/ui/KvUIDispatcher.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

[[noreturn]] void Usage(const char* Why) {
  std::fprintf(stderr, "tunnel_forwarder: %s\n", Why);
  std::exit(2);
}

int FindName(const char* Name, auto const& Table, int Count) {
  for (int i = 0; i < Count; ++i)
    if (std::strcmp(Table[i].Name, Name) == 0) return i;
  return -1;
}

volatile std::sig_atomic_t gTerm = 0;

}  // namespace

int main(int argc, char** argv) {
  // A socket and a wake-up event per forwarded connection.
  KvRaiseDescriptorLimit();
  std::string host = "127.0.0.1", user, password, cipher, mac;
  std::vector<std::string> hostKeyFiles;
  int serverPort = 22;
  struct TForward {
    int Local;
    std::string Host;
    int Port;
  };
  std::vector<TForward> forwards;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--server") host = next();
    else if (a == "--server-port") serverPort = std::atoi(next().c_str());
    else if (a == "--user") user = next();
    else if (a == "--password-env") {
      const char* v = std::getenv(next().c_str());
      password = v ? v : "";
    } else if (a == "--cipher") cipher = next();
    else if (a == "--mac") mac = next();
    else if (a == "--host-key") hostKeyFiles.push_back(next());
    else if (a == "--forward") {
      std::string v = next();
      size_t c1 = v.find(':'), c2 = v.rfind(':');
      if (c1 == std::string::npos || c1 == c2) Usage("--forward LOCAL:HOST:PORT");
      forwards.push_back({std::atoi(v.substr(0, c1).c_str()), v.substr(c1 + 1, c2 - c1 - 1),
                          std::atoi(v.substr(c2 + 1).c_str())});
    } else {
      Usage(("unknown argument " + a).c_str());
    }
  }
  if (forwards.empty()) Usage("no --forward");

  TKvManualDispatcher ui;
  TKvSSHLocalPortForwarding f;
  f.SetDispatcher(&ui);
  f.SetAddress(host);
  f.SetPort(serverPort);
  f.SetUsername(user);
  f.SetPassword(password);
  f.SetAuthenticationTypes(SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
  f.SetSocketTimeout(10000);
  if (!cipher.empty()) {
    int c = FindName(cipher.c_str(), SSHCiphers, SSH_CIPHER_COUNT);
    if (c < 0) Usage(("unknown cipher " + cipher).c_str());
    for (int i = 0; i < SSH_CIPHER_COUNT; ++i) f.SetEncryptionAlgorithms(i, i == c);
  }
  if (!mac.empty()) {
    int m = FindName(mac.c_str(), SSHMacs, SSH_MAC_COUNT);
    if (m < 0) Usage(("unknown MAC " + mac).c_str());
    for (int i = 0; i < SSH_MAC_COUNT; ++i) f.SetMacAlgorithms(i, i == m);
  }
  // Both clients of the benchmark move the bytes as they are.
  for (int i = 0; i < SSH_COMPRESSION_COUNT; ++i) f.SetCompressionAlgorithms(i, i == SSH_CA_NONE);
  for (size_t i = 0; i < forwards.size(); ++i) {
    TKvSSHForwardingTunnel* t = i == 0 ? f.Tunnels(0) : f.AddTunnel();
    if (!t) {
      f.SetForwardedPort(0);
      t = f.Tunnels(0);
    }
    t->ForwardedHost = "127.0.0.1";
    t->ForwardedPort = forwards[i].Local;
    t->DestHost = forwards[i].Host;
    t->DestPort = forwards[i].Port;
  }
  std::vector<ByteArray> trusted;
  for (const std::string& file : hostKeyFiles) {
    std::ifstream in(file);
    std::string kind, b64;
    in >> kind >> b64;
    ByteArray blob;
    if (!KvBase64Decode(b64, blob)) Usage("unreadable --host-key");
    trusted.push_back(blob);
  }
  f.OnKeyValidate = [&](TKvSSHCustomForwarding*, const TKvSSHKey& Key, bool& Validate) {
    Validate = trusted.empty() || std::find(trusted.begin(), trusted.end(), Key.PublicKeyBlob()) != trusted.end();
  };
  f.OnAuthenticationKeyboard = [&](TKvSSHCustomForwarding*, const std::vector<std::string>& Prompts,
                                   const std::vector<bool>&, std::vector<std::string>& Responses) {
    Responses.assign(Prompts.size(), password);
  };
  bool done = false;
  f.OnOpen = [&](TKvSSHCustomForwarding*) {
    std::printf("OPEN\n");
    std::fflush(stdout);
  };
  f.OnError = [&](TKvSSHCustomForwarding*, int Code) {
    std::printf("ERROR %d\n", Code);
    std::fflush(stdout);
  };
  f.OnClose = [&](TKvSSHCustomForwarding*) {
    std::printf("CLOSED\n");
    std::fflush(stdout);
    done = true;
  };

  // SIGTERM ends the run; the main thread only runs what the component
  // hands to it (and looks at the flag between its waits).
  std::signal(SIGTERM, [](int) { gTerm = 1; });
  f.Open();
  while (!done && !gTerm) {
    ui.WaitForWork(std::chrono::milliseconds(200));
    ui.RunPending();
  }
  f.Close();
  return 0;
}
