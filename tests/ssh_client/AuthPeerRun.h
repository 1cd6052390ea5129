#pragma once
// One client connection to a real server, run until user authentication
// has ended one way or the other; the events it raised as text.
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/peers/KvTestKeys.h"

namespace {

using Events = std::vector<std::string>;

// Shows whether each direction's zlib stream runs.
class TPeerClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  bool SendCompressing() const { return L.Packets.Send().Compressing; }
  bool ReceiveCompressing() const { return L.Packets.Receive().Compressing; }
};

// One client connection, run until authentication has ended one way or the
// other.
struct TAuthRun {
  TPeerClient C;
  TKvSSHMemoryKeyStorage Trusted;
  TKvSocket Socket;
  Events Log;
  bool Closed = false;
  int Error = 0;

  // The station's settings: keyboard-interactive then password, one attempt
  // each, the station charset.
  TAuthRun(const std::string& User, const std::string& Password) {
    C.SetVersions({kvSSH2});
    C.SetUserName(User);
    C.SetPassword(Password);
    C.SetAuthenticationTypes(SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
    C.SetAuthAttempts(1);
    C.SetSSHAuthOrder(aoDefault);
    C.SetUseUTF8(false);
    std::stringstream lines;
    for (TKvHostKeyType t : KvAllHostKeyTypes()) lines << KvFirstLine(KvOpenSSHHostKey(t) + ".pub") << "\n";
    // Lines of kinds the client does not read (Ed25519) are left out.
    Trusted.LoadFromStream(lines);
    C.SetTrustedKeys(&Trusted);
    C.OnAuthenticationStart = [this](TKvSSHClass*, int Supported) { Log.push_back("start " + std::to_string(Supported)); };
    C.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey*) {
      Log.push_back("attempt " + std::to_string(Type));
    };
    C.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Log.push_back("failed " + std::to_string(Type)); };
    C.OnAuthenticationSuccess = [this](TKvSSHClass*) { Log.push_back("success"); };
    C.OnError = [this](TKvSSHClass*, int Code) {
      Error = Code;
      Log.push_back("error " + std::to_string(Code));
    };
    C.OnCloseConnection = [this](TKvSSHClass*) { Closed = true; };
    C.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
      if (Socket.SendAll(Buffer, size_t(Size), 5000) != 0) Closed = true;
    };
    C.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
      size_t got = 0;
      int rc = Socket.Receive(Buffer, size_t(MaxSize), got);
      if (rc != 0 || (got == 0 && MaxSize > 0)) Closed = true;
      Written = rc == 0 ? int(got) : 0;
    };
  }

  // Connects and pumps until authenticated or closed (PAM's failure delay
  // makes a wrong password take a few seconds).
  void Run(const std::string& Host, int Port) {
    ASSERT_NO_FATAL_FAILURE(Connect(Host, Port));
    PumpWhile([this] { return !C.Authenticated(); }, 15000);
  }
  void Connect(const std::string& Host, int Port) {
    Socket.SetAddress(Host);
    Socket.SetPort(Port);
    ASSERT_EQ(Socket.Connect(5000), 0);
    C.Open();
  }
  // Feeds the client while Condition holds and the server speaks within
  // WaitMs.
  template <class F>
  void PumpWhile(F Condition, int WaitMs) {
    for (int rounds = 0; Condition() && !Closed && rounds < 100000; ++rounds) {
      if (!Socket.CanReceive(WaitMs)) break;
      C.DataAvailable();
    }
  }
  ~TAuthRun() {
    if (!Closed) C.Close(false);
    Socket.Close();
  }
};

inline std::string Text(const Events& E) {
  std::string s;
  for (const auto& e : E) s += e + "; ";
  return s;
}

}  // namespace
