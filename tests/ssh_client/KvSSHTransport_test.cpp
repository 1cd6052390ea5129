// The transport against a scripted server: identification lines and
// server quirks, the receive pump and its limits, packet framing, the
// dispatch table's state rules and the send rule during a key exchange.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"
#include "tests/ssh_client/FakeCipher.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

// The keys of one direction under the probe's protection.
struct TKeys {
  int Cipher = SSH_EA_AES128_CTR;
  int Mac = SSH_MA_HMAC_SHA1;
  int Block = 16;
  int Compression = SSH_CA_NONE;
  bool Compressing = false;
};

// The client with its layers at hand. The layers above the transport are
// stood in for through the client's own seams: the dispatch hook takes the
// messages of the handlers below and records them, the exchange the kex
// factory makes records its start, and packets go under a transparent
// "cipher" (XOR 0x5A) with a MAC made of the key generation and the
// sequence number, so that the framing can be checked with keys in force.
class TProbe : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  TAllAvailable Available;
  std::vector<std::string> Calls;
  // The steps the key-exchange messages were routed to.
  std::vector<TKvSSHKexStep> KexSteps;
  // The key generation of each direction's keys in force.
  int SendGeneration = 0, ReceiveGeneration = 0;
  ByteArray CompressResult;

  TProbe() {
    SetCryptoProviderManager(&Available);
    L.KexFactory = [this](int) { return std::make_unique<TRecordedKex>(*this); };
    L.DispatchHook = [this](const TKvSSHRoute& R, const uint8_t*, size_t) { return Recorded(R); };
    L.Packets.OnKeysInForce = [this](TSSHDirection D) {
      if (D == TSSHDirection::ClientToServer) {
        Record("SwitchSendKeys");
        ++SendGeneration;
      } else {
        ++ReceiveGeneration;
      }
    };
  }

  static ByteArray FakeMac(int Generation, uint32_t Sequence, size_t Size) {
    ByteArray m(Size, uint8_t(Generation));
    for (size_t i = 0; i < 4 && i + 1 < Size; ++i) m[i + 1] = uint8_t(Sequence >> (24 - 8 * i));
    return m;
  }
  // The probe's protection of one direction under a key generation.
  std::unique_ptr<TFakeCipher> Cipher(const TKeys& K, int Generation) {
    auto c = FakeCipher(K.Cipher, K.Mac, K.Block, 0x5A);
    c->Compression = K.Compression;
    c->Compressing = K.Compressing;
    c->MakeMac = [Generation](uint32_t Seq, size_t Size) { return FakeMac(Generation, Seq, Size); };
    c->Compress = [this](uint8_t* Payload, size_t, size_t Capacity) {
      if (CompressResult.size() > Capacity) throw std::runtime_error("Compression failed");
      std::copy(CompressResult.begin(), CompressResult.end(), Payload);
      return CompressResult.size();
    };
    return c;
  }
  // Keys in force now (the receiving side between two packets: the next
  // piece is the first block under them).
  void SendKeys(const TKeys& K, int Generation = 0) {
    auto trace = std::move(L.Packets.OnKeysInForce);
    ASSERT_TRUE(L.Packets.InstallSend(Cipher(K, Generation)));
    L.Packets.OnKeysInForce = std::move(trace);
    SendGeneration = Generation;
  }
  void ReceiveKeys(const TKeys& K, int Generation = 0) {
    auto trace = std::move(L.Packets.OnKeysInForce);
    ASSERT_TRUE(L.Packets.InstallReceive(Cipher(K, Generation)));
    L.Packets.OnKeysInForce = std::move(trace);
    ReceiveGeneration = Generation;
  }
  // The keys the next exchange puts in force, each at its NEWKEYS.
  void NextKeys(const TKeys& K) { L.Kex.SetNextKeys(Cipher(K, SendGeneration + 1), Cipher(K, ReceiveGeneration + 1)); }

 private:
  // An exchange that only records that it started.
  class TRecordedKex : public TKvSSHKexAlgorithm {
   public:
    explicit TRecordedKex(TProbe& P) : FProbe(P) {}
    void Start(::TKvSSHKexContext&) override { FProbe.Record("StartKeyExchange"); }
    void Handle(TKvSSHKexStep, const uint8_t*, size_t, ::TKvSSHKexContext&) override {}

   private:
    TProbe& FProbe;
  };

  void Record(const char* Name) { Calls.push_back(Name); }
  // The handlers of the layers above the transport: recorded, and their
  // message taken.
  bool Recorded(const TKvSSHRoute& R) {
    static const std::map<TKvSSHKexStep, const char*> kex = {
        {TKvSSHKexStep::DHReply, "DHReply"},       {TKvSSHKexStep::GexGroup, "GexGroup"},
        {TKvSSHKexStep::GexReply, "GexReply"},     {TKvSSHKexStep::ECDHReply, "ECDHReply"},
        {TKvSSHKexStep::Curve25519Reply, "Curve25519Reply"}, {TKvSSHKexStep::RSAPubKey, "RSAPubKey"},
        {TKvSSHKexStep::RSADone, "RSADone"},       {TKvSSHKexStep::GSSContinue, "GSSContinue"},
        {TKvSSHKexStep::GSSComplete, "GSSComplete"}, {TKvSSHKexStep::GSSHostKey, "GSSHostKey"},
        {TKvSSHKexStep::GSSGroup, "GSSGroup"},     {TKvSSHKexStep::ForeignRSAPubKey, "ForeignRSAPubKey"}};
    static const std::map<TKvSSHAuthStep, const char*> auth = {
        {TKvSSHAuthStep::PKOK, "PKOK"},
        {TKvSSHAuthStep::InfoRequest, "InfoRequest"},
        {TKvSSHAuthStep::PasswordChange, "PasswordChange"},
        {TKvSSHAuthStep::GSSAPIResponse, "GSSAPIResponse"},
        {TKvSSHAuthStep::GSSAPIToken, "GSSAPIToken"}};
    using H = TKvSSHHandler;
    switch (R.Handler) {
      case H::KexStep:
        Record(kex.at(R.KexStep));
        KexSteps.push_back(R.KexStep);
        return true;
      case H::AuthStep:
        if (!auth.count(R.AuthStep)) return false;
        Record(auth.at(R.AuthStep));
        return true;
      case H::KexGSSError: Record("GSSError"); return true;
      case H::ServiceAccept: Record("ServiceAccept"); return true;
      case H::UserAuthFailure: Record("UserAuthFailure"); return true;
      case H::UserAuthSuccess: Record("UserAuthSuccess"); return true;
      case H::UserAuthBanner: Record("UserAuthBanner"); return true;
      case H::ChannelData: Record("ChannelData"); return true;
      case H::NewKeys:
        // What the server's NEWKEYS puts in force: the next keys (or none).
        Record("NewKeys");
        if (L.Kex.HasNextReceiveKeys()) L.Kex.InstallNextReceiveKeys();
        L.State.EncryptionActive = true;
        return true;
      default: return false;
    }
  }
};

