// Host keys and signatures that no available server sends, made by the
// openssl tool: X.509 certificates carrying RSA and DSA keys (with the name
// string in front and bare, DER and PEM) and ECDSA on every curve of the
// table that the library has, the binary curves included. The tool signs
// the exchange hash; the check must accept exactly what it signed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHHostKeyVerify.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/platform/KvToolRunner.h"

namespace {

// Builds an SSH string: a four-byte length and then the bytes. The DSS case below shows the sizes:
// Str("x509v3-sign-dss") is 4+15 bytes, and with Str of a 40-byte r||s the whole signature is 63.
ByteArray Str(const std::string& S) { return WriteString(BytesOf(S)); }
ByteArray Str(const ByteArray& B) { return WriteString(B); }
ByteArray Cat(std::initializer_list<ByteArray> Parts) {
  ByteArray r;
  for (const auto& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Brings a big-endian integer to exactly N bytes. Leading zero bytes are dropped while the value
// is longer than N, then zeros are put in front. A DER r of 21 bytes that begins with 0x00 becomes
// 20 bytes, and a 19-byte r gains one zero.
ByteArray Pad(const ByteArray& V, size_t N) {
  size_t i = 0;
  while (V.size() - i > N && V[i] == 0) ++i;
  ByteArray r(N - (V.size() - i), 0);
  r.insert(r.end(), V.begin() + ptrdiff_t(i), V.end());
  return r;
}

// The "pub:" block of `openssl ec -text`: hex bytes separated by colons.
ByteArray PublicPointOfText(const std::string& Text) {
  // Collects hex digit pairs from just after "pub:" up to the next "ASN1 OID", skipping colons,
  // spaces and line breaks. For example "04:1a:" yields 0x04, 0x1a. With -conv_form uncompressed
  // the result is the point as the key blob carries it.
  size_t at = Text.find("pub:");
  size_t end = Text.find("ASN1 OID", at);
  ByteArray r;
  std::string hex;
  for (size_t i = at + 4; i < end; ++i)
    if (isxdigit(static_cast<unsigned char>(Text[i]))) {
      hex += Text[i];
      if (hex.size() == 2) {
        r.push_back(uint8_t(std::stoi(hex, nullptr, 16)));
        hex.clear();
      }
    }
  return r;
}

// A client whose validation handler accepts every key and counts its calls, so a case can see
// whether the check reached the handler at all.
struct TAccepting {
  TKvSSHClient Client;
  int Events = 0;
  TAccepting() {
    Client.OnKeyValidate = [this](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++Events;
      Validate = true;
    };
  }
  // Splits the blob the way the client receives it. A blob that cannot be split is reported as an
  // invalid packet with its own text "unsplit", and SSHCheckServerHostKey is not called.
  TKvSSHHostKeyCheck Check(int Negotiated, const ByteArray& KS, const ByteArray& Sig, const ByteArray& H,
                           TKvHashAlgorithm Hash) {
    ByteArray name, cert;
    if (!SSHSplitHostKeyBlob(Negotiated, KS, name, cert)) return {SSH_ERROR_INVALID_PACKET, "unsplit"};
    return SSHCheckServerHostKey(Client, Negotiated, name, KS, cert, Sig, H, Hash);
  }
};

}  // namespace

TEST(KvSSHHostKeyVerifyPeer, X509CertificatesSignedByTheOpensslTool) {
  TKvToolDir dir;
  // The exchange hash is 20 random bytes. openssl dgst -sha1 -sign hashes h.bin with SHA-1 and
  // signs that digest, which matches the SHA1 argument given to the check below.
  ByteArray h = KvRandomBytes(20);
  dir.Write("h.bin", h);
  dir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.der -outform DER -subj /CN=host "
          "-days 2");
  dir.Run("openssl x509 -in rsa.der -inform DER -out rsa.pem");
  // The DSA parameters have a 160-bit q, the size the 20-byte halves of the ssh-dss signature
  // layout are built for.
  dir.Run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 "
          "-out dsap.pem");
  dir.Run("openssl genpkey -paramfile dsap.pem -out dsa.key");
  dir.Run("openssl req -x509 -new -key dsa.key -out dsa.der -outform DER -subj /CN=host -days 2");
  dir.Run("openssl dgst -sha1 -sign rsa.key -out rsa.sig h.bin");
  dir.Run("openssl dgst -sha1 -sign dsa.key -out dsa.sig h.bin");

