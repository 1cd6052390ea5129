#pragma once
// One SSH client over a real TCP connection, driven on the test thread: it
// waits on its socket (bounded) and feeds the client whatever arrived. Plus
// a stream that moves pattern bytes through one "direct-tcpip" channel and
// hashes both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHTunnels.h"
#include "tests/peers/KvTestServers.h"

class TPeerClient {
 public:
  TKvSocket Socket;
  TKvSSHClient C;
  TKvSSHTunnelList List;
  std::vector<int> Errors;
  bool Ended = false;        // the client's connection has closed
  bool SocketEnded = false;  // the server closed the TCP connection
  int SendFailure = 0;

  TPeerClient() {
    C.SetTunnelList(&List);
    C.SetAuthenticationTypes(SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
    C.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
      size_t n = 0;
      int r = Socket.Receive(Buffer, size_t(std::max(MaxSize, 0)), n);
      if (r == 0 && n == 0 && MaxSize > 0) SocketEnded = true;
      FGotData = FGotData || n > 0;
      Written = int(n);
    };
    C.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
      if (SendFailure) return;
      SendFailure = Socket.SendAll(Buffer, size_t(Size), 30000);
    };
    C.OnError = [this](TKvSSHClass*, int Code) { Errors.push_back(Code); };
    C.OnCloseConnection = [this](TKvSSHClass*) { Ended = true; };
    // A fixture on loopback, started by this test.
    C.OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    C.OnAuthenticationKeyboard = [this](TKvSSHClass*, const std::vector<std::string>& Prompts,
                                        const std::vector<bool>&, std::vector<std::string>& Responses) {
      Responses.assign(Prompts.size(), C.Password());
    };
  }

  // Connects and authenticates; false (with a test failure) when it does not.
  bool Connect(const std::string& Host, int Port, const std::string& User, const std::string& Password,
               int TimeoutMs = 30000) {
    Socket.SetAddress(Host);
    Socket.SetPort(Port);
    int r = Socket.Connect(10000);
    if (r != 0) {
      ADD_FAILURE() << "connect: " << KvSocketErrorText(r);
      return false;
    }
    C.SetUserName(User);
    C.SetPassword(Password);
    C.Open();
    bool ok = RunUntil([this] { return C.Active(); }, TimeoutMs);
    if (!ok) ADD_FAILURE() << "not authenticated; errors: " << ::testing::PrintToString(Errors);
    return ok;
  }

  // Waits up to Ms for data and processes all of it. False once the
  // connection is over.
  bool Pump(int Ms) {
    if (Ended || SocketEnded || SendFailure) return false;
    if (!Socket.CanReceive(Ms)) return true;
    for (int i = 0; i < 100000; ++i) {
      FGotData = false;
      C.DataAvailable();
      if (!FGotData || Ended || SocketEnded || SendFailure) break;
    }
    return !(Ended || SocketEnded || SendFailure);
  }

  // Runs the connection until Done holds (true) or the time is up or the
  // connection ends (false). Work, when given, runs before each wait.
  bool RunUntil(const std::function<bool()>& Done, int TimeoutMs, const std::function<void()>& Work = nullptr) {
    TKvDeadline deadline(TimeoutMs);
    for (;;) {
      if (Work) Work();
      if (Done()) return true;
      if (deadline.Expired()) return false;
      if (!Pump(std::min(deadline.RemainingMs(), 200))) return Done();
    }
  }

 private:
  bool FGotData = false;
};

// Pattern bytes out through one channel (as its window allows, then EOF),
// and a hash of what comes back.
struct TChannelStream {
  uint64_t ToSend = 0;
  uint64_t Sent = 0, Received = 0;
  TKvSha256 SentHash, ReceivedHash;
  std::string SentDigest, ReceivedDigest;  // set at the EOF and at the close
  TKvSSHTunnelConnection* Channel = nullptr;
  bool Opened = false, Closed = false, EOFSent = false;
  int Error = 0;
  int ExitStatus = -1;
  std::string Text;  // what came, when KeepText
  bool KeepText = false;

  void Attach(TKvSSHTunnelConnection* C) {
    Channel = C;
    Opened = true;
    C->OnData = [this](TKvSSHTunnelConnection*, const uint8_t* b, int n) {
      ReceivedHash.Update(b, size_t(n));
      Received += uint64_t(n);
      if (KeepText) Text.append(reinterpret_cast<const char*>(b), size_t(n));
    };
    C->OnExtendedData = C->OnData;
  }
  // The close notice: the channel is not ours any more.
  void ChannelClosed(TKvSSHTunnelConnection* C) {
    if (!Opened) Closed = true;  // ended while it was opening
    if (C != Channel) return;
    ExitStatus = C->ExitStatus();
    C->OnData = nullptr;
    C->OnExtendedData = nullptr;
    Channel = nullptr;
    Closed = true;
    ReceivedDigest = ReceivedHash.HexDigest();
  }
  // Hands the channel what its window takes.
  void Feed() {
    if (!Channel) return;
    uint8_t buf[65536];
    while (Sent < ToSend && Channel && Channel->CanSend()) {
      size_t n = size_t(std::min<uint64_t>(sizeof buf, ToSend - Sent));
      n = std::min<size_t>(n, Channel->RemoteWindow() - std::min<size_t>(Channel->RemoteWindow(), Channel->SendCacheLength()));
      if (n == 0) break;
      KvFillPattern(Sent, buf, n);
      SentHash.Update(buf, n);
      Channel->SendData(buf, n);
      Sent += n;
    }
    if (Channel && Sent == ToSend && !EOFSent) {
      EOFSent = true;
      SentDigest = SentHash.HexDigest();
      Channel->SendEOF();
    }
  }
};

// A local port-forward tunnel whose channels belong to TChannelStreams
// (given as the open's Data).
struct TStreamTunnel {
  TKvLocalPortForwardSSHTunnel Tunnel;
  explicit TStreamTunnel(TKvSSHTunnelList& List, const std::string& Host, int Port) {
    Tunnel.SetTunnelList(&List);
    Tunnel.SetToHost(Host);
    Tunnel.SetToPort(Port);
    Tunnel.OnOpen = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) {
      static_cast<TChannelStream*>(c->Data())->Attach(c);
    };
    Tunnel.OnClose = [](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) {
      if (auto* s = static_cast<TChannelStream*>(c->Data())) s->ChannelClosed(c);
    };
    Tunnel.OnError = [](TKvCustomSSHTunnel*, int e, void* d) {
      auto* s = static_cast<TChannelStream*>(d);
      s->Error = e;
      s->Closed = true;
    };
  }
  void Open(TChannelStream& S) { Tunnel.Open(&S); }
};

// A port on 127.0.0.1 that nothing listens on.
inline int KvClosedPort() {
  TKvSocket s;
  s.SetListenAddress("127.0.0.1");
  if (s.Listen() != 0) return 1;
  int port = s.BoundPort();
  s.Close(true);
  return port;
}