// A packet as the probe's "cipher" protects it.
ByteArray ProtectedPacket(const ByteArray& Payload, int Block, bool AEAD, size_t MacLength, int Generation,
                          uint32_t Sequence) {
  size_t b = size_t(std::max(8, Block));
  size_t padding = AEAD ? b - ((Payload.size() + 1) % b) : b - ((Payload.size() + 5) % b);
  if (padding < 4) padding += b;
  ByteArray p;
  AppendUINT32(p, uint32_t(Payload.size() + padding + 1));
  p.push_back(uint8_t(padding));
  p.insert(p.end(), Payload.begin(), Payload.end());
  p.insert(p.end(), padding, 0x77);
  for (auto& x : p) x ^= 0x5A;
  ByteArray mac = TProbe::FakeMac(Generation, Sequence, MacLength);
  p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

// A probe that has exchanged identification lines with the scripted server.
struct TSession {
  TProbe C;
  TScriptedServer S;
  explicit TSession(const std::string& ServerLine = "SSH-2.0-OpenSSH_9.2p1\r\n") {
    S.Attach(C);
    C.Open();
    S.Send(ServerLine);
    S.Pump(C);
  }
  // Bytes sent after the identification exchange.
  size_t Mark() const { return S.Out.size(); }
  ByteArray SentSince(size_t Mark) const { return ByteArray(S.Out.begin() + ptrdiff_t(Mark), S.Out.end()); }
};

// Unprotected packets of a byte range, as payloads.
std::vector<ByteArray> PayloadsOf(const ByteArray& Bytes) {
  TScriptedServer tmp;
  tmp.Out = Concat({BytesOf("\n"), Bytes});
  return tmp.ClientPayloads();
}

// aes128-ctr with hmac-sha1 under the probe's protection.
TKeys CtrSha1Keys() { return TKeys{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, 16}; }

// ---- Identification ----

struct TIdentCase {
  const char* Line;
  TSSHVersions Versions;
  int Error;     // 0: accepted
  int Protocol;  // 0 SSH-1, 1 SSH-2
  const char* Software;
};

TEST(SSHIdentification, VersionRules) {
  const TIdentCase cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian", {kvSSH1, kvSSH2}, 0, 1, "OpenSSH_9.2p1 Debian"},
      {"SSH-1.99-Old", {kvSSH2}, 0, 1, "Old"},
      {"SSH-1.99-Old", {kvSSH1}, 0, 0, "Old"},
      {"SSH-1.99-Old", {kvSSH1, kvSSH2}, 0, 1, "Old"},
      {"SSH-1.5-Older", {kvSSH1}, 0, 0, "Older"},
      {"SSH-1.5-Older", {kvSSH2}, 2, -1, ""},
      {"SSH-2.0-x", {kvSSH1}, 2, -1, ""},
      {"SSH-3.0-Future", {kvSSH1, kvSSH2}, 2, -1, ""},
      {"SSH-2.0-", {kvSSH1, kvSSH2}, 0, 1, ""},         // empty software name
      {"SSH-2.0", {kvSSH1, kvSSH2}, 1, -1, ""},          // 7 bytes
      {"SSH-2.0x", {kvSSH1, kvSSH2}, 1, -1, ""},         // no "-" after the version
      {"SSH-2.0-WS_FTP-SSH_7", {kvSSH2}, 0, 1, "WS_FTP-SSH_7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Line);
    TProbe c;
    c.SetVersions(tc.Versions);
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    s.Send(std::string(tc.Line) + "\r\n");
    s.Pump(c);
    if (tc.Error) {
      EXPECT_EQ(s.Errors, std::vector<int>{tc.Error});
      EXPECT_TRUE(s.Out.empty()) << "nothing is sent to a server we cannot talk to";
      EXPECT_EQ(s.Closed, 1);
      continue;
    }
    EXPECT_TRUE(s.Errors.empty());
    EXPECT_EQ(c.ProtocolVersion(), tc.Protocol);
    EXPECT_EQ(c.ServerSoftwareName(), tc.Software);
    EXPECT_EQ(StringOf(c.ServerIdentification()), tc.Line);
    EXPECT_EQ(s.ClientLine(), tc.Protocol == 1 ? "SSH-2.0-Kovra" : "SSH-1.5-Kovra");
  }
}

TEST(SSHIdentification, QuirkFlagsAndDerivedValues) {
  using Q = TKvSSHServerQuirks;
  struct Case {
    const char* Software;
    std::vector<bool Q::*> Flags;
    int MaxPacket, Counter, Window, MinWindow;
  };
  const Case cases[] = {
      {"OpenSSH_9.2p1", {&Q::OpenSSH}, 262144, 0, 2048000, 2048},
      {"3.2.9 SSH Secure Shell Toolkit", {&Q::TectiaFamily, &Q::Toolkit}, 32768, 0, 65536, 2048},
      {"6.1 SSH Tectia Server", {&Q::TectiaFamily, &Q::TectiaServer}, 32768, 0, 2048000, 2048},
      {"WeOnlyDo 2.1", {&Q::WeOnlyDo}, 262144, 1, 2048000, 2048},
      {"GlobalScape WeOnlyDo", {&Q::GlobalScape, &Q::WeOnlyDo}, 262144, -1, 2048000, 2048},
      {"FreSSH.0.8", {&Q::FreSSH}, 262144, -1, 2048000, 2048},
      {"WS_FTP-SSH_7", {&Q::WSFTP}, 32768, 0, 2048000, 2048},
      {"mod_sftp/0.9.9", {&Q::ModSftp}, 262144, 0, 2048000, 16384},
      {"ROSSSH Mikrotik_v2.9", {&Q::Mikrotik}, 262144, 0, 2048000, 2048},
      {"f7u12", {&Q::F7u12}, 262144, 0, 2048000, 2048},
      {"", {}, 262144, 0, 2048000, 2048},
  };
  const std::vector<bool Q::*> all = {&Q::TectiaFamily, &Q::TectiaServer, &Q::WeOnlyDo, &Q::FreSSH,
                                      &Q::Toolkit,      &Q::OpenSSH,      &Q::GlobalScape, &Q::Mikrotik,
                                      &Q::WSFTP,        &Q::ModSftp,      &Q::ZFTPServer,  &Q::F7u12};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Software);
    TSession t(std::string("SSH-2.0-") + tc.Software + "\r\n");
    for (auto flag : all) {
      bool want = std::find(tc.Flags.begin(), tc.Flags.end(), flag) != tc.Flags.end();
      EXPECT_EQ(t.C.ServerQuirks().*flag, want);
    }
    EXPECT_EQ(t.C.ServerMaxPacket(), tc.MaxPacket);
    EXPECT_EQ(t.C.L.Channels.Counter(), tc.Counter);
    EXPECT_EQ(t.C.DefaultWindowSize(), tc.Window);
    EXPECT_EQ(t.C.MinWindowSize(), tc.MinWindow);
  }
}

TEST(SSHIdentification, ClientLine) {
  struct Case {
    std::string SoftwareName, ServerLine, Sent;
  };
  const std::string longName(300, 'x');
  const Case cases[] = {
      {"Kovra 15.1.304.0", "SSH-2.0-s\r\n", "SSH-2.0-Kovra\r\n"},
      {"Kovra.SSHKit.7", "SSH-2.0-s\r\n", "SSH-2.0-Kovra.SSHKit.7\r\n"},
      {"ab-cd ef", "SSH-2.0-s\n", "SSH-2.0-ab\n"},
      {longName, "SSH-2.0-s\r\n", "SSH-2.0-" + std::string(244, 'x') + "\r\n"},
      {std::string(245, 'y'), "SSH-2.0-s\r\n", "SSH-2.0-" + std::string(245, 'y') + "\r\n"},  // 253: kept whole
      {"Kovra", "SSH-1.5-s\r\n", "SSH-1.5-Kovra\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.SoftwareName.substr(0, 20));
    TProbe c;
    c.SetSoftwareName(tc.SoftwareName);
    if (tc.ServerLine.starts_with("SSH-1.5")) c.SetVersions({kvSSH1, kvSSH2});
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    EXPECT_TRUE(s.Out.empty());
    c.DataAvailable();  // nothing from the server yet: the client waits
    EXPECT_TRUE(s.Out.empty()) << "the client speaks only after the server";
    s.Send(tc.ServerLine);
    s.Pump(c);
    EXPECT_EQ(StringOf(s.Out), tc.Sent);
  }
}

// ---- The receive pump ----

TEST(SSHReceivePump, LineAndKexInitInOneRead) {
  TProbe c;
  TScriptedServer s;
  s.Attach(c);
  c.Open();
  // Small enough to come within the first read of 255 bytes.
  s.Send(Concat({Bytes("SSH-2.0-OpenSSH_9.2p1\r\n"),
                 Packet(KexInitPayload({"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr",
                                        "hmac-sha1", "hmac-sha1", "none", "none"}))}));
  ASSERT_LT(s.In.size(), 255u);
  c.DataAvailable();
  EXPECT_EQ(s.Pos, s.In.size()) << "one read took it all";
  EXPECT_EQ(c.Calls, std::vector<std::string>{"StartKeyExchange"}) << "processed in the same call";
  EXPECT_EQ(s.ClientMessageNumbers(), std::vector<uint8_t>{SSH_MSG_KEXINIT});
  EXPECT_TRUE(s.Errors.empty());
}

TEST(SSHReceivePump, TextBeforeTheLineAndTerminators) {
  struct Case {
    const char* Server;
    const char* Software;
    const char* Terminator;
  };
  const Case cases[] = {
      {"Welcome\r\nSSH-2.0-srv\r\n", "srv", "\r\n"},
      // Only a line that starts with "SSH-" is the identification.
      {"Welcome to SSH-gw\r\nSSH-2.0-srv\r\n", "srv", "\r\n"},
      {"junk SSH-2.0-old\nSSH-2.0-srv\n", "srv", "\n"},
      {"a\nb\r\n\nSSH-2.0-srv\r\n", "srv", "\r\n"},
      {"SSH-2.0-srv\rtail\n", "srv", "\n"},
  };
  for (size_t readSize : {size_t(1), size_t(3), size_t(1) << 20}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.Server);
      TProbe c;
      TScriptedServer s;
      s.ReadSize = readSize;
      s.Attach(c);
      c.Open();
      s.Send(tc.Server);
      s.Pump(c);
      EXPECT_TRUE(s.Errors.empty());
      EXPECT_EQ(c.ServerSoftwareName(), tc.Software);
      EXPECT_EQ(StringOf(s.Out), std::string("SSH-2.0-Kovra") + tc.Terminator);
    }
  }
}