  ByteArray rsaDer = BytesOf(dir.Read("rsa.der")), rsaPem = BytesOf(dir.Read("rsa.pem"));
  ByteArray dsaDer = BytesOf(dir.Read("dsa.der"));
  // openssl dgst writes the RSA signature value alone, so it is wrapped as an SSH string under the
  // x509v3-sign-rsa name.
  ByteArray rsaSig = Cat({Str("x509v3-sign-rsa"), Str(BytesOf(dir.Read("rsa.sig")))});
  ByteArray r, s;
  // The tool writes the DSA signature as a DER sequence of r and s. It is split, and each half is
  // padded to 20 bytes to give the 40-byte r||s.
  ASSERT_TRUE(KvDSADecodeSignature(BytesOf(dir.Read("dsa.sig")), r, s));
  ByteArray dsaRS = Cat({Pad(r, 20), Pad(s, 20)});
  ByteArray dsaSig = Cat({Str("x509v3-sign-dss"), Str(dsaRS)});
  // Flipping one bit of H must make an otherwise well-formed signature fail with the
  // not-verifiable code, not with a format error.
  ByteArray otherH = h;
  otherH[0] ^= 1;

  struct {
    const char* Name;
    int Negotiated;
    ByteArray KS, Sig, H;
    int Code;
  } const cases[] = {
      {"RSA, name and DER", SSH_PK_X509_RSA, Cat({Str("x509v3-sign-rsa"), rsaDer}), rsaSig, h, 0},
      {"RSA, bare DER", SSH_PK_X509_RSA, rsaDer, rsaSig, h, 0},
      {"RSA, name and PEM", SSH_PK_X509_RSA, Cat({Str("x509v3-sign-rsa"), rsaPem}), rsaSig, h, 0},
      {"RSA, another hash", SSH_PK_X509_RSA, rsaDer, rsaSig, otherH, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
      {"RSA, signature named ssh-rsa", SSH_PK_X509_RSA, rsaDer,
       Cat({Str("ssh-rsa"), Str(BytesOf(dir.Read("rsa.sig")))}), h, SSH_ERROR_KEY_EXCHANGE_FAILED},
      {"DSS, name and DER, 63-byte signature", SSH_PK_X509_DSS, Cat({Str("x509v3-sign-dss"), dsaDer}), dsaSig, h, 0},
      {"DSS, bare DER, 40-byte signature", SSH_PK_X509_DSS, dsaDer, dsaRS, h, 0},
      {"DSS, another hash", SSH_PK_X509_DSS, dsaDer, dsaSig, otherH, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE},
      {"RSA certificate under x509v3-sign-dss", SSH_PK_X509_DSS, rsaDer, dsaSig, h, SSH_ERROR_INVALID_PACKET},
      {"DSA certificate under x509v3-sign-rsa", SSH_PK_X509_RSA, dsaDer, rsaSig, h, SSH_ERROR_INVALID_PACKET},
      {"certificate cut short", SSH_PK_X509_RSA, ByteArray(rsaDer.begin(), rsaDer.end() - 10), rsaSig, h,
       SSH_ERROR_INVALID_PACKET},
      {"ssh-rsa name under x509v3-sign-rsa", SSH_PK_X509_RSA, Cat({Str("ssh-rsa"), rsaDer}), rsaSig, h,
       SSH_ERROR_KEY_EXCHANGE_FAILED},
  };
  // A new client for each case, so the server key read afterwards is the one this case installed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAccepting a;
    TKvSSHHostKeyCheck res = a.Check(c.Negotiated, c.KS, c.Sig, c.H, TKvHashAlgorithm::SHA1);
    EXPECT_EQ(res.ErrorCode, c.Code) << res.ErrorText;
    if (c.Code == 0) {
      // The key the application sees carries its certificate.
      ASSERT_NE(a.Client.ServerKey()->Certificate(), nullptr);
      EXPECT_EQ(a.Client.ServerKey()->KeyFormat(), kffX509);
      // The subject is the /CN=host given to openssl req.
      EXPECT_EQ(a.Client.ServerKey()->Certificate()->SubjectName(), "CN=host");
    }
  }
}

