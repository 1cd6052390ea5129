// "ecdh-sha2-curve25519" with an "ecdsa-sha2-curve25519" host key, and keys of
// that curve signing, against python3-ecdsa computing on the curve from its
// own definition (tests/peers/weierstrass25519.py). No server offers these
// names, so the server's side of the exchange is scripted: the script makes
// the server's point, the host key and its signature over H from what the
// client sent.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "ssh_client/KvSSHConstants.h"
#include "tests/TestBytes.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

// The script's NAME=hex lines; its exit code in Exit.
std::map<std::string, ByteArray> RunScript(const std::vector<std::string>& Args, int* Exit = nullptr,
                                           std::string* Output = nullptr) {
  std::vector<std::string> argv{"/usr/bin/python3", "-W", "ignore",
                                std::string(KV_SOURCE_DIR) + "/tests/peers/weierstrass25519.py"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  TKvCommandResult r = KvRunCommand(argv, 60000);
  if (Exit) *Exit = r.ExitCode;
  if (Output) *Output = r.Output;
  std::map<std::string, ByteArray> values;
  static const std::regex line("^([A-Z]+)=([0-9a-f]*)$");
  for (const auto& l : KvGrepLines(r.Output, line)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) values[m[1]] = Hex(m[2].str());
  }
  return values;
}

const char kServerLine[] = "SSH-2.0-OpenSSH_9.2p1";

// A client that has sent its KEXINIT and KEX_ECDH_INIT to a server offering
// only the curve25519 exchange and host key.
struct TCurveExchange {
  TKvSSHClient C;
  TScriptedServer S;
  ByteArray ServerKexInit = KexInitPayload({"ecdh-sha2-curve25519", "ecdsa-sha2-curve25519", "aes128-ctr",
                                            "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none"});
  ByteArray ValidatedBlob;
  int ValidatedCurve = -1;

  TCurveExchange() {
    for (int i = 0; i < SSH_KEX_COUNT; ++i) C.SetKexAlgorithms(i, true);
    C.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey& Key, bool& Validate) {
      ValidatedBlob = Key.PublicKeyBlob();
      ValidatedCurve = Key.Curve();
      Validate = true;
    };
    S.Attach(C);
    C.Open();
    S.Send(std::string(kServerLine) + "\r\n");
    S.SendPacket(ServerKexInit);
    S.Pump(C);
  }

  // The script's answer to what the client sent.
  std::map<std::string, ByteArray> ServerSide() {
    auto payloads = S.ClientPayloads();
    EXPECT_GE(payloads.size(), 2u);
    if (payloads.size() < 2) return {};
    EXPECT_EQ(payloads[0].at(0), SSH_MSG_KEXINIT);
    EXPECT_EQ(payloads[1].at(0), SSH_MSG_KEX_ECDH_INIT);
    TKvSSHReader r(payloads[1].data() + 1, payloads[1].size() - 1);
    ByteArray qc = r.String();
    EXPECT_EQ(qc.size(), 65u);
    return RunScript({"kex", ToHex(BytesOf(S.ClientLine())), ToHex(BytesOf(kServerLine)), ToHex(payloads[0]),
                      ToHex(ServerKexInit), ToHex(qc)});
  }

  void Reply(const ByteArray& KS, const ByteArray& QS, const ByteArray& Signature) {
    S.SendPacket(TKvSSHWriter(SSH_MSG_KEX_ECDH_REPLY).String(KS).String(QS).String(Signature).Take());
    S.Pump(C);
  }

  bool SentNewKeys() const {
    for (uint8_t m : S.ClientMessageNumbers())
      if (m == SSH_MSG_NEWKEYS) return true;
    return false;
  }
};

}  // namespace

// The client and the script agree on K and H, the client reads the script's
// host-key blob as a key of curve 12 and takes its signature over H; a
// signature over another H is refused before NEWKEYS.
TEST(Curve25519WithPythonEcdsa, ScriptedExchangeAgreesOnTheSessionAndTheHostKey) {
  {
    TCurveExchange x;
    auto v = x.ServerSide();
    ASSERT_EQ(v.count("H"), 1u) << "the script gave no answer";
    x.Reply(v["KS"], v["QS"], v["SIG"]);
    EXPECT_TRUE(x.S.Errors.empty());
    EXPECT_TRUE(x.SentNewKeys());
    EXPECT_EQ(x.C.SessionIdentifier(), v["H"]);
    EXPECT_EQ(x.ValidatedBlob, v["KS"]);
    EXPECT_EQ(x.ValidatedCurve, 12);
    EXPECT_EQ(x.C.NegotiatedKex(), FindKexIndex("ecdh-sha2-curve25519"));
    EXPECT_EQ(x.C.NegotiatedHostKey(), FindHostKeyIndex("ecdsa-sha2-curve25519"));
  }
  {
    // The script signs its own H; this client computes another one.
    TCurveExchange x;
    auto v = x.ServerSide();
    ASSERT_EQ(v.count("SIG"), 1u);
    ByteArray otherSig = v["SIG"];
    TCurveExchange y;
    auto w = y.ServerSide();
    ASSERT_EQ(w.count("SIG"), 1u);
    // y's host key and point with x's signature: the key is taken, the
    // signature does not verify (the client's code for that, as on every
    // curve).
    y.Reply(w["KS"], w["QS"], otherSig);
    EXPECT_EQ(y.ValidatedCurve, 12);
    EXPECT_EQ(y.S.Errors, std::vector<int>{SSH_ERROR_HOST_KEY_NOT_VERIFIABLE});
    EXPECT_FALSE(y.SentNewKeys());
  }
}

// A private key of curve 12 read from its DER (explicit parameters) signs as
// "ecdsa-sha2-curve25519"; the script verifies the signature with the key of
// the public blob, and refuses it over other data.
TEST(Curve25519WithPythonEcdsa, KeysOfTheCurveSignWhatPythonVerifies) {
  auto key = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 12);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Curve(), 12);
  const ByteArray& blob = key->PublicKeyBlob();
  ASSERT_GE(blob.size(), 15u);
  EXPECT_EQ(ByteArray(blob.begin(), blob.begin() + 15), SSHStr::BlobPrefixEcdsa21);
  ByteArray data = BytesOf("session identifier and request"), sig;
  ASSERT_EQ(key->SignData("ecdsa-sha2-curve25519", data, sig), 0);
  int exit = -1;
  std::string out;
  RunScript({"verify", ToHex(blob), ToHex(data), ToHex(sig)}, &exit, &out);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("verified"), std::string::npos) << out;
  data.back() ^= 1;
  RunScript({"verify", ToHex(blob), ToHex(data), ToHex(sig)}, &exit, &out);
  EXPECT_EQ(exit, 1) << out;
}