TEST(SSHReceivePump, IdentificationThatNeverEndsIsError1) {
  // 255 bytes without a line end, and a flood of short text lines.
  const std::vector<ByteArray> floods = {ByteArray(255, 'a'), ByteArray(300, 'a'),
                                         Concat({Bytes(std::string(254, 'a')), Bytes("\n")})};
  for (const auto& flood : floods) {
    TProbe c;
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    s.Send(flood);
    int calls = s.Pump(c);
    if (flood.back() == '\n') {
      // A complete text line of 255 bytes is dropped; the client waits.
      EXPECT_TRUE(s.Errors.empty());
      EXPECT_EQ(s.Closed, 0);
      continue;
    }
    EXPECT_LT(calls, 300);
    EXPECT_EQ(s.Errors, std::vector<int>{SSH_ERROR_INVALID_IDENTIFICATION_STRING});
    EXPECT_EQ(s.Closed, 1);
    EXPECT_TRUE(s.Out.empty());
    int receives = s.Receives;
    c.DataAvailable();
    EXPECT_EQ(s.Receives, receives) << "a closed client reads nothing";
  }
  TProbe c;
  TScriptedServer s;
  s.Attach(c);
  c.Open();
  for (int i = 0; i < 1100; ++i) s.Send("x\r\n");
  s.Pump(c);
  EXPECT_EQ(s.Errors, std::vector<int>{SSH_ERROR_INVALID_IDENTIFICATION_STRING});
}

TEST(SSHReceivePump, BadLengthsCloseOnceAndStop) {
  struct Case {
    const char* Name;
    ByteArray First;
    int Error;
  };
  const Case cases[] = {
      {"packet length 0", {0, 0, 0, 0, 4, 2, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"packet length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 4, 2, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"packet length 0x80000000", {0x80, 0, 0, 0, 4, 2, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"just above the limit", {0, 0x04, 0x04, 0x04, 4, 2, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"shorter than the first block", {0, 0, 0, 2, 0, 2, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"padding longer than the packet", {0, 0, 0, 4, 9, 2, 0, 0}, SSH_ERROR_INVALID_PACKET},
      {"empty payload", {0, 0, 0, 4, 3, 0, 0, 0}, SSH_ERROR_INVALID_PACKET},
      // RFC 4253, 6, also before the first NEWKEYS: whole blocks of 8 and at
      // least four bytes of padding.
      {"13 bytes, no whole number of blocks", {0, 0, 0, 9, 4, 200, 0, 0, 0, 0, 0, 0, 0}, SSH_ERROR_INVALID_PACKET_SIZE},
      {"three bytes of padding", {0, 0, 0, 12, 3, 200, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0}, SSH_ERROR_INVALID_PACKET},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TProbe c;
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    size_t bufferSize = c.L.ReceiveBuffer.size();
    // The bad packet and a valid one behind it, in the same read as the line.
    s.Send(Concat({Bytes("SSH-2.0-srv\r\n"), tc.First, Packet({200})}));
    s.Pump(c);
    EXPECT_EQ(s.Errors, std::vector<int>{tc.Error});
    EXPECT_EQ(s.Closed, 1);
    auto sent = s.ClientMessageNumbers();
    EXPECT_EQ(sent, std::vector<uint8_t>{SSH_MSG_DISCONNECT}) << "one DISCONNECT; the packet behind is not read";
    EXPECT_EQ(c.L.ReceiveBuffer.size(), bufferSize) << "nothing allocated from an unchecked length";
  }
  // The largest packet the buffer takes is accepted.
  TSession t;
  ByteArray big(SSH_RECEIVE_BUFFER_SIZE - 4 - 8 - 1, 0);
  big[0] = SSH_MSG_IGNORE;
  t.S.Send(Packet(big));
  t.S.SendPacket({200});
  t.S.Pump(t.C);
  EXPECT_TRUE(t.S.Errors.empty());
  EXPECT_EQ(t.S.ClientMessageNumbers(), std::vector<uint8_t>{SSH_MSG_UNIMPLEMENTED});
}

TEST(SSHReceivePump, CloseAndDisconnect) {
  {
    TSession t;
    t.C.Close(true);
    EXPECT_TRUE(t.S.ClientPayloads().empty()) << "silent: no DISCONNECT";
    EXPECT_EQ(t.S.Closed, 1);
    t.C.Close(false);
    EXPECT_EQ(t.S.Closed, 1) << "a second close does nothing";
  }
  {
    TSession t;
    int inner = 0;
    t.C.OnCloseConnection = [&](TKvSSHClass* Sender) {
      ++inner;
      static_cast<TKvSSHClient*>(Sender)->Close(false);  // re-entered: nothing
    };
    t.C.Close(false);
    auto p = t.S.ClientPayloads();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ReadDisconnect(p[0]), std::make_pair(uint32_t(SSH_DISCONNECT_BY_APPLICATION), std::string("Connection closed")));
    EXPECT_EQ(inner, 1);
    EXPECT_FALSE(t.C.Active());
  }
  {
    // A server DISCONNECT: the reason becomes the error code, its text is
    // kept, nothing is sent back.
    TSession t;
    TKvSSHWriter w(SSH_MSG_DISCONNECT);
    w.UInt32(SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE).String("bye").String("");
    t.S.SendPacket(w.Take());
    t.S.SendPacket({200});
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{114});
    EXPECT_EQ(t.C.ServerDisconnectText(), "bye");
    EXPECT_EQ(t.S.Closed, 1);
    EXPECT_TRUE(t.S.ClientPayloads().empty());
  }
}

TEST(SSHReceivePump, OpenStartsAFreshConnection) {
  // What the last connection left half read: a line, a packet.
  const ByteArray packet = Packet({200});
  const ByteArray halves[] = {Bytes("SSH-2.0-ha"),
                              Concat({Bytes("SSH-2.0-srv\r\n"), ByteArray(packet.begin(), packet.begin() + 7)})};
  for (const ByteArray& half : halves) {
    TProbe c;
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    s.Send(half);
    s.Pump(c);
    c.Close(true);
    s = TScriptedServer();
    s.Attach(c);
    c.Open();
    s.Send("SSH-2.0-again\r\n");
    s.SendPacket({200});
    s.Pump(c);
    EXPECT_TRUE(s.Errors.empty()) << "bytes of the last connection are not taken into the next";
    EXPECT_EQ(c.ServerSoftwareName(), "again");
    EXPECT_EQ(s.ClientLine(), "SSH-2.0-Kovra");
    EXPECT_EQ(s.ClientMessageNumbers(), std::vector<uint8_t>{SSH_MSG_UNIMPLEMENTED});
  }
}

// ---- The stream cut anywhere ----

// Ways to cut a stream of Size bytes into the pieces that arrive: named
// patterns, and two pieces cut at every position.
struct TCut {
  std::string Name;
  std::vector<size_t> Pieces;
};

