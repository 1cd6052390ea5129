// A key exchange and the activation of its keys leave no secret in freed
// memory. A scripted server runs each exchange with the client up to both
// NEWKEYS and the first protected packet; every block the client frees on
// the way, and when it is destroyed, is held (FreedMemoryScan.h). The server
// knows K, so H and the six derived strings follow; the held blocks are then
// searched for K, mpint(K) and the derived keys, IVs and MAC keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvKeyAgreement.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvRSAOAEP.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHKeyDerivation.h"
#include "tests/ssh_client/FreedMemoryScan.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

const char kServerLine[] = "SSH-2.0-OpenSSH_9.2p1";

const TKvRSAKeyMaterial& HostKey() {
  static const std::unique_ptr<TKvRSAKeyMaterial> key = [] {
    auto k = std::make_unique<TKvRSAKeyMaterial>();
    k->Generate(2048);
    return k;
  }();
  return *key;
}

ByteArray RSABlob(const TKvRSAKeyMaterial& Key) {
  ByteArray n, e;
  Key.GetPublic(n, e);
  return Concat({WriteString(BytesOf("ssh-rsa")), WriteMPInt(e), WriteMPInt(n)});
}

// "ssh-rsa" over H with the host key.
ByteArray Signature(const ByteArray& H) {
  return Concat({WriteString(BytesOf("ssh-rsa")), WriteString(HostKey().Sign(TKvHashAlgorithm::SHA1, H))});
}

// The server's side of one exchange: it answers each message of the client
// and ends with K and H.
struct TServerSide {
  ByteArray KexInit;
  TKvSecretBytes K;
  ByteArray H;

  TKvSSHKexHashInput Input(const TScriptedServer& S, const ByteArray& ClientKexInit) const {
    return TKvSSHKexHashInput{BytesOf(S.ClientLine()), BytesOf(kServerLine), ClientKexInit, KexInit, RSABlob(HostKey())};
  }
};

// The client takes what the server sent; what it frees meanwhile is held.
void Step(TScriptedServer& S, TKvSSHClient& C) {
  kvfreed::Resume();
  S.Pump(C);
  kvfreed::Pause();
}

// The client's payloads since the identification line.
ByteArray ClientPayload(const TScriptedServer& S, size_t Index) {
  auto p = S.ClientPayloads();
  return Index < p.size() ? p[Index] : ByteArray();
}

struct TCase {
  const char* Name;
  const char* Kex;
  const char* Cipher;
  const char* Mac;
};

// Runs the server's part of Case after its KEXINIT went out (the client's
// KEXINIT is payload 0), outside the hold but for the client's steps: false
// when the client did not send what the exchange expects.
bool Answer(const TCase& Case, TKvSSHClient& C, TScriptedServer& S, TServerSide& Side) {
  const ByteArray clientKexInit = ClientPayload(S, 0);
  const std::string kex = Case.Kex;
  const ByteArray hostBlob = RSABlob(HostKey());
  if (kex == "rsa2048-sha256") {
    TKvRSAKeyMaterial transient;
    transient.Generate(2048);
    const ByteArray kt = RSABlob(transient);
    S.SendPacket(TKvSSHWriter(SSH_MSG_KEXRSA_PUBKEY).String(hostBlob).String(kt).Take());
    Step(S, C);
    ByteArray secret = ClientPayload(S, 1);
    if (secret.empty() || secret[0] != SSH_MSG_KEXRSA_SECRET) return false;
    TKvSSHReader r(secret.data() + 1, secret.size() - 1);
    ByteArray encrypted = r.String();
    ByteArray mpintK;
    if (!KvRSADecryptOAEP(transient, TKvHashAlgorithm::SHA256, encrypted, mpintK)) return false;
    TKvSSHReader k(mpintK);
    ByteArray magnitude = k.MPInt();
    Side.K.assign(magnitude.begin(), magnitude.end());
    Side.H = SSHExchangeHashRSA(TKvHashAlgorithm::SHA256, Side.Input(S, clientKexInit), kt, encrypted, magnitude);
    S.SendPacket(TKvSSHWriter(SSH_MSG_KEXRSA_DONE).String(Signature(Side.H)).Take());
    return true;
  }
  ByteArray init = ClientPayload(S, 1);
  if (init.empty()) return false;
  TKvSSHReader r(init.data() + 1, init.size() - 1);
  if (kex == "diffie-hellman-group14-sha1") {
    if (init[0] != SSH_MSG_KEXDH_INIT) return false;
    ByteArray e = r.MPInt();
    TKvDHKeyAgreement dh;
    dh.SetFixedGroup(14);
    dh.GenerateKey(512);
    if (!dh.ComputeSharedSecret(e, Side.K)) return false;
    const TKvSecretBytes& k = Side.K;
    Side.H = SSHExchangeHashDH(TKvHashAlgorithm::SHA1, Side.Input(S, clientKexInit), e, dh.PublicValue(), k);
    S.SendPacket(
        TKvSSHWriter(SSH_MSG_KEXDH_REPLY).String(hostBlob).MPInt(dh.PublicValue()).String(Signature(Side.H)).Take());
    return true;
  }
  if (kex == "diffie-hellman-group-exchange-sha256") {
    if (init[0] != SSH_MSG_KEX_DH_GEX_REQUEST) return false;
    TKvSSHDHGexRequest request;
    request.Min = r.UInt32();
    request.Preferred = r.UInt32();
    request.Max = r.UInt32();
    TKvDHKeyAgreement dh;
    dh.SetFixedGroup(14);
    S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_DH_GEX_GROUP).MPInt(dh.Prime()).MPInt(dh.Generator()).Take());
    Step(S, C);
    ByteArray gexInit = ClientPayload(S, 2);
    if (gexInit.empty() || gexInit[0] != SSH_MSG_KEX_DH_GEX_INIT) return false;
    TKvSSHReader g(gexInit.data() + 1, gexInit.size() - 1);
    ByteArray e = g.MPInt();
    dh.GenerateKey(512);
    if (!dh.ComputeSharedSecret(e, Side.K)) return false;
    const TKvSecretBytes& k = Side.K;
    Side.H = SSHExchangeHashDHGex(TKvHashAlgorithm::SHA256, Side.Input(S, clientKexInit), request, dh.Prime(),
                                  dh.Generator(), e, dh.PublicValue(), k);
    S.SendPacket(
        TKvSSHWriter(SSH_MSG_KEX_DH_GEX_REPLY).String(hostBlob).MPInt(dh.PublicValue()).String(Signature(Side.H)).Take());
    return true;
  }
  if (init[0] != SSH_MSG_KEX_ECDH_INIT) return false;
  ByteArray qc = r.String();
  ByteArray qs;
  TKvSecretBytes& k = Side.K;
  if (kex == "curve25519-sha256@libssh.org") {
    TKvX25519KeyAgreement x;
    x.GenerateKey();
    if (!x.ComputeSharedSecret(qc, k)) return false;
    qs = x.PublicKey();
  } else {
    TKvECDHKeyAgreement ec;
    if (!ec.SetCurve(TKvCurve::NistP256)) return false;
    ec.GenerateKey();
    if (!ec.ComputeSharedSecret(qc, k)) return false;
    qs = ec.PublicPoint();
  }
  Side.H = SSHExchangeHashECDH(TKvHashAlgorithm::SHA256, Side.Input(S, clientKexInit), qc, qs, k);
  S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_ECDH_REPLY).String(hostBlob).String(qs).String(Signature(Side.H)).Take());
  return true;
}

