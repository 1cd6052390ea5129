#pragma once
// The client driven over a real socket for the handshake tests: it runs up
// to the accepted "ssh-userauth" service (where the handshake ends until
// authentication lands) and, when asked, logs in with a password of its own
// so that what only happens after authentication (delayed compression, the
// server's own re-keys) can be tested too. The socket is waited on, never
// polled.
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHKeyStorage.h"

class THandshakeClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  bool Accepted = false;       // SERVICE_ACCEPT for "ssh-userauth"
  bool LoggedIn = false;       // USERAUTH_SUCCESS for the password
  int AuthFailures = 0;
  int RequestReplies = 0;      // REQUEST_SUCCESS / REQUEST_FAILURE
  int Rekeys = 0;              // OnCiphersNegotiated
  std::string LoginPassword;   // empty: stop at the service
  std::vector<int> Errors;

  THandshakeClient() {
    OnError = [this](TKvSSHClass*, int Code) { Errors.push_back(Code); };
    OnCiphersNegotiated = [this](TKvSSHClass*) { ++Rekeys; };
    L.DispatchHook = [this](const TKvSSHRoute& R, const uint8_t* Payload, size_t Length) {
      return Handled(R, Payload, Length);
    };
  }

  // Enables only Index among the entries of one table (the others off).
  template <class TSet>
  static void Only(TSet Set, int Count, int Index) {
    for (int i = 0; i < Count; ++i) Set(i, i == Index);
  }
  void OnlyKex(int I) { Only([this](int i, bool v) { SetKexAlgorithms(i, v); }, SSH_KEX_COUNT, I); }
  void OnlyHostKey(int I) { Only([this](int i, bool v) { SetPublicKeyAlgorithms(i, v); }, SSH_HOSTKEY_COUNT, I); }
  void OnlyCipher(int I) { Only([this](int i, bool v) { SetEncryptionAlgorithms(i, v); }, SSH_CIPHER_COUNT, I); }
  void OnlyMac(int I) { Only([this](int i, bool v) { SetMacAlgorithms(i, v); }, SSH_MAC_COUNT, I); }
  void OnlyCompression(int I) {
    Only([this](int i, bool v) { SetCompressionAlgorithms(i, v); }, SSH_COMPRESSION_COUNT, I);
  }

  void SendKeepAliveRequest() {
    L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_GLOBAL_REQUEST).String("keepalive@openssh.com").Boolean(true));
  }
  void SendIgnore(const ByteArray& Data) { L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_IGNORE).String(Data)); }
  // USERAUTH_REQUEST "none": answered by FAILURE, a round trip under the
  // keys in force.
  void SendNoneRequest(const std::string& User) {
    L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_USERAUTH_REQUEST).String(User).String("ssh-connection").String("none"));
  }

 private:
  // The authentication stands still where the handshake ends (with a
  // password of its own when asked): the hook takes those messages.
  bool Handled(const TKvSSHRoute& R, const uint8_t* Payload, size_t Length) {
    using H = TKvSSHHandler;
    switch (R.Handler) {
      case H::ServiceAccept: {
        TKvSSHReader r(Payload + 1, Length - 1);
        Accepted = r.Text() == "ssh-userauth";
        if (!LoginPassword.empty())
          L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_USERAUTH_REQUEST)
                                    .String(UserName())
                                    .String("ssh-connection")
                                    .String("password")
                                    .Boolean(false)
                                    .String(LoginPassword));
        return true;
      }
      case H::UserAuthSuccess:
        L.State.Authenticated = true;
        L.Packets.StartDelayedCompression(CompressionLevel());
        LoggedIn = true;
        return true;
      case H::UserAuthFailure: ++AuthFailures; return true;
      case H::UserAuthBanner: return true;
      case H::RequestSuccess:
      case H::RequestFailure: ++RequestReplies; return true;
      default: return false;
    }
  }
};

// The socket and the pump. Received bytes may be changed on their way in
// (Tamper: the count of bytes delivered since keys were first in force and
// the byte) to stand for a relay that alters them, or rewritten as a stream
// (Relay: takes what it can of the bytes that came and appends what the
// client is to see) for one that inserts and deletes.
class TSocketDriver {
 public:
  TKvSocket Socket;
  bool PeerEnded = false;
  bool Closed = false;
  std::function<void(size_t Offset, uint8_t& Byte)> Tamper;
  std::function<void(ByteArray& Came, ByteArray& Passed)> Relay;

  bool Connect(const std::string& Host, int Port, TKvSSHClient& C) {
    Socket.SetAddress(Host);
    Socket.SetPort(Port);
    if (Socket.Connect(5000) != 0) return false;
    C.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
      if (Socket.SendAll(Buffer, size_t(Size), 10000) != 0) PeerEnded = true;
    };
    C.OnReceive = [this, &C](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
      if (Relay) return Relayed(Buffer, MaxSize, Written);
      size_t got = 0;
      int rc = Socket.Receive(Buffer, size_t(MaxSize), got);
      if (rc == 0 && got == 0 && MaxSize > 0) PeerEnded = true;
      Written = rc == 0 ? int(got) : 0;
      if (Tamper && C.EncryptionActive())
        for (size_t i = 0; i < size_t(Written); ++i) Tamper(FTampered++, Buffer[i]);
    };
    C.OnCloseConnection = [this](TKvSSHClass*) { Closed = true; };
    C.Open();
    C.DoOpenConnection();
    return true;
  }

  // Feeds the client until Done, the end of the connection, or TimeoutMs
  // without a byte from the server. True when Done.
  bool Run(TKvSSHClient& C, const std::function<bool()>& Done, int TimeoutMs = 15000) {
    while (!Done()) {
      if (Closed || PeerEnded) return Done();
      if (FPassed.empty() && !Socket.CanReceive(TimeoutMs)) return false;
      C.DataAvailable();
    }
    return true;
  }

 private:
  void Relayed(uint8_t* Buffer, int MaxSize, int& Written) {
    if (FPassed.empty()) {
      uint8_t buf[65536];
      size_t got = 0;
      int rc = Socket.Receive(buf, sizeof buf, got);
      if (rc == 0 && got == 0) PeerEnded = true;
      if (rc == 0) FCame.insert(FCame.end(), buf, buf + got);
      Relay(FCame, FPassed);
    }
    size_t n = std::min(FPassed.size(), size_t(std::max(MaxSize, 0)));
    std::copy(FPassed.begin(), FPassed.begin() + ptrdiff_t(n), Buffer);
    FPassed.erase(FPassed.begin(), FPassed.begin() + ptrdiff_t(n));
    Written = int(n);
  }
  size_t FTampered = 0;
  ByteArray FCame, FPassed;
};

// OpenSSH public-key lines as trusted keys.
inline int LoadTrustedLines(TKvSSHMemoryKeyStorage& Storage, const std::vector<std::string>& Lines) {
  std::string text;
  for (const auto& l : Lines) text += l + "\n";
  std::istringstream in(text);
  return Storage.LoadFromStream(in);
}