std::vector<TCut> Cuts(size_t Size) {
  auto fixed = [&](size_t N) {
    std::vector<size_t> p(Size / N, N);
    if (Size % N) p.push_back(Size % N);
    return p;
  };
  std::vector<TCut> cuts = {{"whole", {Size}}};
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 64, 255, 4095})
    if (n < Size) cuts.push_back({"pieces of " + std::to_string(n), fixed(n)});
  std::vector<size_t> growing;
  for (size_t n = 1, left = Size; left > 0; left -= growing.back(), ++n) growing.push_back(std::min(n, left));
  cuts.push_back({"growing pieces", growing});
  for (size_t at = 1; at < Size; ++at) cuts.push_back({"cut at " + std::to_string(at), {at, Size - at}});
  return cuts;
}

// What a client made of a stream: every event and every byte it sent.
struct TOutcome {
  std::vector<std::string> Calls;
  std::vector<int> Errors;
  std::vector<std::string> Debug;
  ByteArray Out;
  std::string Software;
  uint32_t Sequence = 0;
  bool operator==(const TOutcome&) const = default;
};

// The stream fed to a fresh client in the pieces of Cut; Prepare runs
// after Open. The client's random bytes (its KEXINIT cookie) are made the
// same for every run by a fixed KEXINIT payload.
TOutcome FeedInPieces(const ByteArray& Wire, const std::vector<size_t>& Pieces,
                      const std::function<void(TProbe&)>& Prepare = nullptr) {
  TProbe c;
  TScriptedServer s;
  s.Attach(c);
  TOutcome o;
  c.OnDebugData = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) { o.Debug.emplace_back(Buffer, Buffer + Size); };
  c.Open();
  if (Prepare) Prepare(c);
  size_t at = 0;
  for (size_t n : Pieces) {
    c.Feed(Wire.data() + at, n);
    at += n;
  }
  o.Calls = c.Calls;
  o.Errors = s.Errors;
  o.Out = s.Out;
  o.Software = c.ServerSoftwareName();
  o.Sequence = c.L.Packets.Receive().Sequence;
  return o;
}

// Text before the line, the line, packets of one block, of several and
// one that fills a block exactly: whatever the cut, the same session.
TEST(SSHReceivePump, EveryCutOfTheStreamGivesTheSameSession) {
  ByteArray ignore(600, 0x33);
  ignore[0] = SSH_MSG_IGNORE;
  const ByteArray wire = Concat({Bytes("Welcome\r\nSSH-2.0-OpenSSH_9.2p1\r\n"),
                                 Packet(TKvSSHWriter(SSH_MSG_DEBUG).Boolean(true).String("one").String("").Take()),
                                 Packet({200}), Packet(ignore), Packet({SSH_MSG_IGNORE, 0, 0, 0, 2, 'a'}),
                                 Packet(TKvSSHWriter(SSH_MSG_DEBUG).Boolean(true).String("two").String("").Take()),
                                 Packet({201})});
  const TOutcome whole = FeedInPieces(wire, {wire.size()});
  ASSERT_TRUE(whole.Errors.empty()) << whole.Errors[0];
  EXPECT_EQ(whole.Software, "OpenSSH_9.2p1");
  EXPECT_EQ(whole.Debug, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(whole.Sequence, 6u);
  TScriptedServer sent;
  sent.Out = whole.Out;
  EXPECT_EQ(sent.ClientMessageNumbers(), (std::vector<uint8_t>{SSH_MSG_UNIMPLEMENTED, SSH_MSG_UNIMPLEMENTED}));
  for (const TCut& cut : Cuts(wire.size())) {
    SCOPED_TRACE(cut.Name);
    ASSERT_EQ(FeedInPieces(wire, cut.Pieces), whole);
  }
}

// Under keys, with a MAC and with an AEAD tag, and a server KEXINIT in the
// clear: the cut falls inside length fields, first blocks and MACs.
TEST(SSHReceivePump, EveryCutOfProtectedPacketsGivesTheSameSession) {
  for (bool aead : {false, true}) {
    SCOPED_TRACE(aead ? "AEAD" : "CTR + HMAC");
    const TKeys keys{aead ? SSH_EA_AES256_GCM_OPENSSH : SSH_EA_AES128_CTR, aead ? SSH_MA_AES256_GCM : SSH_MA_HMAC_SHA2_256,
                     16};
    const size_t mac = aead ? 16 : 32;
    ByteArray wire = Bytes("SSH-2.0-OpenSSH_9.2p1\r\n");
    uint32_t sequence = 0;
    for (size_t n : {size_t(1), size_t(11), size_t(12), size_t(27), size_t(300)}) {
      ByteArray payload(n, 7);
      payload[0] = 200;
      wire = Concat({wire, ProtectedPacket(payload, 16, aead, mac, 3, sequence++)});
    }
    auto prepare = [&](TProbe& C) { C.ReceiveKeys(keys, 3); };
    const TOutcome whole = FeedInPieces(wire, {wire.size()}, prepare);
    ASSERT_TRUE(whole.Errors.empty()) << whole.Errors[0];
    EXPECT_EQ(whole.Sequence, 5u);
    EXPECT_EQ(PayloadsOf(ByteArray(whole.Out.begin() + 15, whole.Out.end())).size(), 5u) << "five UNIMPLEMENTED";
    for (const TCut& cut : Cuts(wire.size())) {
      SCOPED_TRACE(cut.Name);
      ASSERT_EQ(FeedInPieces(wire, cut.Pieces, prepare), whole);
    }
  }
}

// The SSH-1 branch's framing: the length field, padding and CRC cut
// anywhere.
TEST(SSHReceivePump, EveryCutOfSSH1PacketsGivesTheSameSession) {
  TKvSSH1PacketLayer server;
  ByteArray wire = Bytes("SSH-1.5-srv\n");
  for (const std::string& text : {std::string(), std::string("a"), std::string("seven b"), std::string(300, 'c')}) {
    TKvSSHWriter w(SSH1_MSG_DEBUG);
    w.String(text);
    wire = Concat({wire, server.BuildPacket(w.Data()), server.BuildPacket({SSH1_MSG_IGNORE, 0, 0, 0, 0})});
  }
  auto ssh1 = [](TProbe& C) { C.SetVersions({kvSSH1}); };
  const TOutcome whole = FeedInPieces(wire, {wire.size()}, ssh1);
  ASSERT_TRUE(whole.Errors.empty()) << whole.Errors[0];
  EXPECT_EQ(whole.Debug, (std::vector<std::string>{"", "a", "seven b", std::string(300, 'c')}));
  for (const TCut& cut : Cuts(wire.size())) {
    SCOPED_TRACE(cut.Name);
    ASSERT_EQ(FeedInPieces(wire, cut.Pieces, ssh1), whole);
  }
}

// A flood in one piece is taken packet by packet: nothing grows with it.
TEST(SSHReceivePump, AFloodInOnePieceNeedsNoMoreMemory) {
  TSession t;
  const size_t bufferSize = t.C.L.ReceiveBuffer.size();
  ByteArray flood;
  ByteArray ignore(32000, 0);
  ignore[0] = SSH_MSG_IGNORE;
  const ByteArray one = Packet(ignore);
  for (int i = 0; i < 320; ++i) flood.insert(flood.end(), one.begin(), one.end());
  t.C.Feed(flood.data(), flood.size());
  EXPECT_TRUE(t.S.Errors.empty());
  EXPECT_EQ(t.C.L.Packets.Receive().Sequence, 320u);
  EXPECT_EQ(t.C.L.ReceiveBuffer.size(), bufferSize);
}

// A handler that feeds the client (or asks it to read) while its packet is
// handled: the packet it reads stays as it came, and what it fed is taken
// behind it, in order.
TEST(SSHReceivePump, BytesFedFromAHandlerComeBehindItsPacket) {
  TSession t;
  auto debug = [](const char* Text) {
    return Packet(TKvSSHWriter(SSH_MSG_DEBUG).Boolean(true).String(Text).String("").Take());
  };
  const ByteArray second = Concat({debug("second"), debug("third")});
  std::vector<std::string> seen;
  const int receives = t.S.Receives;
  t.C.OnDebugData = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    const std::string text(Buffer, Buffer + Size);
    if (text == "first") {
      t.C.Feed(second.data(), second.size());
      t.C.DataAvailable();
      // The handler's packet is still the one it was given.
      seen.push_back(std::string(Buffer, Buffer + Size));
      return;
    }
    seen.push_back(text);
  };
  const ByteArray first = debug("first");
  t.C.Feed(first.data(), first.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(t.S.Receives, receives) << "a read from inside a handler leaves the bytes with the transport";
  EXPECT_TRUE(t.S.Errors.empty());
  EXPECT_EQ(t.C.L.Packets.Receive().Sequence, 3u);
}

// ---- Framing ----

TEST(SSHFraming, PaddingBeforeKeys) {
  TSession t;
  size_t mark = t.Mark();
  t.C.L.Packets.SendMessage(ByteArray{SSH_MSG_IGNORE});
  ByteArray sent = t.SentSince(mark);
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(BE32(sent.data()), 12u);
  EXPECT_EQ(sent[4], 10);
  EXPECT_EQ(ByteArray(sent.begin() + 6, sent.end()), ByteArray(10, 0));
  for (size_t n = 1; n < 40; ++n) {
    size_t m = t.Mark();
    t.C.L.Packets.SendMessage(ByteArray(n, SSH_MSG_IGNORE));
    ByteArray s = t.SentSince(m);
    EXPECT_EQ(s.size() % 8, 0u);
    EXPECT_GE(s[4], 4);
    EXPECT_LE(s[4], 11);
  }
}

TEST(SSHFraming, PaddingWithKeys) {
  for (bool aead : {false, true}) {
    TSession t;
    t.C.SendKeys({aead ? SSH_EA_AES128_GCM : SSH_EA_AES128_CTR, aead ? SSH_MA_AES128_GCM : SSH_MA_HMAC_SHA1, 16});
    size_t mac = aead ? 16 : 20;
    for (size_t n = 1; n < 40; ++n) {
      SCOPED_TRACE(n);
      size_t m = t.Mark();
      t.C.L.Packets.SendMessage(ByteArray(n, SSH_MSG_IGNORE));
      ByteArray s = t.SentSince(m);
      ASSERT_GT(s.size(), mac);
      ByteArray clear(s.begin(), s.end() - ptrdiff_t(mac));
      for (auto& x : clear) x ^= 0x5A;
      size_t padding = clear[4];
      EXPECT_GE(padding, 4u);
      EXPECT_LE(padding, 19u);
      EXPECT_EQ(BE32(clear.data()), n + padding + 1);
      if (aead)
        EXPECT_EQ((padding + n + 1) % 16, 0u) << "the length field is outside the blocks";
      else
        EXPECT_EQ(clear.size() % 16, 0u);
    }
  }
}

TEST(SSHFraming, SequenceNumbersAndUnknownMessages) {
  TSession t;
  // IGNORE and UNIMPLEMENTED are taken silently but counted.
  t.S.SendPacket({SSH_MSG_IGNORE, 0, 0, 0, 0});
  t.S.SendPacket({SSH_MSG_UNIMPLEMENTED, 0, 0, 0, 0});
  t.S.SendPacket({200});
  t.S.SendPacket({SSH_MSG_SERVICE_REQUEST, 0, 0, 0, 0});
  t.S.SendPacket({SSH_MSG_EXT_INFO, 0, 0, 0, 0});
  t.S.Pump(t.C);
  EXPECT_TRUE(t.S.Errors.empty());
  auto p = t.S.ClientPayloads();
  ASSERT_EQ(p.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i][0], SSH_MSG_UNIMPLEMENTED);
    EXPECT_EQ(BE32(p[i].data() + 1), uint32_t(i + 2)) << "the sequence number of the rejected packet";
  }
  EXPECT_EQ(t.C.L.Packets.Receive().Sequence, 5u);
  EXPECT_EQ(t.S.Closed, 0) << "UNIMPLEMENTED, not a disconnect";
}

