// Key exchanges with a real sshd, up to its reply: the client half is ours
// (key agreement, exchange hash, host-key check); the server signs the
// exchange hash it computed itself, so a signature that verifies over our H
// proves that both sides hashed the same bytes. Every exchange of the tables
// that OpenSSH speaks, under every host-key kind it offers, and then a few
// hundred exchanges in a row, until secrets at both mpint edges (top bit
// set, leading zero byte) have gone through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHHostKeyVerify.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/platform/KvToolRunner.h"

namespace {

// The unencrypted start of a connection: identification lines and plain
// binary packets (no cipher, no MAC yet).
class TPlainConnection {
 public:
  ~TPlainConnection() {
    if (FSocket >= 0) close(FSocket);
  }
  bool Connect(int Port) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool SendRaw(const ByteArray& Data) { return send(FSocket, Data.data(), Data.size(), MSG_NOSIGNAL) == ssize_t(Data.size()); }
  // The server's identification line without CR LF (lines before it skipped).
  ByteArray ReadIdentification() {
    for (int lines = 0; lines < 20; ++lines) {
      ByteArray line;
      uint8_t c;
      while (line.size() < 255 && Read(&c, 1) && c != '\n') line.push_back(c);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 4 && StringOf(ByteArray(line.begin(), line.begin() + 4)) == "SSH-") return line;
      if (line.empty()) return {};
    }
    return {};
  }
  bool SendPacket(const ByteArray& Payload) {
    size_t pad = 8 - (5 + Payload.size()) % 8;
    if (pad < 4) pad += 8;
    ByteArray p;
    AppendUINT32(p, uint32_t(1 + Payload.size() + pad));
    p.push_back(uint8_t(pad));
    p.insert(p.end(), Payload.begin(), Payload.end());
    p.resize(p.size() + pad, 0);
    return SendRaw(p);
  }
  ByteArray ReadPacket() {
    uint8_t head[5];
    if (!Read(head, 5)) return {};
    uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    if (len < 5 || len > 65536 || head[4] >= len) return {};
    ByteArray rest(len - 1);
    if (!Read(rest.data(), rest.size())) return {};
    rest.resize(rest.size() - head[4]);
    return rest;
  }

 private:
  bool Read(uint8_t* Out, size_t Size) {
    while (Size) {
      ssize_t n = recv(FSocket, Out, Size, 0);
      if (n <= 0) return false;
      Out += n;
      Size -= size_t(n);
    }
    return true;
  }
  int FSocket = -1;
};

ByteArray KexInit(const std::string& Kex, const std::string& HostKey) {
  TKvSSHWriter w(SSH_MSG_KEXINIT);
  w.Raw(KvRandomBytes(16));
  for (const char* list : {Kex.c_str(), HostKey.c_str(), "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1",
                           "none", "none", "", ""})
    w.String(std::string_view(list));
  w.Boolean(false).UInt32(0);
  return w.Take();
}

// What one exchange produced, for the edge statistics.
struct TOutcome {
  int Code = -1;
  std::string Error;
  TKvSecretBytes K;  // the shared secret in its fixed-length form (DH: p's length)
  ByteArray HostKeyBlob;
};

TOutcome Failed(const std::string& Why) {
  TOutcome o;
  o.Error = Why;
  return o;
}

