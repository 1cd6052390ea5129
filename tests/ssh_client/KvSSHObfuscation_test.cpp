// Handshake obfuscation: the key derivation and the header checked against
// an independent computation (OpenSSL's SHA-1 and RC4 called directly), the
// server's reading of the header, and the stop of each direction at its own
// NEWKEYS (SSH-1: at the session key) over streams cut at every place.
#include "ssh_client/KvSSHObfuscation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestBytes.h"
#include "tests/ssh_client/OpenSSLDigest.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

ByteArray Sha1(const ByteArray& In) { return OpenSSLDigest(EVP_sha1(), In); }

ByteArray Derive(const ByteArray& In) {
  ByteArray d = Sha1(In);
  for (int i = 0; i < 6000; ++i) d = Sha1(d);
  d.resize(16);
  return d;
}

// A fresh RC4 keystream applied to Data.
ByteArray RC4(const ByteArray& Key, ByteArray Data) {
  KvCryptoInitialize();  // the legacy provider
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EXPECT_NE(rc4, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, rc4, Key.data(), nullptr, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, Data.data(), &n, Data.data(), int(Data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  return Data;
}

ByteArray Seed() {
  ByteArray s(16);
  for (size_t i = 0; i < 16; ++i) s[i] = uint8_t(i);
  return s;
}

ByteArray Input(const ByteArray& Seed, const std::string& Password, const char* Direction) {
  return Cat({Seed, BytesOf(Password), BytesOf(Direction)});
}

ByteArray Filler(size_t N, uint8_t Seed) {
  ByteArray b(N);
  for (size_t i = 0; i < N; ++i) b[i] = uint8_t(Seed + 31 * i);
  return b;
}

// Runs Data through Transform in pieces of random size (1 to Max).
template <class F>
void InPieces(ByteArray& Data, std::mt19937& Rng, size_t Max, F Transform) {
  for (size_t at = 0; at < Data.size();) {
    size_t n = std::min(Data.size() - at, size_t(1 + Rng() % Max));
    Transform(Data.data() + at, n);
    at += n;
  }
}

TEST(ObfuscationKeys, DerivationKnownAnswers) {
  struct {
    const char* Password;
    const char* C2S;
    const char* S2C;
  } cases[] = {
      {"", "a7123e88952db3e561cc71fe078a06dc", "c426fd7248b1304f7e7f439fcb8e39af"},
      {"secret", "d3ea12c07375af0252b1d7e7a9f7866c", "1a35d47ce9e25f27369da118528c9fa1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Password);
    ByteArray c2s = TKvSSHObfuscation::DeriveObfuscationKey(TKvSSHObfuscation::KeyInput(Seed(), c.Password, true));
    ByteArray s2c = TKvSSHObfuscation::DeriveObfuscationKey(TKvSSHObfuscation::KeyInput(Seed(), c.Password, false));
    EXPECT_EQ(ToHex(c2s), c.C2S);
    EXPECT_EQ(ToHex(s2c), c.S2C);
    EXPECT_EQ(c2s, Derive(Input(Seed(), c.Password, "client_to_server")));
    EXPECT_EQ(s2c, Derive(Input(Seed(), c.Password, "server_to_client")));
  }
  // A password of 16 bytes or more still leaves the directions apart.
  std::string longPassword(40, 'p');
  EXPECT_NE(TKvSSHObfuscation::DeriveObfuscationKey(TKvSSHObfuscation::KeyInput(Seed(), longPassword, true)),
            TKvSSHObfuscation::DeriveObfuscationKey(TKvSSHObfuscation::KeyInput(Seed(), longPassword, false)));
}

TEST(ObfuscationHeader, LayoutWithAndWithoutPassword) {
  for (const std::string password : {"", "open sesame"}) {
    for (int padding : {0, 1, 100, 8191}) {
      SCOPED_TRACE(password + " / " + std::to_string(padding));
      TKvSSHObfuscation o;
      ByteArray h = o.BuildHeader(password, padding);
      ASSERT_EQ(h.size(), 24u + size_t(padding));
      ByteArray seed(h.begin(), h.begin() + 16);
      EXPECT_EQ(seed, o.Seed());
      ByteArray clear = RC4(Derive(Input(seed, password, "client_to_server")), ByteArray(h.begin() + 16, h.end()));
      EXPECT_EQ(ToHex(ByteArray(clear.begin(), clear.begin() + 8)),
                "0bf5ca7e" + ToHex({uint8_t(padding >> 24), uint8_t(padding >> 16), uint8_t(padding >> 8),
                                    uint8_t(padding)}));
      EXPECT_TRUE(o.SendActive());
      EXPECT_TRUE(o.ReceiveActive());
    }
  }
  TKvSSHObfuscation a, b;
  ByteArray ha = a.BuildHeader(""), hb = b.BuildHeader("");
  EXPECT_EQ(ha.size(), 24u + a.PaddingLength());
  EXPECT_LT(a.PaddingLength(), SSH_OBFUSCATION_MAX_PADDING);
  EXPECT_NE(a.Seed(), b.Seed());
  TKvSSHObfuscation c;
  EXPECT_THROW(c.BuildHeader("", 8192), EKvSSHObfuscationError);
  TKvSSHObfuscation server(TSSHObfuscationRole::Server);
  EXPECT_THROW(server.BuildHeader(""), EKvSSHObfuscationError);
}

TEST(ObfuscationHeader, ServerReadsItPieceByPieceAndTheStreamsMatch) {
  for (const std::string password : {"", "pw"}) {
    TKvSSHObfuscation client, server(TSSHObfuscationRole::Server);
    ByteArray wire = client.BuildHeader(password, 300);
    ByteArray line = BytesOf("SSH-2.0-Kovra\r\n");
    ByteArray sent = line;
    client.Obfuscate(sent.data(), sent.size());
    EXPECT_NE(sent, line);
    wire.insert(wire.end(), sent.begin(), sent.end());
    size_t at = 0, consumed = 0;
    auto r = TKvSSHObfuscation::THeaderResult::NeedMore;
    while (r == TKvSSHObfuscation::THeaderResult::NeedMore) {
      ASSERT_LT(at, wire.size());
      r = server.ParseHeader(wire.data() + at, 1, consumed, password);
      at += consumed;
    }
    ASSERT_EQ(r, TKvSSHObfuscation::THeaderResult::Done);
    EXPECT_EQ(at, 324u);
    EXPECT_EQ(server.PaddingLength(), 300u);
    ByteArray rest(wire.begin() + long(at), wire.end());
    server.Deobfuscate(rest.data(), rest.size());
    EXPECT_EQ(rest, line);
    ByteArray reply = BytesOf("SSH-2.0-OpenSSH_9.2\r\n"), back = reply;
    server.Obfuscate(back.data(), back.size());
    client.Deobfuscate(back.data(), back.size());
    EXPECT_EQ(back, reply);
  }
}

TEST(ObfuscationHeader, BadHeadersFail) {
  TKvSSHObfuscation client;
  ByteArray good = client.BuildHeader("right", 10);
  // A header of another password, and one whose padding length is out of
  // range, both fail; once failed, it stays failed.
  ByteArray bigPadding = Seed();
  ByteArray fields = {0x0B, 0xF5, 0xCA, 0x7E, 0x00, 0x00, 0x20, 0x00};
  ByteArray enc = RC4(Derive(Input(Seed(), "", "client_to_server")), fields);
  bigPadding.insert(bigPadding.end(), enc.begin(), enc.end());
  struct {
    const char* Name;
    ByteArray Wire;
    std::string Password;
  } cases[] = {{"wrong password", good, "wrong"}, {"padding 8192", bigPadding, ""}, {"noise", Filler(64, 9), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSSHObfuscation server(TSSHObfuscationRole::Server);
    size_t consumed = 0;
    EXPECT_EQ(server.ParseHeader(c.Wire.data(), c.Wire.size(), consumed, c.Password),
              TKvSSHObfuscation::THeaderResult::Failed);
    EXPECT_EQ(consumed, 24u);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.ParseHeader(c.Wire.data(), c.Wire.size(), consumed, c.Password),
              TKvSSHObfuscation::THeaderResult::Failed);
  }
  TKvSSHObfuscation server(TSSHObfuscationRole::Server);
  size_t consumed = 0;
  EXPECT_EQ(server.ParseHeader(good.data(), 20, consumed, "right"), TKvSSHObfuscation::THeaderResult::NeedMore);
  EXPECT_EQ(consumed, 20u);
}

// The bytes each side sends in the clear, in the order they travel:
// identification (the server's with a line before it), packets up to and
// including the one that ends obfuscation, then bytes never obfuscated.
struct TStep {
  bool FromServer;
  ByteArray Bytes;
  bool Obfuscated;
};

std::vector<TStep> SSH2Steps() {
  return {
      {true, BytesOf("a banner line\r\nSSH-2.0-OpenSSH_9.2\r\n"), true},
      {true, Cat({Packet(Cat({{20}, Filler(900, 4)})), Packet(Cat({{31}, Filler(500, 5)})), Packet({21})}), true},
      {true, Filler(400, 6), false},
      {false, Cat({BytesOf("SSH-2.0-Kovra\r\n"), Packet(Cat({{20}, Filler(700, 1)}))}), true},
      {false, Cat({Packet(Cat({{30}, Filler(40, 2)})), Packet({21})}), true},
      {false, Filler(300, 3), false},
  };
}

// SSH-1: the server waits for the client's line before its PUBLIC_KEY, and
// answers the session key only after both directions have stopped.
std::vector<TStep> SSH1Steps() {
  TKvSSH1PacketLayer c, d;
  return {
      {true, BytesOf("SSH-1.5-Scripted\n"), true},
      {false, BytesOf("SSH-1.5-Kovra\n"), true},
      {true, d.BuildPacket(Cat({{SSH1_SMSG_PUBLIC_KEY}, Filler(270, 9)})), true},
      {false, c.BuildPacket(Cat({{SSH1_CMSG_SESSION_KEY}, Filler(150, 7)})), true},
      {false, Filler(64, 8), false},
      {true, Filler(48, 10), false},
  };
}

TEST(ObfuscatedStream, EachDirectionStopsAtItsOwnNewKeys) {
  std::mt19937 rng(23);
  for (bool ssh1 : {false, true}) {
    for (size_t maxPiece : {size_t(1), size_t(5), size_t(64), size_t(5000)}) {
      SCOPED_TRACE(std::string(ssh1 ? "SSH-1" : "SSH-2") + " pieces up to " + std::to_string(maxPiece));
      TKvSSHObfuscatedStream client;
      TKvSSHObfuscation server(TSSHObfuscationRole::Server);
      ByteArray header = client.Start("pw");
      size_t consumed = 0;
      ASSERT_EQ(server.ParseHeader(header.data(), header.size(), consumed, "pw"),
                TKvSSHObfuscation::THeaderResult::Done);
      for (const TStep& step : ssh1 ? SSH1Steps() : SSH2Steps()) {
        ByteArray wire = step.Bytes;
        if (step.FromServer) {
          // Obfuscated by the server up to its stop; the client, reading in
          // pieces, gets every byte in the clear.
          if (step.Obfuscated) server.Obfuscate(wire.data(), wire.size());
          EXPECT_EQ(wire == step.Bytes, !step.Obfuscated);
          InPieces(wire, rng, maxPiece, [&](uint8_t* p, size_t n) { client.Incoming(p, n); });
          EXPECT_EQ(wire, step.Bytes);
        } else {
          InPieces(wire, rng, maxPiece, [&](uint8_t* p, size_t n) { client.Outgoing(p, n); });
          EXPECT_EQ(wire == step.Bytes, !step.Obfuscated);
          if (step.Obfuscated) server.Deobfuscate(wire.data(), wire.size());
          EXPECT_EQ(wire, step.Bytes);
        }
      }
      EXPECT_FALSE(client.OutgoingActive());
      EXPECT_FALSE(client.IncomingActive());
    }
  }
}

TEST(ObfuscatedStream, BytesBehindTheServersNewKeysInTheSameReadStayAsTheyCame) {
  TKvSSHObfuscatedStream client;
  TKvSSHObfuscation server(TSSHObfuscationRole::Server);
  ByteArray header = client.Start("");
  size_t consumed = 0;
  ASSERT_EQ(server.ParseHeader(header.data(), header.size(), consumed, ""), TKvSSHObfuscation::THeaderResult::Done);
  auto steps = SSH2Steps();
  ByteArray clear = Cat({steps[0].Bytes, steps[1].Bytes, steps[2].Bytes});
  ByteArray wire = clear;
  server.Obfuscate(wire.data(), steps[0].Bytes.size() + steps[1].Bytes.size());
  client.Incoming(wire.data(), wire.size());  // one read holds everything
  EXPECT_EQ(wire, clear);
  EXPECT_FALSE(client.IncomingActive());
}

// The client's own filter: its first bytes are a header the server reads.
// When it cannot make one (no RC4) nothing goes out, not even a DISCONNECT
// (the server would read it as a header): error 102 and the close.
TEST(ObfuscatedClient, TheHeaderGoesFirstOrTheConnectionEndsWithoutAWord) {
  struct TNoRC4 : TKvCryptoProviderManager {
    bool IsSymmetricSupported(TKvSymAlgorithm Alg, TKvSymMode Mode) const override {
      return Alg != TKvSymAlgorithm::RC4 && Default().IsSymmetricSupported(Alg, Mode);
    }
  } noRC4;
  for (bool rc4 : {true, false}) {
    SCOPED_TRACE(rc4 ? "RC4" : "no RC4");
    TKvSSHClient c;
    TScriptedServer s;
    s.Attach(c);
    if (!rc4) c.SetCryptoProviderManager(&noRC4);
    c.SetObfuscateHandshake(true);
    c.SetObfuscationPassword("pw");
    c.Open();
    c.DataAvailable();
    if (rc4) {
      TKvSSHObfuscation server(TSSHObfuscationRole::Server);
      size_t consumed = 0;
      ASSERT_EQ(server.ParseHeader(s.Out.data(), s.Out.size(), consumed, "pw"), TKvSSHObfuscation::THeaderResult::Done);
      EXPECT_EQ(consumed, s.Out.size());
      // The server's line under its own stream; the client's line comes
      // back under the client's.
      ByteArray line = BytesOf("SSH-2.0-OpenSSH_9.2p1\r\n");
      server.Obfuscate(line.data(), line.size());
      s.Send(line);
      s.Pump(c);
      EXPECT_EQ(StringOf(c.ServerIdentification()), "SSH-2.0-OpenSSH_9.2p1");
      ByteArray rest(s.Out.begin() + ptrdiff_t(consumed), s.Out.end());
      server.Deobfuscate(rest.data(), rest.size());
      EXPECT_TRUE(StringOf(rest).starts_with("SSH-2.0-")) << StringOf(rest);
      EXPECT_TRUE(s.Errors.empty());
      continue;
    }
    s.Send("SSH-2.0-OpenSSH_9.2p1\r\n");
    s.Pump(c);
    EXPECT_EQ(s.Errors, std::vector<int>{SSH_ERROR_PROTOCOL_ERROR});
    EXPECT_TRUE(s.Out.empty()) << s.Out.size();
    EXPECT_EQ(s.Closed, 1);
  }
}

}  // namespace