TEST(SSHFraming, ProtectedPacketsBothWays) {
  for (bool aead : {false, true}) {
    SCOPED_TRACE(aead ? "AEAD" : "CTR + HMAC");
    TSession t;
    // The first block is the next piece under these keys.
    t.C.ReceiveKeys({aead ? SSH_EA_AES256_GCM_OPENSSH : SSH_EA_AES128_CTR, aead ? SSH_MA_AES256_GCM : SSH_MA_HMAC_SHA2_256,
                     16},
                    3);
    size_t mac = aead ? 16 : 32;
    // Packets of many sizes, one cut at every byte by the reads.
    for (size_t n : {size_t(1), size_t(11), size_t(12), size_t(27), size_t(300), size_t(5000)}) {
      ByteArray payload(n, 7);
      payload[0] = 200;
      t.S.Send(ProtectedPacket(payload, 16, aead, mac, 3, t.C.L.Packets.Receive().Sequence + 0));
      t.S.ReadSize = n == 27 ? 1 : 1 << 20;
      size_t m = t.Mark();
      t.S.Pump(t.C);
      ASSERT_TRUE(t.S.Errors.empty()) << n << " error " << t.S.Errors[0];
      auto reply = PayloadsOf(t.SentSince(m));
      ASSERT_EQ(reply.size(), 1u) << n;
      EXPECT_EQ(reply[0][0], SSH_MSG_UNIMPLEMENTED);
    }
    // A wrong MAC or tag.
    t.S.Send(ProtectedPacket({200}, 16, aead, mac, 9, t.C.L.Packets.Receive().Sequence));
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_MAC_ERROR});
  }
  // With a block cipher, a length that is no whole number of blocks.
  TSession t;
  t.C.ReceiveKeys({SSH_EA_AES128_CBC, SSH_MA_HMAC_SHA1, 16});
  ByteArray bad = ProtectedPacket({200}, 16, false, 20, 0, 0);
  bad[3] ^= 24;  // packet length 12 -> 20: 24 bytes, not a whole number of blocks
  t.S.Send(bad);
  t.S.Pump(t.C);
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET_SIZE});
}

TEST(SSHFraming, CompressionNeverWritesPastTheSendBuffer) {
  TSession t;
  t.C.SendKeys({SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, 16, SSH_CA_ZLIB, true});
  // Incompressible data that grew: more than the buffer can frame.
  t.C.CompressResult.assign(SSH_SEND_BUFFER_SIZE - 80, 0xAB);
  size_t m = t.Mark();
  t.C.L.Packets.SendMessage(ByteArray(SSH_SEND_BUFFER_SIZE - 100, SSH_MSG_IGNORE));
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_COMPRESSION_ERROR});
  // Only the DISCONNECT went out.
  EXPECT_LT(t.SentSince(m).size(), 200u);
  // And a payload too large for the buffer is refused before any copy.
  TSession u;
  u.C.L.Packets.SendMessage(ByteArray(SSH_SEND_BUFFER_SIZE, SSH_MSG_IGNORE));
  EXPECT_EQ(u.S.Errors, std::vector<int>{SSH_ERROR_INTERNAL_ERROR});
}


// ---- Dispatch by message number and state ----

enum TState { BeforeKex, KexDone, Outstanding, Authenticated, ServiceAccepted, KexRunning };

struct TDispatchCase {
  const char* Name;
  TState State;
  int Detail;  // the outstanding method, or the negotiated kex
  ByteArray Payload;
  std::vector<std::string> Calls;
  int Error;                  // 0: none
  std::vector<uint8_t> Sent;  // message numbers the client sent in answer
};

void Prepare(TProbe& C, TState State, int Detail) {
  TKvSSHTransportState& S = C.L.State;
  if (State != BeforeKex && State != KexRunning) S.EncryptionActive = true;
  if (State == Outstanding) {
    S.UserAuthRequestOutstanding = true;
    S.CurrentAuthType = Detail;
  }
  if (State == Authenticated) S.Authenticated = true;
  if (State == ServiceAccepted) S.ServiceAccepted = true;
  if (State == KexRunning) {
    C.L.KexState.ServerKexInitReceived = true;
    C.L.KexState.OwnKexInitSent = true;
    S.Negotiated.Kex = Detail;
  }
}