// One key exchange up to the server's reply and the host-key check.
TOutcome Exchange(int Port, int Kex, int HostKey, TKvSSHClient& Client) {
  TOutcome out;
  TPlainConnection c;
  TKvSSHKexHashInput in;
  in.ClientVersion = BytesOf("SSH-2.0-KvKexProbe_1.0");
  if (!c.Connect(Port) || !c.SendRaw(BytesOf(StringOf(in.ClientVersion) + "\r\n"))) return Failed("connect");
  in.ServerVersion = c.ReadIdentification();
  in.ClientKexInit = KexInit(SSHKexes[Kex].Name, SSHHostKeys[HostKey].Name);
  if (in.ServerVersion.empty() || !c.SendPacket(in.ClientKexInit)) return Failed("identification");
  // The server's KEXINIT (anything before it is skipped).
  for (int i = 0; i < 10 && in.ServerKexInit.empty(); ++i) {
    ByteArray p = c.ReadPacket();
    if (p.empty()) return Failed("no KEXINIT");
    if (p[0] == SSH_MSG_KEXINIT) in.ServerKexInit = p;
  }
  const TSSHKexInfo& kex = SSHKexes[Kex];
  ByteArray reply, hostKey, signature, h;
  try {
    auto readReply = [&](uint8_t Number) {
      reply = c.ReadPacket();
      if (reply.empty() || reply[0] != Number) throw std::runtime_error("unexpected reply");
      return TKvSSHReader(reply.data() + 1, reply.size() - 1);
    };
    if (kex.Kind == TSSHKexKind::DHFixedGroup || kex.Kind == TSSHKexKind::DHGroupExchange) {
      TKvDHKeyAgreement dh;
      TKvSSHDHGexRequest req{1024, 2048, 8192};
      ByteArray p, g;
      if (kex.Kind == TSSHKexKind::DHFixedGroup) {
        dh.SetFixedGroup(kex.Group);
      } else {
        c.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_REQUEST).UInt32(req.Min).UInt32(req.Preferred).UInt32(req.Max).Take());
        TKvSSHReader r = readReply(SSH_MSG_KEX_DH_GEX_GROUP);
        p = r.MPInt();
        g = r.MPInt();
        if (!dh.SetGroup(p, g, int(req.Min), int(req.Max))) return Failed("group refused");
      }
      dh.GenerateKey(KvDHExponentBits(dh.PrimeBits(), KvHashSize(kex.Hash)));
      c.SendPacket(TKvSSHWriter(kex.Kind == TSSHKexKind::DHFixedGroup ? SSH_MSG_KEXDH_INIT : SSH_MSG_KEX_DH_GEX_INIT)
                       .MPInt(dh.PublicValue())
                       .Take());
      TKvSSHReader r = readReply(kex.Kind == TSSHKexKind::DHFixedGroup ? SSH_MSG_KEXDH_REPLY : SSH_MSG_KEX_DH_GEX_REPLY);
      in.HostKeyBlob = r.String();
      ByteArray f = r.MPInt();
      signature = r.String();
      TKvSecretBytes k;
      if (!dh.ComputeSharedSecret(f, k)) return Failed("f refused");
      out.K = TKvSecretBytes(dh.Prime().size() - k.size(), 0);
      out.K.insert(out.K.end(), k.begin(), k.end());
      h = kex.Kind == TSSHKexKind::DHFixedGroup ? SSHExchangeHashDH(kex.Hash, in, dh.PublicValue(), f, k)
                                                : SSHExchangeHashDHGex(kex.Hash, in, req, p, g, dh.PublicValue(), f, k);
    } else if (kex.Kind == TSSHKexKind::ECDH) {
      TKvECDHKeyAgreement ecdh;
      if (!ecdh.SetCurve(SSHCurves[kex.Curve].Curve)) return Failed("curve");
      ecdh.GenerateKey();
      c.SendPacket(TKvSSHWriter(SSH_MSG_KEX_ECDH_INIT).String(ecdh.PublicPoint()).Take());
      TKvSSHReader r = readReply(SSH_MSG_KEX_ECDH_REPLY);
      in.HostKeyBlob = r.String();
      ByteArray qs = r.String();
      signature = r.String();
      if (!ecdh.ComputeSharedSecret(qs, out.K)) return Failed("Q_S refused");
      h = SSHExchangeHashECDH(kex.Hash, in, ecdh.PublicPoint(), qs, out.K);
    } else {
      TKvX25519KeyAgreement x;
      x.GenerateKey();
      c.SendPacket(TKvSSHWriter(SSH_MSG_KEX_ECDH_INIT).String(x.PublicKey()).Take());
      TKvSSHReader r = readReply(SSH_MSG_KEX_ECDH_REPLY);
      in.HostKeyBlob = r.String();
      ByteArray qs = r.String();
      signature = r.String();
      if (!x.ComputeSharedSecret(qs, out.K)) return Failed("Q_S refused");
      h = SSHExchangeHashCurve25519(in, x.PublicKey(), qs, out.K);
    }
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
  ByteArray name, cert;
  if (!SSHSplitHostKeyBlob(HostKey, in.HostKeyBlob, name, cert)) return Failed("K_S");
  TKvSSHHostKeyCheck r = SSHCheckServerHostKey(Client, HostKey, name, in.HostKeyBlob, cert, signature, h, kex.Hash);
  out.Code = r.ErrorCode;
  out.Error = r.ErrorText;
  out.HostKeyBlob = in.HostKeyBlob;
  return out;
}

const std::vector<TKvHostKeyType> kServerKeys = {TKvHostKeyType::RSA, TKvHostKeyType::DSA, TKvHostKeyType::ECDSA256,
                                                 TKvHostKeyType::ECDSA384, TKvHostKeyType::ECDSA521};

class KvSSHKexPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TKvToolDir;
    Sshd = new TKvSshdPeer;
    Sshd->SetHostKeys(kServerKeys)
        .SetLogLevel("INFO")
        .Set("HostKeyAlgorithms", "ssh-rsa,ssh-dss,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521")
        .Set("KexAlgorithms",
             "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,"
             "diffie-hellman-group-exchange-sha256,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
             "curve25519-sha256@libssh.org");
    try {
      Sshd->Start();
      Started = true;
    } catch (const std::exception& e) {
      StartError = e.what();
    }
    Port = Sshd->Port();
    // The trusted keys: the server's .pub files, as an administrator keeps them.
    std::string trusted;
    for (TKvHostKeyType t : kServerKeys) trusted += KvReadFile(Sshd->HostKeyFile(t) + ".pub");
    Dir->Write("trusted", trusted);
  }
  static void TearDownTestSuite() {
    delete Sshd;
    delete Dir;
  }
  void SetUp() override {
    ASSERT_TRUE(Started) << StartError;
    ASSERT_EQ(Trusted.LoadFromFile(Dir->File("trusted")), 0);
    Client.SetTrustedKeys(&Trusted);
  }

  static inline TKvToolDir* Dir = nullptr;
  static inline TKvSshdPeer* Sshd = nullptr;
  static inline std::string StartError;
  static inline int Port = 0;
  static inline bool Started = false;
  TKvSSHMemoryKeyStorage Trusted;
  TKvSSHClient Client;
};

