#pragma once
// A client past authentication against the scripted server, for the
// channel and tunnel tests: messages go both ways unprotected, the key
// exchange is a no-op the test drives (its KEXINIT and both NEWKEYS), and
// the builders below make the server's channel messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHTunnels.h"
#include "tests/ssh_client/FakeCipher.h"
#include "tests/ssh_client/ScriptedServer.h"

class TChannelProbe : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  TAllAvailable Available;
  TChannelProbe() {
    SetCryptoProviderManager(&Available);
    // The key exchange is the test's: its KEXINIT and both NEWKEYS.
    L.KexFactory = [](int) { return std::make_unique<TScriptedKex>(); };
  }

  // What the authentication code does on USERAUTH_SUCCESS.
  void Authenticate() {
    L.State.Authenticated = true;
    L.State.EncryptionActive = true;
    DoOpenConnection();
    OpenTunnels();
  }
  // The client's NEWKEYS, as the exchange handler sends it, with keys that
  // leave the packets as they are.
  void SendNewKeys() {
    L.Kex.SetNextKeys(FakeCipher(SSH_EA_NONE, SSH_MA_NONE, 8), FakeCipher(SSH_EA_NONE, SSH_MA_NONE, 8));
    L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_NEWKEYS));
  }

 private:
  class TScriptedKex : public TKvSSHKexAlgorithm {
    void Start(::TKvSSHKexContext&) override {}
    void Handle(TKvSSHKexStep, const uint8_t*, size_t, ::TKvSSHKexContext&) override {}
  };
};

// Server message builders.
namespace srv {
inline ByteArray Confirm(uint32_t Recipient, uint32_t Sender, uint32_t Window, uint32_t MaxPacket) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_OPEN_CONFIRMATION).UInt32(Recipient).UInt32(Sender).UInt32(Window)
      .UInt32(MaxPacket).Take();
}
inline ByteArray Failure(uint32_t Recipient, uint32_t Reason, const std::string& Text) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_OPEN_FAILURE).UInt32(Recipient).UInt32(Reason).String(Text).String("").Take();
}
inline ByteArray Adjust(uint32_t Recipient, uint32_t Bytes) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_WINDOW_ADJUST).UInt32(Recipient).UInt32(Bytes).Take();
}
inline ByteArray Data(uint32_t Recipient, const ByteArray& Bytes) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_DATA).UInt32(Recipient).String(Bytes).Take();
}
inline ByteArray ExtData(uint32_t Recipient, uint32_t Type, const ByteArray& Bytes) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_EXTENDED_DATA).UInt32(Recipient).UInt32(Type).String(Bytes).Take();
}
inline ByteArray Eof(uint32_t Recipient) { return TKvSSHWriter(SSH_MSG_CHANNEL_EOF).UInt32(Recipient).Take(); }
inline ByteArray Close(uint32_t Recipient) { return TKvSSHWriter(SSH_MSG_CHANNEL_CLOSE).UInt32(Recipient).Take(); }
inline ByteArray Request(uint32_t Recipient, const std::string& Type, bool WantReply,
                         const ByteArray& Fields = ByteArray()) {
  return TKvSSHWriter(SSH_MSG_CHANNEL_REQUEST).UInt32(Recipient).String(Type).Boolean(WantReply).Raw(Fields).Take();
}
inline ByteArray Reply(bool Success, uint32_t Recipient) {
  return TKvSSHWriter(Success ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE).UInt32(Recipient).Take();
}
inline ByteArray Global(const std::string& Name, bool WantReply, const ByteArray& Rest = ByteArray()) {
  return TKvSSHWriter(SSH_MSG_GLOBAL_REQUEST).String(Name).Boolean(WantReply).Raw(Rest).Take();
}
}  // namespace srv

// One message the client sent, with a cursor behind its number.
struct TSent {
  ByteArray Payload;
  uint8_t Type() const { return Payload.empty() ? 0 : Payload[0]; }
  TKvSSHReader Fields() const { return TKvSSHReader(Payload.data() + 1, Payload.size() - 1); }
  uint32_t Recipient() const { return Fields().UInt32(); }
  // CHANNEL_DATA: the data bytes.
  ByteArray DataBytes() const {
    TKvSSHReader r = Fields();
    r.UInt32();
    return r.LongString(1u << 20);
  }
  // CHANNEL_REQUEST: the request type.
  std::string RequestType() const {
    TKvSSHReader r = Fields();
    r.UInt32();
    return r.Text();
  }
};

struct TChannelSession {
  // Declared before the tunnel, whose destructor may still report to them.
  TScriptedServer S;
  size_t Mark = 0;
  // Events of the forward tunnel.
  std::vector<TKvSSHTunnelConnection*> Opened, Closed;
  std::vector<std::pair<int, void*>> TunnelErrors;
  TChannelProbe C;
  TKvSSHTunnelList List;
  TKvLocalPortForwardSSHTunnel Forward;

  explicit TChannelSession(const std::string& ServerLine = "SSH-2.0-OpenSSH_9.2p1\r\n", bool Authenticate = true) {
    S.Attach(C);
    C.SetTunnelList(&List);
    Forward.SetTunnelList(&List);
    Forward.SetToHost("dest.example");
    Forward.SetToPort(7);
    Forward.OnOpen = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { Opened.push_back(c); };
    Forward.OnClose = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* c) { Closed.push_back(c); };
    Forward.OnError = [this](TKvCustomSSHTunnel*, int e, void* d) { TunnelErrors.emplace_back(e, d); };
    C.Open();
    S.Send(ServerLine);
    S.Pump(C);
    if (Authenticate) C.Authenticate();
    Mark = S.Out.size();
  }

  // What the client sent since the last call.
  std::vector<TSent> Sent() {
    std::vector<TSent> r;
    TScriptedServer tmp;
    tmp.Out = Concat({BytesOf("\n"), ByteArray(S.Out.begin() + ptrdiff_t(Mark), S.Out.end())});
    for (auto& p : tmp.ClientPayloads()) r.push_back({p});
    Mark = S.Out.size();
    return r;
  }
  std::vector<uint8_t> SentTypes() {
    std::vector<uint8_t> t;
    for (const auto& m : Sent()) t.push_back(m.Type());
    return t;
  }
  void Server(const ByteArray& Payload) {
    S.SendPacket(Payload);
    S.Pump(C);
  }
  // Opens a "direct-tcpip" channel and confirms it.
  TKvSSHTunnelConnection* OpenChannel(uint32_t Sender, uint32_t Window = 1u << 20, uint32_t MaxPacket = 32768,
                                      void* Data = nullptr) {
    size_t before = Opened.size();
    Forward.Open(Data);
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return nullptr;
    TKvSSHReader r = sent[0].Fields();
    r.String();
    uint32_t number = r.UInt32();
    Server(srv::Confirm(number, Sender, Window, MaxPacket));
    EXPECT_EQ(Opened.size(), before + 1);
    return Opened.size() > before ? Opened.back() : nullptr;
  }
};