TEST(SSHDispatch, StateRules) {
  const uint8_t D = SSH_MSG_DISCONNECT, U = SSH_MSG_UNIMPLEMENTED;
  const std::vector<std::string> none;
  const TDispatchCase cases[] = {
      // User authentication answers belong to a request of ours, after the first exchange.
      {"success before the key exchange", BeforeKex, 0, {52}, none, 102, {D}},
      {"success with no request", KexDone, 0, {52}, none, 102, {D}},
      {"success to a request", Outstanding, 4, {52}, {"UserAuthSuccess"}, 0, {}},
      {"failure before the key exchange", BeforeKex, 0, {51}, none, 102, {D}},
      {"failure to a request", Outstanding, 16, {51}, {"UserAuthFailure"}, 0, {}},
      {"failure after authentication is ignored", Authenticated, 0, {51}, none, 0, {}},
      {"success after authentication is ignored", Authenticated, 0, {52}, none, 0, {}},
      {"banner before the service", KexDone, 0, {53}, none, 102, {D}},
      {"banner once the service started", ServiceAccepted, 0, {53}, {"UserAuthBanner"}, 0, {}},
      {"banner during a request", Outstanding, 4, {53}, {"UserAuthBanner"}, 0, {}},
      {"info request with no request", KexDone, 0, {60}, none, 102, {D}},
      {"60 for keyboard-interactive", Outstanding, 16, {60}, {"InfoRequest"}, 0, {}},
      {"60 for password", Outstanding, 4, {60}, {"PasswordChange"}, 0, {}},
      {"60 for publickey", Outstanding, 2, {60}, {"PKOK"}, 0, {}},
      {"60 for an agent key", Outstanding, 128, {60}, {"PKOK"}, 0, {}},
      {"60 for gssapi-with-mic", Outstanding, 32, {60}, {"GSSAPIResponse"}, 0, {}},
      {"60 for hostbased is ignored", Outstanding, 8, {60}, none, 0, {}},
      {"GSS-API token with no request", KexDone, 0, {61}, none, 102, {D}},
      {"other 50-79 are ignored", KexDone, 0, {70}, none, 0, {}},
      // NEWKEYS only after the exchange produced keys.
      {"NEWKEYS before any exchange", BeforeKex, 0, {21}, none, 102, {D}},
      {"NEWKEYS before the own NEWKEYS", KexRunning, SSH_KEX_DH_GROUP14_SHA1, {21}, none, 102, {D}},
      // Key-exchange messages by the exchange that runs.
      {"kex reply with no exchange", BeforeKex, 0, {31}, none, 102, {D}},
      {"kex reply after the exchange", KexDone, 0, {31}, none, 102, {D}},
      {"group14 reply", KexRunning, SSH_KEX_DH_GROUP14_SHA1, {31}, {"DHReply"}, 0, {}},
      {"group14 and 33", KexRunning, SSH_KEX_DH_GROUP14_SHA1, {33}, none, 102, {D}},
      {"gex group", KexRunning, SSH_KEX_DH_GEX_SHA256, {31}, {"GexGroup"}, 0, {}},
      {"gex reply", KexRunning, SSH_KEX_DH_GEX_SHA1, {33}, {"GexReply"}, 0, {}},
      {"ecdh and 33", KexRunning, SSH_KEX_ECDH_FIRST, {33}, none, 102, {D}},
      {"ecdh reply", KexRunning, SSH_KEX_ECDH_FIRST, {31}, {"ECDHReply"}, 0, {}},
      {"curve25519 reply", KexRunning, SSH_KEX_CURVE25519_LIBSSH, {31}, {"Curve25519Reply"}, 0, {}},
      {"rsa public key", KexRunning, SSH_KEX_RSA2048_SHA256, {30}, {"RSAPubKey"}, 0, {}},
      {"rsa done", KexRunning, SSH_KEX_RSA1024_SHA1, {32}, {"RSADone"}, 0, {}},
      {"rsa and 31", KexRunning, SSH_KEX_RSA1024_SHA1, {31}, none, 102, {D}},
      // The RSA exchange's transient key, whichever exchange runs: its host
      // key is checked before it is refused.
      {"dh and 30", KexRunning, SSH_KEX_DH_GROUP1_SHA1, {30}, {"ForeignRSAPubKey"}, 0, {}},
      {"curve25519 and 30", KexRunning, SSH_KEX_CURVE25519_LIBSSH, {30}, {"ForeignRSAPubKey"}, 0, {}},
      {"gss and 30", KexRunning, SSH_KEX_GSS_GROUP14_SHA1, {30}, {"ForeignRSAPubKey"}, 0, {}},
      {"30 after the exchange", KexDone, 0, {30}, none, 102, {D}},
      {"gss continue", KexRunning, SSH_KEX_GSS_GROUP1_SHA1, {31}, {"GSSContinue"}, 0, {}},
      {"gss complete", KexRunning, SSH_KEX_GSS_GROUP14_SHA1, {32}, {"GSSComplete"}, 0, {}},
      {"gss host key", KexRunning, SSH_KEX_GSS_GEX_SHA1, {33}, {"GSSHostKey"}, 0, {}},
      // The server's GSS-API error is recorded whenever it comes.
      {"gss error", KexRunning, SSH_KEX_GSS_GEX_SHA1, {34}, {"GSSError"}, 0, {}},
      {"gss error in a group exchange", KexRunning, SSH_KEX_DH_GEX_SHA1, {34}, {"GSSError"}, 0, {}},
      {"gss error before any exchange", BeforeKex, 0, {34}, {"GSSError"}, 0, {}},
      {"gss error after the exchange", KexDone, 0, {34}, {"GSSError"}, 0, {}},
      {"gss error once authenticated", Authenticated, 0, {34}, {"GSSError"}, 0, {}},
      {"gss group", KexRunning, SSH_KEX_GSS_GEX_SHA1, {41}, {"GSSGroup"}, 0, {}},
      {"gss group for a fixed group", KexRunning, SSH_KEX_GSS_GROUP1_SHA1, {41}, none, 102, {D}},
      {"unknown kex number", KexRunning, SSH_KEX_DH_GROUP14_SHA1, {35}, none, 0, {U}},
      // Service accept: only ours counts.
      {"service accept nobody asked for", KexDone, 0, {6}, none, 0, {}},
      // Unknown numbers are unimplemented, not fatal.
      {"5 from a server", KexDone, 0, {5}, none, 0, {U}},
      {"128", Authenticated, 0, {128}, none, 0, {U}},
      {"255", BeforeKex, 0, {255}, none, 0, {U}},
      {"connection numbers we do not use", Authenticated, 0, {85}, none, 0, {}},
      // Before the first NEWKEYS only transport messages: nothing is answered
      // or queued for a request or a channel there.
      {"global request before the first NEWKEYS", BeforeKex, 0,
       TKvSSHWriter(SSH_MSG_GLOBAL_REQUEST).String("keepalive@openssh.com").Boolean(true).Take(), none, 102, {D}},
      {"channel open before the first NEWKEYS", KexRunning, SSH_KEX_DH_GROUP14_SHA1,
       TKvSSHWriter(SSH_MSG_CHANNEL_OPEN).String("session").UInt32(0).UInt32(65536).UInt32(32768).Take(), none, 102,
       {D}},
      {"channel data before the first NEWKEYS", BeforeKex, 0, {94}, none, 102, {D}},
      {"channel data", Authenticated, 0, {94}, {"ChannelData"}, 0, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TSession t;
    Prepare(t.C, tc.State, tc.Detail);
    size_t mark = t.Mark();
    t.S.SendPacket(tc.Payload);
    t.S.Pump(t.C);
    EXPECT_EQ(t.C.Calls, tc.Calls);
    EXPECT_EQ(t.S.Errors, tc.Error ? std::vector<int>{tc.Error} : std::vector<int>{});
    std::vector<uint8_t> sent;
    for (const auto& p : PayloadsOf(t.SentSince(mark))) sent.push_back(p[0]);
    EXPECT_EQ(sent, tc.Sent);
    EXPECT_EQ(t.S.Closed, tc.Error ? 1 : 0);
    EXPECT_FALSE(t.C.Authenticated() && tc.State != Authenticated) << "never authenticated by a dispatch";
  }
}

// Every exchange of the table is carried out by a family, and every server
// message its family declares reaches that family as the declared step.
TEST(SSHDispatch, EveryExchangeOfTheTableHasAFamilyThatTakesItsMessages) {
  for (int kex = 0; kex < SSH_KEX_COUNT; ++kex) {
    SCOPED_TRACE(SSHKexes[kex].Name);
    const TKvSSHKexFamily* family = SSHKexFamily(SSHKexes[kex].Kind);
    ASSERT_NE(family, nullptr);
    EXPECT_NE(SSHCreateKexAlgorithm(kex), nullptr);
    EXPECT_FALSE(family->Messages.empty());
    for (const TKvSSHKexMessage& m : family->Messages) {
      SCOPED_TRACE(int(m.Number));
      EXPECT_TRUE(SSHIsKexMessage(m.Number));
      TSession t;
      Prepare(t.C, KexRunning, kex);
      t.S.SendPacket({m.Number});
      t.S.Pump(t.C);
      EXPECT_EQ(t.C.KexSteps, std::vector<TKvSSHKexStep>{m.Step});
      EXPECT_TRUE(t.S.Errors.empty());
    }
  }
}

TEST(SSHDispatch, RequestsOfOursOpenTheAnswers) {
  TSession t;
  t.C.L.State.EncryptionActive = true;
  // SERVICE_ACCEPT after our SERVICE_REQUEST.
  t.C.L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_SERVICE_REQUEST).String("ssh-userauth"));
  EXPECT_TRUE(t.C.L.State.ServiceRequestOutstanding);
  t.S.SendPacket(TKvSSHWriter(SSH_MSG_SERVICE_ACCEPT).String("ssh-userauth").Take());
  t.S.Pump(t.C);
  EXPECT_EQ(t.C.Calls, std::vector<std::string>{"ServiceAccept"});
  // One USERAUTH_REQUEST, one answer.
  t.C.L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_USERAUTH_REQUEST).String("u").String("ssh-connection").String("none"));
  t.S.SendPacket(TKvSSHWriter(SSH_MSG_USERAUTH_FAILURE).String("password").Boolean(false).Take());
  t.S.SendPacket(TKvSSHWriter(SSH_MSG_USERAUTH_FAILURE).String("password").Boolean(false).Take());
  t.S.Pump(t.C);
  EXPECT_EQ(t.C.Calls, (std::vector<std::string>{"ServiceAccept", "UserAuthFailure"}));
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR}) << "the second answer had no request";
}

