#include "tests/peers/KvProxyPeers.h"

#include <stdexcept>

void TKvSshSocksPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::vector<std::string> argv = KvSshCommand(
        FSshd.Port(), FSshd.Account().User,
        {"-N", "-vv", "-E", FLogFile, "-i", FSshd.ClientKeyFile(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
         "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o", "ExitOnForwardFailure=yes",
         "-D", "127.0.0.1:" + std::to_string(FPort)});
    if (LaunchAndWait(argv, "Local forwarding listening on 127\\.0\\.0\\.1 port [0-9]+",
                      "Address already in use|Could not request local forwarding", TimeoutMs))
      return;
  }
  FailStart("no free port found");
}

TKvMicrosocksPeer& TKvMicrosocksPeer::SetCredentials(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  return *this;
}

void TKvMicrosocksPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // microsocks logs nothing when it is ready: wait until it accepts connections.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(FPort)};
    if (!FUser.empty()) argv.insert(argv.end(), {"-u", FUser, "-P", FPassword});
    FProcess.Start(argv, FLogFile);
    if (KvWaitForListening(FPort, TimeoutMs, &FProcess)) return;
    bool ended = !FProcess.Running();
    FProcess.Stop();
    if (!ended) FailStart("not listening in time");
  }
  FailStart("no free port found");
}

TKvTinyproxyPeer& TKvTinyproxyPeer::SetBasicAuth(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  return *this;
}

void TKvTinyproxyPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::string conf = "Port " + std::to_string(FPort) +
                       "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\nLogLevel Info\n"
                       "DisableViaHeader Yes\nLogFile \"" + FLogFile + "\"\n";
    if (!FUser.empty()) conf += "BasicAuth " + FUser + " " + FPassword + "\n";
    KvWriteFile(FDir.File("tinyproxy.conf"), conf, 0600);
    if (LaunchAndWait({"/usr/bin/tinyproxy", "-d", "-c", FDir.File("tinyproxy.conf")},
                      "Starting main loop\\. Accepting connections\\.",
                      "Address already in use|Could not create listening sockets|Unable to listen", TimeoutMs))
      return;
  }
  FailStart("no free port found");
}