void AddSecret(std::span<const uint8_t> Value, const char* What) {
  ASSERT_TRUE(kvfreed::AddSecret(Value.data(), Value.size(), What));
}

TEST(KvSSHSessionSecrets, NoKeyOfAnExchangeLeftInFreedMemory) {
  const TCase cases[] = {
      {"group14, aes128-ctr, hmac-sha1", "diffie-hellman-group14-sha1", "aes128-ctr", "hmac-sha1"},
      {"group exchange, aes256-ctr, hmac-sha2-512", "diffie-hellman-group-exchange-sha256", "aes256-ctr",
       "hmac-sha2-512"},
      {"nistp256, aes256-gcm", "ecdh-sha2-nistp256", "aes256-gcm@openssh.com", "hmac-sha2-256"},
      {"curve25519, chacha20-poly1305", "curve25519-sha256@libssh.org", "chacha20-poly1305@openssh.com",
       "hmac-sha2-256"},
      {"rsa2048, aes256-cbc, hmac-sha2-256", "rsa2048-sha256", "aes256-cbc", "hmac-sha2-256"},
  };
  HostKey();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerSide side;
    side.KexInit = KexInitPayload({c.Kex, "ssh-rsa", c.Cipher, c.Cipher, c.Mac, c.Mac, "none", "none"});
    kvfreed::Hold();
    auto client = std::make_unique<TKvSSHClient>();
    auto server = std::make_unique<TScriptedServer>();
    for (int i = 0; i < SSH_KEX_COUNT; ++i) client->SetKexAlgorithms(i, true);
    client->OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    server->Attach(*client);
    client->Open();
    server->Send(std::string(kServerLine) + "\r\n");
    server->SendPacket(side.KexInit);
    server->Pump(*client);
    kvfreed::Pause();
    const bool answered = Answer(c, *client, *server, side);
    Step(*server, *client);
    const size_t before = server->Out.size();
    server->SendPacket({SSH_MSG_NEWKEYS});
    Step(*server, *client);
    // The first packet under the new keys (SERVICE_REQUEST) went out.
    const bool protectedOut = client->EncryptionActive() && server->Out.size() > before;
    const TSSHDirectionAlgorithms c2s{client->NegotiatedCipherC2S(), client->NegotiatedMacC2S(),
                                      client->NegotiatedCompressionC2S()};
    const TSSHDirectionAlgorithms s2c{client->NegotiatedCipherS2C(), client->NegotiatedMacS2C(),
                                      client->NegotiatedCompressionS2C()};
    kvfreed::Resume();
    client.reset();
    kvfreed::Pause();
    const std::vector<int> errors = server->Errors;
    server.reset();
    if (!answered || !errors.empty() || !protectedOut) kvfreed::ScanHeld();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(errors.empty()) << errors[0];
    ASSERT_TRUE(protectedOut);
    kvfreed::ClearMarkers();
    const TKvSecretBytes mpintK = SSHEncodeSharedSecret(side.K);
    TSSHSessionKeys keys =
        DeriveSessionKeys(SSHKexes[FindKexIndex(c.Kex)].Hash, mpintK, side.H, side.H, c2s, s2c);
    AddSecret(side.K, "K");
    AddSecret(mpintK, "mpint(K)");
    AddSecret(keys.IVClientToServer, "IV client to server");
    AddSecret(keys.IVServerToClient, "IV server to client");
    AddSecret(keys.KeyClientToServer, "key client to server");
    AddSecret(keys.KeyServerToClient, "key server to client");
    AddSecret(keys.MacClientToServer, "MAC key client to server");
    AddSecret(keys.MacServerToClient, "MAC key server to client");
    EXPECT_EQ(kvfreed::ScanHeld(), 0) << kvfreed::Findings();
    EXPECT_FALSE(kvfreed::Overflowed());
  }
}

}  // namespace