TEST(SSHDispatch, SecondKexInitDuringAnExchange) {
  TSession t;
  ByteArray kexinit = KexInitPayload({"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr",
                                      "hmac-sha1", "hmac-sha1", "none", "none"});
  t.S.SendPacket(kexinit);
  t.S.SendPacket(kexinit);
  t.S.Pump(t.C);
  EXPECT_EQ(t.C.Calls, std::vector<std::string>{"StartKeyExchange"});
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
  EXPECT_EQ(t.S.ClientMessageNumbers(), (std::vector<uint8_t>{SSH_MSG_KEXINIT, SSH_MSG_DISCONNECT}));
}

TEST(SSHDispatch, MalformedMessagesAreInvalidPackets) {
  struct Case {
    const char* Name;
    ByteArray Payload;
  };
  const Case cases[] = {
      {"KEXINIT shorter than its cookie", {20, 1, 2, 3}},
      {"KEXINIT with a name-list past the end", Concat({ByteArray(17, 20), {0, 0, 1, 0, 'a'}})},
      {"DISCONNECT without its text", {1, 0, 0, 0, 2}},
      {"DEBUG whose text runs past the payload", {4, 1, 0, 0, 0, 50, 'x'}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TSession t;
    t.S.SendPacket(tc.Payload);
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET});
    EXPECT_EQ(t.S.ClientMessageNumbers(), std::vector<uint8_t>{SSH_MSG_DISCONNECT});
  }
  // A DEBUG message reaches OnDebugData as raw bytes.
  TSession t;
  ByteArray got;
  t.C.OnDebugData = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) { got.assign(Buffer, Buffer + Size); };
  t.S.SendPacket(TKvSSHWriter(SSH_MSG_DEBUG).Boolean(true).String("hello").String("").Take());
  t.S.Pump(t.C);
  EXPECT_EQ(StringOf(got), "hello");
  EXPECT_TRUE(t.S.Errors.empty());
}

// ---- Re-key ----

struct TSentPacket {
  uint8_t Message;
  int Generation;
  bool operator==(const TSentPacket&) const = default;
};

// The client's packets under the probe's protection (MAC length fixed).
std::vector<TSentPacket> ProtectedPackets(const ByteArray& Bytes, size_t MacLength) {
  std::vector<TSentPacket> r;
  size_t pos = 0;
  while (pos + 5 <= Bytes.size()) {
    uint8_t head[5];
    for (int i = 0; i < 5; ++i) head[i] = Bytes[pos + size_t(i)] ^ 0x5A;
    uint32_t length = BE32(head);
    if (pos + 4 + length + MacLength > Bytes.size()) break;
    r.push_back({uint8_t(Bytes[pos + 5] ^ 0x5A), Bytes[pos + 4 + length]});
    pos += 4 + length + MacLength;
  }
  return r;
}

TEST(SSHRekey, OnlyExchangeMessagesUntilTheOwnNewKeys) {
  TSession t;
  const TKeys keys = CtrSha1Keys();
  t.C.SendKeys(keys);
  t.C.ReceiveKeys(keys);
  t.C.NextKeys(keys);
  t.C.L.State.EncryptionActive = true;
  // A first negotiation cut the orders down to what that server named.
  ASSERT_TRUE(t.C.L.Negotiation.NegotiateAlgorithms({"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr",
                                       "hmac-sha1", "hmac-sha1", "none", "none"}));
  ASSERT_EQ(t.C.CipherOrderC2S().size(), 1u);
  size_t before = t.Mark();
  t.C.RenegotiateCiphers();
  EXPECT_EQ(t.Mark(), before) << "not Active: nothing";
  t.C.DoOpenConnection();

  size_t mark = t.Mark();
  t.C.RenegotiateCiphers();
  t.C.RenegotiateCiphers();  // an exchange runs: no second KEXINIT
  // The re-key offers the current lists, not the ones the last negotiation cut.
  {
    TKvSSHReader r(t.C.L.ClientKexInit.data() + 17, t.C.L.ClientKexInit.size() - 17);
    r.Text();
    r.Text();
    std::string ciphers = r.Text();
    EXPECT_GT(std::count(ciphers.begin(), ciphers.end(), ','), 5) << ciphers;
  }
  t.C.L.Packets.SendMessage(ByteArray{SSH_MSG_CHANNEL_DATA, 0, 0, 0, 0, 0, 0, 0, 1, 'x'});  // waits
  t.C.SendGlobalKeepAlive();                                                          // goes
  t.C.L.Packets.SendMessage(TKvSSHWriter(SSH_MSG_SERVICE_REQUEST).String("ssh-userauth"));  // waits
  t.C.L.Packets.SendMessage(KexInitPayload({}));                                             // never twice
  // The server answers with its KEXINIT; the client does not send its own again.
  t.S.Send(ProtectedPacket(KexInitPayload({"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-ctr", "aes128-ctr",
                                           "hmac-sha1", "hmac-sha1", "none", "none"}),
                           16, false, 20, 0, t.C.L.Packets.Receive().Sequence));
  t.S.Pump(t.C);
  EXPECT_EQ(t.C.Calls, std::vector<std::string>{"StartKeyExchange"});
  // The exchange's own messages go out at once; NEWKEYS switches the
  // sending keys and releases the queue, in order, under the new keys.
  t.C.L.Packets.SendMessage(ByteArray{30, 0, 0, 0, 0});
  t.C.L.Packets.SendMessage(ByteArray{SSH_MSG_NEWKEYS});
  // The server's NEWKEYS switches the receiving keys.
  t.S.Send(ProtectedPacket({SSH_MSG_NEWKEYS}, 16, false, 20, 0, t.C.L.Packets.Receive().Sequence));
  t.S.Send(ProtectedPacket({200}, 16, false, 20, 1, t.C.L.Packets.Receive().Sequence + 1));
  t.S.Pump(t.C);
  EXPECT_TRUE(t.S.Errors.empty());
  EXPECT_EQ(t.C.Calls, (std::vector<std::string>{"StartKeyExchange", "SwitchSendKeys", "NewKeys"}));
  EXPECT_EQ(ProtectedPackets(t.SentSince(mark), 20),
            (std::vector<TSentPacket>{{SSH_MSG_KEXINIT, 0},
                                      {SSH_MSG_IGNORE, 0},
                                      {30, 0},
                                      {SSH_MSG_NEWKEYS, 0},
                                      {SSH_MSG_CHANNEL_DATA, 1},
                                      {SSH_MSG_SERVICE_REQUEST, 1},
                                      {SSH_MSG_UNIMPLEMENTED, 1}}));
  EXPECT_FALSE(t.C.KexInProgress());
  // The next re-key may start.
  size_t again = t.Mark();
  t.C.RenegotiateCiphers();
  EXPECT_EQ(ProtectedPackets(t.SentSince(again), 20), (std::vector<TSentPacket>{{SSH_MSG_KEXINIT, 1}}));
}