TEST(KvSSHHostKeyVerifyPeer, EcdsaOnEveryAvailableCurveSignedByTheOpensslTool) {
  TKvToolDir dir;
  ByteArray h = KvRandomBytes(32);
  dir.Write("h.bin", h);
  int tested = 0;
  // Walks every curve index of the table; the matching host key index is that curve index added to
  // SSH_PK_ECDSA_FIRST.
  for (int curve = 0; curve < SSH_CURVE_COUNT; ++curve) {
    int hk = SSH_PK_ECDSA_FIRST + curve;
    // The tool knows curve25519 in this form by no name; python3-ecdsa checks
    // that curve (KvSSHCurve25519_peer_test).
    if (!IsHostKeyAvailable(hk) || SSHCurves[curve].Curve == TKvCurve::Curve25519) continue;
    SCOPED_TRACE(SSHHostKeys[hk].Name);
    const char* osslName = KvECCurveName(SSHCurves[curve].Curve);
    TKvHashAlgorithm hash = SSHECDSAHashAlgorithm(curve);
    // The tool's digest follows the curve's hash: SHA-512, SHA-384, and SHA-256 for all other
    // curves.
    const char* dgst = hash == TKvHashAlgorithm::SHA512 ? "-sha512" : hash == TKvHashAlgorithm::SHA384 ? "-sha384" : "-sha256";
    dir.Run(std::string("openssl ecparam -name ") + osslName + " -genkey -noout -out ec.key");
    ByteArray q = PublicPointOfText(dir.Run("openssl ec -in ec.key -text -noout -conv_form uncompressed"));
    dir.Run(std::string("openssl dgst ") + dgst + " -sign ec.key -out ec.sig h.bin");
    ByteArray r, s;
    ASSERT_TRUE(KvDSADecodeSignature(BytesOf(dir.Read("ec.sig")), r, s));
    // The key blob is the key name, the curve identifier and the point, each as an SSH string. The
    // signature is the name followed by a string holding the mpints r and s.
    ByteArray ks = Cat({Str(SSHHostKeys[hk].Name), Str(SSHCurves[curve].Name), Str(q)});
    ByteArray sig = Cat({Str(SSHHostKeys[hk].Name), Str(Cat({WriteMPInt(r), WriteMPInt(s)}))});
    TAccepting a;
    // The Hash argument stays SHA-256 on every curve, yet signatures made with SHA-384 or SHA-512
    // are expected to pass. The ECDSA check therefore takes its hash from the curve.
    TKvSSHHostKeyCheck res = a.Check(hk, ks, sig, h, TKvHashAlgorithm::SHA256);
    EXPECT_EQ(res.ErrorCode, 0) << res.ErrorText;
    EXPECT_EQ(a.Events, 1);
    // A point off the curve is no key.
    q.back() ^= 1;
    ByteArray bad = Cat({Str(SSHHostKeys[hk].Name), Str(SSHCurves[curve].Name), Str(q)});
    // The altered point is refused before the handler runs, so the event count stays at one.
    EXPECT_EQ(a.Check(hk, bad, sig, h, TKvHashAlgorithm::SHA256).ErrorCode, SSH_ERROR_INVALID_PACKET);
    EXPECT_EQ(a.Events, 1);
    ++tested;
  }
  // At least twelve curves must have been checked, not counting those skipped above.
  EXPECT_GE(tested, 12);
}
