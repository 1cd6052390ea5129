// The transport against a scripted server: identification lines and
// server quirks, the receive pump and its limits, packet framing, the
// dispatch table's state rules and the send rule during a key exchange.
#include <gtest/gtest.h>

#include <map>

#include "tests/ssh_client/ScriptedServer.h"

namespace {

// Stands in for the later layers: records the handlers the dispatch
// reaches, and protects packets with a transparent "cipher" (XOR 0x5A) and
// a MAC made of the key generation and the sequence number, so that the
// framing can be checked with keys in force.
class TProbe : public TKvSSHClient {
 public:
  using TKvSSHClient::FAuthenticated;
  using TKvSSHClient::FChannelNumberCounter;
  using TKvSSHClient::FCompressionActive;
  using TKvSSHClient::FCurrentAuthType;
  using TKvSSHClient::FEncryptionActive;
  using TKvSSHClient::FKexIndex;
  using TKvSSHClient::FOwnKexInitSent;
  using TKvSSHClient::FPendingBytes;
  using TKvSSHClient::FReceive;
  using TKvSSHClient::FReceiveBuffer;
  using TKvSSHClient::FSend;
  using TKvSSHClient::FServerKexInitReceived;
  using TKvSSHClient::FServiceAccepted;
  using TKvSSHClient::FUserAuthRequestOutstanding;
  using TKvSSHClient::FWanted;
  using TKvSSHClient::SSH2SendMessage;
  using TKvSSHClient::TKvSSHPacketDirection;

  TAllAvailable Available;
  std::vector<std::string> Calls;
  int SendGeneration = 0, ReceiveGeneration = 0;
  // What SwitchSendKeys and SSH2ParseNewKeys put in force.
  TKvSSHPacketDirection NextSend, NextReceive;
  ByteArray CompressResult;

  TProbe() { SetCryptoProviderManager(&Available); }

  static ByteArray FakeMac(int Generation, uint32_t Sequence, size_t Size) {
    ByteArray m(Size, uint8_t(Generation));
    for (size_t i = 0; i < 4 && i + 1 < Size; ++i) m[i + 1] = uint8_t(Sequence >> (24 - 8 * i));
    return m;
  }