// A server that keeps asking during a re-key: every answer waits for the
// NEWKEYS, so the queue is bounded in entries as well as in bytes.
TEST(SSHRekey, QueueOfAnswersIsBoundedInEntries) {
  TSession t;
  t.C.SendKeys(CtrSha1Keys());
  t.C.ReceiveKeys(CtrSha1Keys());
  t.C.L.State.EncryptionActive = true;
  t.C.DoOpenConnection();
  t.C.RenegotiateCiphers();
  size_t mark = t.Mark();
  const ByteArray ask = TKvSSHWriter(SSH_MSG_GLOBAL_REQUEST).String("x@example.com").Boolean(true).Take();
  for (int i = 0; i < 20000; ++i)
    t.S.Send(ProtectedPacket(ask, 16, false, 20, 0, t.C.L.Packets.Receive().Sequence + uint32_t(i)));
  t.S.Pump(t.C);
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INTERNAL_ERROR});
  EXPECT_EQ(t.S.Closed, 1);
  EXPECT_LT(t.S.Pos, t.S.In.size()) << "the flood is not read to its end";
  EXPECT_EQ(ProtectedPackets(t.SentSince(mark), 20), (std::vector<TSentPacket>{{SSH_MSG_DISCONNECT, 0}}));
}

// With an AEAD cipher the length field stays out of the blocks, and the
// rest must still be whole blocks.
TEST(SSHFraming, AEADPacketOfNoWholeBlocks) {
  TSession t;
  t.C.ReceiveKeys({SSH_EA_AES128_GCM, SSH_MA_AES128_GCM, 16});
  // Length 8: padding length, one payload byte and six bytes of padding.
  ByteArray bad = {0, 0, 0, 8, 6, 200, 0, 0, 0, 0, 0, 0};
  for (auto& x : bad) x ^= 0x5A;
  ByteArray tag = TProbe::FakeMac(0, 0, 16);
  bad.insert(bad.end(), tag.begin(), tag.end());
  t.S.Send(bad);
  t.S.Pump(t.C);
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET_SIZE});
}

// ---- Strict key exchange ----

const std::vector<std::string> kStrictServer = {"diffie-hellman-group14-sha1,kex-strict-s-v00@openssh.com", "ssh-rsa",
                                                "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none"};

// The sequence number a packet of the probe's protection was sent under.
uint32_t SequenceOf(const ByteArray& Wire) {
  const uint8_t* mac = Wire.data() + Wire.size() - 20;
  return BE32(mac + 1);
}

TEST(SSHStrictKex, OfferedInTheFirstKexInitOnly) {
  TSession t;
  t.S.SendPacket(KexInitPayload(kStrictServer));
  t.S.Pump(t.C);
  auto lists = [](const ByteArray& KexInit) {
    TKvSSHReader r(KexInit.data() + 17, KexInit.size() - 17);
    return r.Text();
  };
  std::string first = lists(t.C.L.ClientKexInit);
  EXPECT_NE(first.find(",kex-strict-c-v00@openssh.com"), std::string::npos) << first;
  EXPECT_TRUE(t.C.StrictKex());
  EXPECT_EQ(t.C.NegotiatedKex(), SSH_KEX_DH_GROUP14_SHA1) << "the pseudo-names are never chosen";
  // A re-key's KEXINIT does not name it.
  TSession u;
  u.C.L.State.EncryptionActive = true;
  u.C.DoOpenConnection();
  u.C.RenegotiateCiphers();
  EXPECT_EQ(lists(u.C.L.ClientKexInit).find("kex-strict"), std::string::npos);
}

// What a man in the middle slips into the first exchange ends the session
// when both sides are strict; a server that is not strict keeps the old
// rules.
TEST(SSHStrictKex, AnythingElseDuringTheFirstExchangeEndsTheSession) {
  struct Case {
    const char* Name;
    bool Strict;
    std::vector<ByteArray> Before, After;  // around the server's KEXINIT
    int Error;
  };
  const ByteArray ignore = {SSH_MSG_IGNORE, 0, 0, 0, 0}, debug = TKvSSHWriter(SSH_MSG_DEBUG).Boolean(false).String("x").String("").Take();
  const Case cases[] = {
      {"IGNORE after the KEXINIT", true, {}, {ignore}, SSH_ERROR_PROTOCOL_ERROR},
      {"DEBUG after the KEXINIT", true, {}, {debug}, SSH_ERROR_PROTOCOL_ERROR},
      {"UNIMPLEMENTED after the KEXINIT", true, {}, {{SSH_MSG_UNIMPLEMENTED, 0, 0, 0, 0}}, SSH_ERROR_PROTOCOL_ERROR},
      {"unknown number after the KEXINIT", true, {}, {{200}}, SSH_ERROR_PROTOCOL_ERROR},
      {"IGNORE before the KEXINIT", true, {ignore}, {}, SSH_ERROR_PROTOCOL_ERROR},
      {"IGNORE, not strict", false, {ignore}, {ignore}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TSession t;
    for (const auto& p : tc.Before) t.S.SendPacket(p);
    std::vector<std::string> lists = kStrictServer;
    if (!tc.Strict) lists[0] = "diffie-hellman-group14-sha1";
    t.S.SendPacket(KexInitPayload(lists));
    for (const auto& p : tc.After) t.S.SendPacket(p);
    t.S.Pump(t.C);
    EXPECT_EQ(t.C.StrictKex(), tc.Strict);
    EXPECT_EQ(t.S.Errors, tc.Error ? std::vector<int>{tc.Error} : std::vector<int>{});
    EXPECT_EQ(t.S.Closed, tc.Error ? 1 : 0);
  }
}

// Each NEWKEYS restarts the numbers of its direction at 0.
TEST(SSHStrictKex, SequenceNumbersRestartAtEachNewKeys) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    TSession t;
    t.C.NextKeys(CtrSha1Keys());
    std::vector<std::string> lists = kStrictServer;
    if (!strict) lists[0] = "diffie-hellman-group14-sha1";
    t.S.SendPacket(KexInitPayload(lists));
    t.S.Pump(t.C);
    t.C.L.Packets.SendMessage(ByteArray{30, 0, 0, 0, 0});
    t.C.L.Packets.SendMessage(ByteArray{SSH_MSG_NEWKEYS});  // client packets 0, 1, 2 (KEXINIT, 30, NEWKEYS)
    t.S.SendPacket({SSH_MSG_NEWKEYS});                // server packets 0, 1
    t.S.Pump(t.C);
    ASSERT_TRUE(t.S.Errors.empty());
    ASSERT_TRUE(t.C.EncryptionActive());
    // The first protected packets of both sides.
    const uint32_t next = strict ? 0 : 2;
    t.S.Send(ProtectedPacket({200}, 16, false, 20, 1, next));
    size_t mark = t.Mark();
    t.S.Pump(t.C);
    ASSERT_TRUE(t.S.Errors.empty()) << t.S.Errors[0];
    ByteArray reply = t.SentSince(mark);
    ASSERT_EQ(ProtectedPackets(reply, 20), (std::vector<TSentPacket>{{SSH_MSG_UNIMPLEMENTED, 1}}));
    EXPECT_EQ(SequenceOf(reply), strict ? 0u : 3u);
    ByteArray clear(reply.begin(), reply.end() - 20);
    for (auto& x : clear) x ^= 0x5A;
    EXPECT_EQ(BE32(clear.data() + 6), next) << "the number of the packet it answers";
  }
}

}  // namespace