const int kKexes[] = {SSH_KEX_DH_GROUP1_SHA1,      SSH_KEX_DH_GROUP14_SHA1, SSH_KEX_DH_GEX_SHA1,
                      SSH_KEX_DH_GEX_SHA256,       SSH_KEX_ECDH_FIRST,      SSH_KEX_ECDH_FIRST + 1,
                      SSH_KEX_ECDH_FIRST + 2,      SSH_KEX_CURVE25519_LIBSSH};
const int kHostKeys[] = {SSH_PK_RSA, SSH_PK_DSS, SSH_PK_ECDSA_FIRST, SSH_PK_ECDSA_FIRST + 1, SSH_PK_ECDSA_FIRST + 2};

}  // namespace

// Every pair of exchange and host-key algorithm: the server's signature over
// our H verifies with the key the trusted storage holds, and the host keys
// are those ssh-keyscan receives from the same server.
TEST_F(KvSSHKexPeer, EveryExchangeUnderEveryHostKeyVerifies) {
  std::map<std::string, ByteArray> seen;
  for (int kex : kKexes)
    for (int hk : kHostKeys) {
      SCOPED_TRACE(std::string(SSHKexes[kex].Name) + " / " + SSHHostKeys[hk].Name);
      TOutcome o = Exchange(Port, kex, hk, Client);
      EXPECT_EQ(o.Code, 0) << o.Error;
      EXPECT_EQ(Client.ServerKey()->KeyTypeName(), SSHHostKeys[hk].Name);
      seen[SSHHostKeys[hk].Name] = o.HostKeyBlob;
    }
  // "127.0.0.1 <type> <base64>" per key; ecdsa gives the server's first one.
  std::istringstream lines(Dir->Run("ssh-keyscan -T 10 -p " + std::to_string(Port) + " -t rsa,dsa,ecdsa 127.0.0.1"));
  std::string host, type, base64;
  int matched = 0;
  while (lines >> host >> type >> base64) {
    ByteArray blob;
    ASSERT_TRUE(KvBase64Decode(base64, blob));
    EXPECT_EQ(seen[type], blob) << type;
    ++matched;
  }
  EXPECT_EQ(matched, 3);
}

// A key the client does not trust ends the check with 109 whatever the
// server signed; the same key trusted passes.
TEST_F(KvSSHKexPeer, UntrustedServerKeyIsRejected) {
  TKvSSHMemoryKeyStorage other;
  std::istringstream rsaOnly(KvReadFile(Sshd->HostKeyFile(TKvHostKeyType::RSA) + ".pub"));
  ASSERT_EQ(other.LoadFromStream(rsaOnly), 0);
  Client.SetTrustedKeys(&other);
  EXPECT_EQ(Exchange(Port, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_ECDSA_FIRST, Client).Code,
            SSH_ERROR_HOST_KEY_NOT_VERIFIABLE);
  EXPECT_EQ(Exchange(Port, SSH_KEX_DH_GROUP14_SHA1, SSH_PK_RSA, Client).Code, 0);
}

// A few hundred exchanges in a row, going on until a secret with a leading
// zero byte (one in 256) has gone through as well as secrets with the top
// bit set in every family: a one-in-256 encoding error cannot hide. (The
// unit vectors pin both edges for each family deterministically.)
TEST_F(KvSSHKexPeer, HundredsOfExchangesCoverBothMPIntEdges) {
  const int families[] = {SSH_KEX_DH_GROUP14_SHA1, SSH_KEX_ECDH_FIRST, SSH_KEX_CURVE25519_LIBSSH,
                          SSH_KEX_DH_GEX_SHA256};
  int topBit[4] = {}, leadingZero = 0, runs = 0;
  auto done = [&] {
    for (int t : topBit)
      if (t == 0) return false;
    return runs >= 300 && leadingZero > 0;
  };
  while (!done() && runs < 2000) {
    int f = runs % 4;
    TOutcome o = Exchange(Port, families[f], kHostKeys[runs % 5], Client);
    ASSERT_EQ(o.Code, 0) << SSHKexes[families[f]].Name << " run " << runs << ": " << o.Error;
    ASSERT_FALSE(o.K.empty());
    if (o.K[0] == 0) {
      ++leadingZero;
    } else if (o.K[0] & 0x80) {
      ++topBit[f];
    }
    ++runs;
  }
  for (int i = 0; i < 4; ++i) EXPECT_GT(topBit[i], 0) << SSHKexes[families[i]].Name;
  EXPECT_GT(leadingZero, 0);
  EXPECT_GE(runs, 300);
  RecordProperty("exchanges", runs);
  RecordProperty("leading_zero_secrets", leadingZero);
}