 protected:
  void Record(const char* Name) { Calls.push_back(Name); }
  void StartKeyExchange() override { Record("StartKeyExchange"); }
  void SSH2ParseKexDHReply(const uint8_t*, size_t) override { Record("DHReply"); }
  void SSH2ParseKexDHGexGroup(const uint8_t*, size_t) override { Record("GexGroup"); }
  void SSH2ParseKexDHGexReply(const uint8_t*, size_t) override { Record("GexReply"); }
  void SSH2ParseKexECDHReply(const uint8_t*, size_t) override { Record("ECDHReply"); }
  void SSH2ParseKexCurve25519Reply(const uint8_t*, size_t) override { Record("Curve25519Reply"); }
  void SSH2ParseKexRSAPubKey(const uint8_t*, size_t) override { Record("RSAPubKey"); }
  void SSH2ParseKexRSADone(const uint8_t*, size_t) override { Record("RSADone"); }
  void SSH2ParseKexGSSContinue(const uint8_t*, size_t) override { Record("GSSContinue"); }
  void SSH2ParseKexGSSComplete(const uint8_t*, size_t) override { Record("GSSComplete"); }
  void SSH2ParseKexGSSHostKey(const uint8_t*, size_t) override { Record("GSSHostKey"); }
  void SSH2ParseKexGSSError(const uint8_t*, size_t) override { Record("GSSError"); }
  void SSH2ParseKexGSSGroup(const uint8_t*, size_t) override { Record("GSSGroup"); }
  void SSH2ParseServiceAccept(const uint8_t*, size_t) override { Record("ServiceAccept"); }
  void SSH2ParseUserAuthFailure(const uint8_t*, size_t) override { Record("UserAuthFailure"); }
  void SSH2ParseUserAuthSuccess(const uint8_t*, size_t) override { Record("UserAuthSuccess"); }
  void SSH2ParseUserAuthBanner(const uint8_t*, size_t) override { Record("UserAuthBanner"); }
  void SSH2ParseUserAuthPKOK(const uint8_t*, size_t) override { Record("PKOK"); }
  void SSH2ParseKeyboardInfoRequest(const uint8_t*, size_t) override { Record("InfoRequest"); }
  void SSH2ParsePasswordChangeRequest(const uint8_t*, size_t) override { Record("PasswordChange"); }
  void SSH2ParseGSSAPIResponse(const uint8_t*, size_t) override { Record("GSSAPIResponse"); }
  void SSH2ParseGSSAPIToken(const uint8_t*, size_t) override { Record("GSSAPIToken"); }
  void SSH2ParseChannelData(const uint8_t*, size_t) override { Record("ChannelData"); }
  void SSH2ParseNewKeys(const uint8_t*, size_t) override {
    Record("NewKeys");
    uint32_t seq = FReceive.Sequence;
    FReceive = NextReceive;
    FReceive.Sequence = seq;
    ++ReceiveGeneration;
    FEncryptionActive = true;
  }
  void SwitchSendKeys() override {
    Record("SwitchSendKeys");
    uint32_t seq = FSend.Sequence;
    FSend = NextSend;
    FSend.Sequence = seq;
    ++SendGeneration;
  }
  bool DecryptPacket(uint8_t* Data, size_t Size) override {
    if (FReceive.AEAD() && Size > 4) {
      size_t tag = FReceive.MacLength();
      if (Size < tag + 1) return false;
      size_t body = Size - tag;
      if (ByteArray(Data + body, Data + Size) != FakeMac(ReceiveGeneration, FReceive.Sequence, tag)) return false;
      for (size_t i = 0; i < body; ++i) Data[i] ^= 0x5A;
      FPaddingLength = Data[0];
      std::memmove(Data, Data + 1, body - 1);
      return true;
    }
    for (size_t i = 0; i < Size; ++i) Data[i] ^= 0x5A;
    return true;
  }
  bool VerifyMAC(const uint8_t*, size_t, const uint8_t* Mac, size_t, const uint8_t*) override {
    size_t n = FReceive.MacLength();
    return ByteArray(Mac, Mac + n) == FakeMac(ReceiveGeneration, FReceive.Sequence, n);
  }
  ByteArray EncryptPacket(uint8_t* Data, size_t Size) override {
    for (size_t i = 0; i < Size; ++i) Data[i] ^= 0x5A;
    return FakeMac(SendGeneration, FSend.Sequence, FSend.MacLength());
  }
  ByteArray CompressPayload(const uint8_t* Data, size_t Size) override { return CompressResult; }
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
    EXPECT_EQ(t.C.FChannelNumberCounter, tc.Counter);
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
  EXPECT_TRUE(c.PendingBytes().empty());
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
      {"junk SSH-2.0-srv\n", "srv", "\n"},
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
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TProbe c;
    TScriptedServer s;
    s.Attach(c);
    c.Open();
    size_t bufferSize = c.FReceiveBuffer.size();
    // The bad packet and a valid one behind it, in the same read as the line.
    s.Send(Concat({Bytes("SSH-2.0-srv\r\n"), tc.First, Packet({200})}));
    s.Pump(c);
    EXPECT_EQ(s.Errors, std::vector<int>{tc.Error});
    EXPECT_EQ(s.Closed, 1);
    auto sent = s.ClientMessageNumbers();
    EXPECT_EQ(sent, std::vector<uint8_t>{SSH_MSG_DISCONNECT}) << "one DISCONNECT; the packet behind is not read";
    EXPECT_EQ(c.FReceiveBuffer.size(), bufferSize) << "nothing allocated from an unchecked length";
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
  TSession t;
  t.C.FPendingBytes = {1, 2, 3};
  t.C.Close(true);
  t.S = TScriptedServer();
  t.S.Attach(t.C);
  t.C.Open();
  EXPECT_TRUE(t.C.PendingBytes().empty()) << "bytes of the last connection are not served to the next";
  t.S.Send("SSH-2.0-again\r\n");
  t.S.Pump(t.C);
  EXPECT_EQ(t.C.ServerSoftwareName(), "again");
  EXPECT_EQ(t.S.ClientLine(), "SSH-2.0-Kovra");
}

// ---- Framing ----

TEST(SSHFraming, PaddingBeforeKeys) {
  TSession t;
  size_t mark = t.Mark();
  t.C.SSH2SendMessage(ByteArray{SSH_MSG_IGNORE});
  ByteArray sent = t.SentSince(mark);
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(BE32(sent.data()), 12u);
  EXPECT_EQ(sent[4], 10);
  EXPECT_EQ(ByteArray(sent.begin() + 6, sent.end()), ByteArray(10, 0));
  for (size_t n = 1; n < 40; ++n) {
    size_t m = t.Mark();
    t.C.SSH2SendMessage(ByteArray(n, SSH_MSG_IGNORE));
    ByteArray s = t.SentSince(m);
    EXPECT_EQ(s.size() % 8, 0u);
    EXPECT_GE(s[4], 4);
    EXPECT_LE(s[4], 11);
  }
}

TEST(SSHFraming, PaddingWithKeys) {
  for (bool aead : {false, true}) {
    TSession t;
    t.C.FSend.Encrypted = true;
    t.C.FSend.BlockSize = 16;
    t.C.FSend.Cipher = aead ? SSH_EA_AES128_GCM : SSH_EA_AES128_CTR;
    t.C.FSend.Mac = aead ? SSH_MA_AES128_GCM : SSH_MA_HMAC_SHA1;
    size_t mac = aead ? 16 : 20;
    for (size_t n = 1; n < 40; ++n) {
      SCOPED_TRACE(n);
      size_t m = t.Mark();
      t.C.SSH2SendMessage(ByteArray(n, SSH_MSG_IGNORE));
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
  // The whole packet in the first block: dispatched without a second read.
  t.S.Send(ByteArray{0, 0, 0, 4, 2, 201, 0, 0});
  t.S.Pump(t.C);
  EXPECT_TRUE(t.S.Errors.empty());
  auto p = t.S.ClientPayloads();
  ASSERT_EQ(p.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i][0], SSH_MSG_UNIMPLEMENTED);
    EXPECT_EQ(BE32(p[i].data() + 1), uint32_t(i + 2)) << "the sequence number of the rejected packet";
  }
  EXPECT_EQ(t.C.FReceive.Sequence, 6u);
  EXPECT_EQ(t.S.Closed, 0) << "UNIMPLEMENTED, not a disconnect";
}

TEST(SSHFraming, ProtectedPacketsBothWays) {
  for (bool aead : {false, true}) {
    SCOPED_TRACE(aead ? "AEAD" : "CTR + HMAC");
    TSession t;
    TProbe::TKvSSHPacketDirection keys;
    keys.Encrypted = true;
    keys.BlockSize = 16;
    keys.Cipher = aead ? SSH_EA_AES256_GCM_OPENSSH : SSH_EA_AES128_CTR;
    keys.Mac = aead ? SSH_MA_AES256_GCM : SSH_MA_HMAC_SHA2_256;
    t.C.FReceive = keys;
    t.C.FWanted = aead ? 4 : 16;  // the first block under these keys
    t.C.ReceiveGeneration = 3;
    size_t mac = aead ? 16 : 32;
    // Packets of many sizes, one cut at every byte by the reads.
    for (size_t n : {size_t(1), size_t(11), size_t(12), size_t(27), size_t(300), size_t(5000)}) {
      ByteArray payload(n, 7);
      payload[0] = 200;
      t.S.Send(ProtectedPacket(payload, 16, aead, mac, 3, t.C.FReceive.Sequence + 0));
      t.S.ReadSize = n == 27 ? 1 : 1 << 20;
      size_t m = t.Mark();
      t.S.Pump(t.C);
      ASSERT_TRUE(t.S.Errors.empty()) << n << " error " << t.S.Errors[0];
      auto reply = PayloadsOf(t.SentSince(m));
      ASSERT_EQ(reply.size(), 1u) << n;
      EXPECT_EQ(reply[0][0], SSH_MSG_UNIMPLEMENTED);
    }
    // A wrong MAC or tag.
    t.S.Send(ProtectedPacket({200}, 16, aead, mac, 9, t.C.FReceive.Sequence));
    t.S.Pump(t.C);
    EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_MAC_ERROR});
  }
  // With a block cipher, a length that is no whole number of blocks.
  TSession t;
  t.C.FReceive.Encrypted = true;
  t.C.FReceive.BlockSize = 16;
  t.C.FReceive.Cipher = SSH_EA_AES128_CBC;
  t.C.FReceive.Mac = SSH_MA_HMAC_SHA1;
  t.C.FWanted = 16;
  ByteArray bad = ProtectedPacket({200}, 16, false, 20, 0, 0);
  bad[3] ^= 24;  // packet length 12 -> 20: 24 bytes, not a whole number of blocks
  t.S.Send(bad);
  t.S.Pump(t.C);
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_INVALID_PACKET_SIZE});
}

TEST(SSHFraming, CompressionNeverWritesPastTheSendBuffer) {
  TSession t;
  t.C.FSend.Encrypted = true;
  t.C.FSend.BlockSize = 16;
  t.C.FSend.Cipher = SSH_EA_AES128_CTR;
  t.C.FSend.Mac = SSH_MA_HMAC_SHA1;
  t.C.FSend.Compression = SSH_CA_ZLIB;
  t.C.FCompressionActive = true;
  // Incompressible data that grew: more than the buffer can frame.
  t.C.CompressResult.assign(SSH_SEND_BUFFER_SIZE - 80, 0xAB);
  size_t m = t.Mark();
  t.C.SSH2SendMessage(ByteArray(SSH_SEND_BUFFER_SIZE - 100, SSH_MSG_IGNORE));
  EXPECT_EQ(t.S.Errors, std::vector<int>{SSH_ERROR_COMPRESSION_ERROR});
  // Only the DISCONNECT went out.
  EXPECT_LT(t.SentSince(m).size(), 200u);
  // And a payload too large for the buffer is refused before any copy.
  TSession u;
  u.C.SSH2SendMessage(ByteArray(SSH_SEND_BUFFER_SIZE, SSH_MSG_IGNORE));
  EXPECT_EQ(u.S.Errors, std::vector<int>{SSH_ERROR_INTERNAL_ERROR});
}

}  // namespace
