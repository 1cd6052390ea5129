// The server host-key check: which key is taken (trusted keys, the
// validation handler, never by default), in which order the steps run (the
// kind before any event, the event before the signature), the signature
// layouts of every kind and the codes of each failure.
#include "ssh_client/KvSSHHostKeyVerify.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// Builds an SSH string: a four-byte length, then the bytes; Str("ssh-dss") is 4+7 = 11 bytes.
ByteArray Str(const std::string& S) { return WriteString(BytesOf(S)); }
ByteArray Str(const ByteArray& B) { return WriteString(B); }
ByteArray Cat(std::initializer_list<ByteArray> Parts) {
  ByteArray r;
  for (const auto& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Puts zeros in front of a big-endian value until it is N bytes long, so a 19-byte r becomes 20
// bytes.
ByteArray Pad(const ByteArray& V, size_t N) {
  ByteArray r(N - V.size(), 0);
  r.insert(r.end(), V.begin(), V.end());
  return r;
}

// Host keys made in-process, with their blobs and signers in wire form.
struct TRSAHost {
  TKvRSAKeyMaterial M;
  ByteArray N, E;
  // Uses a 1024-bit key, so a raw signature value is 128 bytes long.
  TRSAHost() {
    M.Generate(1024);
    M.GetPublic(N, E);
  }
  // The ssh-rsa blob is the name, then e and n as mpints, with e first.
  ByteArray Blob() const { return Cat({Str("ssh-rsa"), WriteMPInt(E), WriteMPInt(N)}); }
  // The raw signature value over H, made with SHA-1, which is the hash every RSA case here uses.
  ByteArray Raw(const ByteArray& H) const { return M.Sign(TKvHashAlgorithm::SHA1, H); }
  // Name defaults to ssh-rsa. Passing another name builds a signature whose name disagrees with
  // the key.
  ByteArray Sign(const ByteArray& H, const std::string& Name = "ssh-rsa") const {
    return Cat({Str(Name), Str(Raw(H))});
  }
};

struct TDSSHost {
  TKvDSAKeyMaterial M;
  ByteArray P, Q, G, Y;
  TDSSHost() {
    // Uses a 160-bit q, the size the ssh-dss layout of two 20-byte halves is built for.
    M.Generate(1024, 160);
    M.GetPublic(P, Q, G, Y);
  }
  ByteArray Blob() const { return Cat({Str("ssh-dss"), WriteMPInt(P), WriteMPInt(Q), WriteMPInt(G), WriteMPInt(Y)}); }
  // r || s, 20 bytes each.
  ByteArray RS(const ByteArray& H) const {
    ByteArray r, s;
    // The DER signature is split into r and s, and each part is padded to 20 bytes.
    KvDSADecodeSignature(M.Sign(TKvHashAlgorithm::SHA1, H), r, s);
    return Cat({Pad(r, 20), Pad(s, 20)});
  }
};

struct TECHost {
  int Curve;
  TKvECKeyMaterial M;
  ByteArray X, Y;
  // Curve is an index into SSHCurves. The key name is the host key entry at SSH_PK_ECDSA_FIRST
  // plus that index.
  explicit TECHost(int CurveIndex) : Curve(CurveIndex) {
    M.SetCurve(SSHCurves[Curve].Curve);
    M.Generate();
    M.GetPublicPoint(X, Y);
  }
  std::string Name() const { return SSHHostKeys[SSH_PK_ECDSA_FIRST + Curve].Name; }
  // CurveId replaces the table's curve identifier, and Prefix replaces the leading point byte,
  // where 4 marks an uncompressed point. Both let cases build blobs the check must refuse.
  ByteArray Blob(const std::string& CurveId = "", uint8_t Prefix = 4) const {
    return Cat({Str(Name()), Str(CurveId.empty() ? SSHCurves[Curve].Name : CurveId),
                Str(Cat({ByteArray{Prefix}, X, Y}))});
  }
  // SigName replaces the key name inside the signature, for the cases where the two names
  // disagree.
  ByteArray Sign(const ByteArray& H, TKvHashAlgorithm Hash, const std::string& SigName = "") const {
    ByteArray r, s;
    KvDSADecodeSignature(M.Sign(Hash, H), r, s);
    return Cat({Str(SigName.empty() ? Name() : SigName), Str(Cat({WriteMPInt(r), WriteMPInt(s)}))});
  }
};

// These are function-local statics, so each key is generated once on first use and then shared by
// every test.
const TRSAHost& RSAHost() {
  static TRSAHost k;
  return k;
}
const TDSSHost& DSSHost() {
  static TDSSHost k;
  return k;
}

// Fixed hash values: 20 bytes for the SHA-1 cases and 32 bytes for the ECDSA ones.
ByteArray H20() { return ByteArray(20, 0x5c); }
ByteArray H32() { return ByteArray(32, 0xa3); }

// A client whose validation handler answers as told and counts its calls.
struct TClientSetup {
  TKvSSHClient Client;
  TKvSSHMemoryKeyStorage Trusted;
  int Events = 0;
  // Starts as true, so a false reading afterwards proves the handler was called with Validate set
  // to false.
  bool FlagSeen = true;

  // Raise: the handler says yes, then fails.
  void Handler(bool Accept, bool Raise = false) {
    // Throwing after setting Validate to true checks that the check does not keep the yes of a
    // handler that then fails.
    Client.OnKeyValidate = [this, Accept, Raise](TKvSSHClass*, const TKvSSHKey&, bool& Validate) {
      ++Events;
      FlagSeen = Validate;
      if (Accept) Validate = true;
      if (Raise) throw std::runtime_error("handler failed");
    };
  }
  void Trust(const ByteArray& Blob) {
    TKvSSHKey k;
    // The key is imported from its blob with an empty type name. The client is then given the
    // address of this object's own storage.
    ASSERT_EQ(k.ImportPublicKeyBlob("", Blob), 0);
    Trusted.Add(k);
    Client.SetTrustedKeys(&Trusted);
  }
  // Hash defaults to SHA-1. ECDSA cases also get this default and still verify, because the hash
  // comes from their curve.
  TKvSSHHostKeyCheck Check(int Negotiated, const ByteArray& Blob, const ByteArray& Sig, const ByteArray& H,
                           TKvHashAlgorithm Hash = TKvHashAlgorithm::SHA1) {
    ByteArray name, cert;
    if (!SSHSplitHostKeyBlob(Negotiated, Blob, name, cert)) return {SSH_ERROR_INVALID_PACKET, "unsplit"};
    return SSHCheckServerHostKey(Client, Negotiated, name, Blob, cert, Sig, H, Hash);
  }
};

}  // namespace

TEST(KvSSHHostKeyVerify, KindFromTheNameAndTheNegotiatedAlgorithm) {
  // A kind is returned only when the name and the negotiated algorithm agree. A mismatch, an
  // unknown name, a name in different case, or a negative index all give none.
  struct {
    const char* Name;
    int Negotiated;
    int Kind;
  } const cases[] = {
      {"ssh-rsa", SSH_PK_RSA, SSH_HOSTKEY_KIND_RSA},
      {"ssh-dss", SSH_PK_DSS, SSH_HOSTKEY_KIND_DSS},
      {"x509v3-sign-rsa", SSH_PK_X509_RSA, SSH_HOSTKEY_KIND_X509_RSA},
      {"x509v3-sign-dss", SSH_PK_X509_DSS, SSH_HOSTKEY_KIND_X509_DSS},
      {"ecdsa-sha2-nistp256", SSH_PK_ECDSA_FIRST, SSH_HOSTKEY_KIND_ECDSA},
      {"ecdsa-sha2-nistk163", SSH_PK_ECDSA_FIRST + 3, SSH_HOSTKEY_KIND_ECDSA},
      {"ssh-rsa", SSH_PK_DSS, SSH_HOSTKEY_KIND_NONE},
      {"ssh-rsa", SSH_PK_X509_RSA, SSH_HOSTKEY_KIND_NONE},
      {"ecdsa-sha2-nistp256", SSH_PK_RSA, SSH_HOSTKEY_KIND_NONE},
      {"ssh-dss", SSH_PK_ECDSA_FIRST, SSH_HOSTKEY_KIND_NONE},
      {"ssh-ed25519", SSH_PK_RSA, SSH_HOSTKEY_KIND_NONE},
      {"pgp-sign-rsa", SSH_PK_PGP_RSA, SSH_HOSTKEY_KIND_NONE},
      {"SSH-RSA", SSH_PK_RSA, SSH_HOSTKEY_KIND_NONE},
      {"ssh-rsa", -1, SSH_HOSTKEY_KIND_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(SSHHostKeyKind(BytesOf(c.Name), c.Negotiated), c.Kind) << c.Name;
}

TEST(KvSSHHostKeyVerify, HostKeyBlobIsSplitIntoNameAndCertificate) {
  ByteArray name, cert;
  // An ssh-rsa blob carries no certificate.
  ASSERT_TRUE(SSHSplitHostKeyBlob(SSH_PK_RSA, RSAHost().Blob(), name, cert));
  EXPECT_EQ(StringOf(name), "ssh-rsa");
  EXPECT_TRUE(cert.empty());
  // Six bytes are enough here, because the split only separates the name from the rest and does
  // not parse the certificate.
  ByteArray der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82};
  ASSERT_TRUE(SSHSplitHostKeyBlob(SSH_PK_X509_RSA, Cat({Str("x509v3-sign-rsa"), der}), name, cert));
  EXPECT_EQ(StringOf(name), "x509v3-sign-rsa");
  EXPECT_EQ(cert, der);
  // A bare certificate: the negotiated name, the whole blob.
  ASSERT_TRUE(SSHSplitHostKeyBlob(SSH_PK_X509_DSS, der, name, cert));
  EXPECT_EQ(StringOf(name), "x509v3-sign-dss");
  EXPECT_EQ(cert, der);
  // A blob without a name string splits only under an x509 algorithm. Under ssh-rsa, both a bare
  // certificate and an empty blob fail.
  EXPECT_FALSE(SSHSplitHostKeyBlob(SSH_PK_RSA, der, name, cert));
  EXPECT_FALSE(SSHSplitHostKeyBlob(SSH_PK_RSA, {}, name, cert));
}

// Who takes the key: trusted keys first, then the handler, and nobody by
// default. A rejected key gives 109 even when its signature is garbage: it
// is never used to verify anything.
TEST(KvSSHHostKeyVerify, KeyIsTakenOnlyByTrustOrAnExplicitYes) {
  const TRSAHost& host = RSAHost();
  // The garbage signature has the right name, and its body is 128 bytes, the length of a real
  // signature value for this key.
  ByteArray good = host.Sign(H20()), garbage = Cat({Str("ssh-rsa"), Str(ByteArray(128, 7))});
  // A second key. The Lacks cases trust it, so a storage is set but does not hold the server's
  // key.
  TRSAHost other;
  enum TTrust { None, Holds, Lacks };
  struct {
    const char* Name;
    TTrust Trust;
    int Handler;  // -1 none, 0 does nothing, 1 accepts, 2 accepts and raises
    bool GoodSignature;
    int Code;
    int Events;
  } const cases[] = {
      {"handler accepts", None, 1, true, 0, 1},
      {"handler accepts, bad signature", None, 1, false, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"handler accepts, then raises", None, 2, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"storage lacks the key, handler accepts, then raises", Lacks, 2, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"handler does nothing", None, 0, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"handler does nothing, bad signature", None, 0, false, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"neither storage nor handler", None, -1, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 0},
      {"storage holds the key, handler set", Holds, 0, true, 0, 0},
      {"storage holds the key, bad signature", Holds, -1, false, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 0},
      {"storage lacks the key, handler does nothing", Lacks, 0, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"storage lacks the key, handler accepts", Lacks, 1, true, 0, 1},
      {"storage lacks the key, no handler", Lacks, -1, true, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TClientSetup s;
    if (c.Trust == Holds) s.Trust(host.Blob());
    if (c.Trust == Lacks) s.Trust(other.Blob());
    if (c.Handler >= 0) s.Handler(c.Handler >= 1, c.Handler == 2);
    // Every case checks the same server key; only the trust, the handler and the signature change.
    // The event counts show that a trusted key never reaches the handler, while a storage that
    // lacks the key falls back to it.
    TKvSSHHostKeyCheck r = s.Check(SSH_PK_RSA, host.Blob(), c.GoodSignature ? good : garbage, H20());
    EXPECT_EQ(r.ErrorCode, c.Code);
    EXPECT_EQ(bool(r), c.Code == 0);
    EXPECT_EQ(s.Events, c.Events);
    if (s.Events) {  // the handler starts from a rejection
      EXPECT_FALSE(s.FlagSeen);
    }
    if (c.Code == SSH_ERROR_HOST_KEY_NOT_VERIFIABLE) {
      EXPECT_EQ(r.ErrorText, "Host key not verifiable");
    }
    // The key the application sees afterwards is the server's.
    if (c.Trust != None || c.Handler >= 0) {
      // Whether accepted or refused, the client holds the server's key afterwards. Its n is
      // compared in normalized mpint form.
      EXPECT_EQ(s.Client.ServerKey()->RSAModulus(), TKvSSHKey::NormalizeMPInt(host.N));
    }
  }
}

// A handler that runs out of memory is a fault of the program, not a
// refusal: it passes on.
TEST(KvSSHHostKeyVerify, FatalFailureOfTheHandlerPassesOn) {
  TClientSetup s;
  s.Client.OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool&) { throw std::bad_alloc(); };
  // Here std::bad_alloc leaves Check, unlike the std::runtime_error in the test above, which ended
  // as a refusal.
  EXPECT_THROW(s.Check(SSH_PK_RSA, RSAHost().Blob(), RSAHost().Sign(H20()), H20()), std::bad_alloc);
}

TEST(KvSSHHostKeyVerify, FailuresOfEveryKindGiveTheirCodes) {
  const TRSAHost& rsa = RSAHost();
  const TDSSHost& dss = DSSHost();
  TECHost p256(0), p384(1);
  ByteArray h = H20(), h32 = H32();
  ByteArray rsaShort = rsa.Blob();
  // Dropping three bytes cuts into the mpint n, so the blob fails to parse before the handler
  // runs.
  rsaShort.resize(rsaShort.size() - 3);
  // The DSS layouts named in the cases are: bare r||s, 40 bytes; the ssh-dss string, 4+7+4+40 =
  // 55; x509v3-sign-dss, 4+15+4+40 = 63; and pgp-sign-dss with its 25 bytes, 4+12+25+40 = 81. The
  // 56-byte case is one byte over 55, and a 55-byte layout under another name counts as a format
  // error.
  ByteArray dssRS = dss.RS(h);
  // A well-formed signature made over a different hash.
  ByteArray sigOther = rsa.Sign(ByteArray(20, 1));

  struct {
    const char* Name;
    int Negotiated;
    ByteArray Blob, Sig, H;
    int Code;
    int Events;  // how often the validation handler ran
  } const cases[] = {
      {"RSA", SSH_PK_RSA, rsa.Blob(), rsa.Sign(h), h, 0, 1},
      {"ssh-rsa key, ssh-dss negotiated", SSH_PK_DSS, rsa.Blob(), rsa.Sign(h), h, SSH_ERROR_KEY_EXCHANGE_FAILED, 0},
      {"ecdsa key, ssh-rsa negotiated", SSH_PK_RSA, p256.Blob(), p256.Sign(h32, TKvHashAlgorithm::SHA256), h32,
       SSH_ERROR_KEY_EXCHANGE_FAILED, 0},
      {"RSA signature named rsa-sha2-256", SSH_PK_RSA, rsa.Blob(), rsa.Sign(h, "rsa-sha2-256"), h,
       SSH_ERROR_KEY_EXCHANGE_FAILED, 1},
      // A signature that does not verify: the host key is not verifiable.
      {"RSA signature over another hash", SSH_PK_RSA, rsa.Blob(), sigOther, h, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"RSA signature cut short", SSH_PK_RSA, rsa.Blob(), ByteArray(sigOther.begin(), sigOther.end() - 1), h,
       SSH_ERROR_INVALID_PACKET, 1},
      {"RSA key blob cut short", SSH_PK_RSA, rsaShort, rsa.Sign(h), h, SSH_ERROR_INVALID_PACKET, 0},
      {"DSS bare r and s (40)", SSH_PK_DSS, dss.Blob(), dssRS, h, 0, 1},
      {"DSS ssh-dss string (55)", SSH_PK_DSS, dss.Blob(), Cat({Str("ssh-dss"), Str(dssRS)}), h, 0, 1},
      // A signature that names another algorithm than the key's.
      {"DSS x509v3-sign-dss string (63) under ssh-dss", SSH_PK_DSS, dss.Blob(),
       Cat({Str("x509v3-sign-dss"), Str(dssRS)}), h, SSH_ERROR_KEY_EXCHANGE_FAILED, 1},
      {"DSS pgp-sign-dss layout (81) under ssh-dss", SSH_PK_DSS, dss.Blob(),
       Cat({Str("pgp-sign-dss"), ByteArray(25, 0), dssRS}), h, SSH_ERROR_KEY_EXCHANGE_FAILED, 1},
      {"DSS 56 bytes", SSH_PK_DSS, dss.Blob(), Cat({Str("ssh-dss"), Str(dssRS), ByteArray{0}}), h,
       SSH_ERROR_INVALID_PACKET, 1},
      {"DSS 55 bytes of another name", SSH_PK_DSS, dss.Blob(), Cat({Str("ssh-dsx"), Str(dssRS)}), h,
       SSH_ERROR_INVALID_PACKET, 1},
      {"DSS over another hash", SSH_PK_DSS, dss.Blob(), dss.RS(ByteArray(20, 2)), h, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE,
       1},
      {"ECDSA P-256", SSH_PK_ECDSA_FIRST, p256.Blob(), p256.Sign(h32, TKvHashAlgorithm::SHA256), h32, 0, 1},
      {"ECDSA P-384 hashes with SHA-384", SSH_PK_ECDSA_FIRST + 1, p384.Blob(),
       p384.Sign(h32, TKvHashAlgorithm::SHA384), h32, 0, 1},
      {"ECDSA P-384 signed with SHA-256", SSH_PK_ECDSA_FIRST + 1, p384.Blob(),
       p384.Sign(h32, TKvHashAlgorithm::SHA256), h32, SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, 1},
      {"ECDSA P-256 signature named after P-384", SSH_PK_ECDSA_FIRST, p256.Blob(),
       p256.Sign(h32, TKvHashAlgorithm::SHA256, "ecdsa-sha2-nistp384"), h32, SSH_ERROR_KEY_EXCHANGE_FAILED, 1},
      {"ECDSA unknown curve identifier", SSH_PK_ECDSA_FIRST, p256.Blob("nistp999"),
       p256.Sign(h32, TKvHashAlgorithm::SHA256), h32, SSH_ERROR_INVALID_PACKET, 0},
      {"ECDSA point not beginning with 4", SSH_PK_ECDSA_FIRST, p256.Blob("", 2),
       p256.Sign(h32, TKvHashAlgorithm::SHA256), h32, SSH_ERROR_INVALID_PACKET, 0},
      {"ECDSA P-384 key under nistp256", SSH_PK_ECDSA_FIRST, p384.Blob(), p384.Sign(h32, TKvHashAlgorithm::SHA384),
       h32, SSH_ERROR_INVALID_PACKET, 0},
      {"ECDSA signature name of 20 bytes", SSH_PK_ECDSA_FIRST, p256.Blob(),
       p256.Sign(h32, TKvHashAlgorithm::SHA256, "ecdsa-sha2-nistp2560"), h32, SSH_ERROR_INVALID_PACKET, 1},
      {"ECDSA signature not ecdsa-sha2-", SSH_PK_ECDSA_FIRST, p256.Blob(),
       p256.Sign(h32, TKvHashAlgorithm::SHA256, "ssh-ecdsa-sha2-nistp"), h32, SSH_ERROR_INVALID_PACKET, 1},
      {"ECDSA signature without s", SSH_PK_ECDSA_FIRST, p256.Blob(),
       Cat({Str(p256.Name()), Str(WriteMPInt(ByteArray(32, 9)))}), h32, SSH_ERROR_INVALID_PACKET, 1},
      {"empty signature", SSH_PK_ECDSA_FIRST, p256.Blob(), {}, h32, SSH_ERROR_INVALID_PACKET, 1},
  };
  // The handler accepts every key, so each code comes from the check itself. The Events column
  // shows that failures in the key blob or its kind stop before the handler, while signature
  // failures come after it, empty signature included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TClientSetup s;
    s.Handler(true);
    TKvSSHHostKeyCheck r = s.Check(c.Negotiated, c.Blob, c.Sig, c.H);
    EXPECT_EQ(r.ErrorCode, c.Code) << r.ErrorText;
    EXPECT_EQ(s.Events, c.Events);
    // ecdsa-sha2-nistp2560 and ssh-ecdsa-sha2-nistp are both 20 bytes, one more than
    // ecdsa-sha2-nistp256, and both count as format errors.
    if (c.Code == SSH_ERROR_INVALID_PACKET) {
      EXPECT_EQ(r.ErrorText, "Invalid packet");
    }
    if (c.Code == SSH_ERROR_KEY_EXCHANGE_FAILED) {
      EXPECT_EQ(r.ErrorText, "Key exchange failed");
    }
  }
}

TEST(KvSSHHostKeyVerify, ShortRSASignatureValueIsPaddedToTheModulus) {
  const TRSAHost& host = RSAHost();
  // Look for an H whose signature begins with a zero byte (one in 256).
  ByteArray h(20, 0), raw;
  // Two bytes of i vary H. With 20000 tries at one chance in 256 each, a failed search is very
  // unlikely, and the ASSERT below catches one.
  for (int i = 0; i < 20000; ++i) {
    h[0] = uint8_t(i);
    h[1] = uint8_t(i >> 8);
    raw = host.Raw(h);
    if (raw[0] == 0) break;
  }
  ASSERT_EQ(raw[0], 0);
  TClientSetup s;
  s.Handler(true);
  // With its zero byte dropped, the signature value is 127 bytes for this 1024-bit key. It must be
  // accepted, and so must the full 128 bytes.
  ByteArray stripped(raw.begin() + 1, raw.end());
  EXPECT_TRUE(s.Check(SSH_PK_RSA, host.Blob(), Cat({Str("ssh-rsa"), Str(stripped)}), h));
  EXPECT_TRUE(s.Check(SSH_PK_RSA, host.Blob(), Cat({Str("ssh-rsa"), Str(raw)}), h));
}

TEST(KvSSHHostKeyVerify, EveryAvailableCurveVerifiesWithItsHash) {
  ByteArray h = H32();
  int tested = 0;
  for (int curve = 0; curve < SSH_CURVE_COUNT; ++curve) {
    // Unlike the peer test, no curve is skipped here apart from unavailable ones, and the count
    // below requires that none is unavailable.
    if (!IsHostKeyAvailable(SSH_PK_ECDSA_FIRST + curve)) continue;
    SCOPED_TRACE(SSHCurves[curve].Name);
    TECHost host(curve);
    TKvHashAlgorithm hash = SSHECDSAHashAlgorithm(curve);
    TClientSetup s;
    s.Handler(true);
    // Check gets its default SHA-1 argument, yet each curve verifies with its own hash.
    EXPECT_TRUE(s.Check(SSH_PK_ECDSA_FIRST + curve, host.Blob(), host.Sign(h, hash), h));
    EXPECT_EQ(s.Client.ServerKey()->Curve(), curve);
    // The primitive on its own.
    ByteArray r, sv;
    KvDSADecodeSignature(host.M.Sign(hash, h), r, sv);
    // The bare verifier takes H, the point coordinates, the curve index, r and s. Any other H must
    // fail.
    EXPECT_TRUE(SSHVerifyECDSASignature(h, host.X, host.Y, curve, r, sv));
    EXPECT_FALSE(SSHVerifyECDSASignature(ByteArray(32, 0), host.X, host.Y, curve, r, sv));
    ++tested;
  }
  EXPECT_EQ(tested, SSH_CURVE_COUNT);
  EXPECT_EQ(SSHECDSAHashAlgorithm(8), TKvHashAlgorithm::SHA384);   // nistk283
  EXPECT_EQ(SSHECDSAHashAlgorithm(11), TKvHashAlgorithm::SHA512);  // the 571-bit curve
  EXPECT_EQ(SSHECDSAHashAlgorithm(6), TKvHashAlgorithm::SHA256);   // nistk233

  const TDSSHost& dss = DSSHost();
  ByteArray rs = dss.RS(H20());
  // Splits the 40-byte r||s into its two 20-byte halves.
  ByteArray r(rs.begin(), rs.begin() + 20), s(rs.begin() + 20, rs.end());
  EXPECT_TRUE(SSHVerifyDSSSignature(H20(), dss.P, dss.Q, dss.G, dss.Y, r, s));
  EXPECT_FALSE(SSHVerifyDSSSignature(ByteArray(20, 0), dss.P, dss.Q, dss.G, dss.Y, r, s));
}

// Registered handlers: the first that knows a name gives the kind; the first
// that takes the check decides it, with its own code and text.
TEST(KvSSHHostKeyVerify, RegisteredHostKeyHandlersDecideWhatTheyTake) {
  // HostKeyKind answers only for Known and returns -1 for any other name. CheckHostKey records
  // each offer and its kind, declines when Take is false, and otherwise decides with Code and
  // Text. OfferedKind starts at -2, so a handler that was never asked can be told apart.
  struct THandler : TKvSSHHostKeyHandler {
    std::string Known;
    int Kind = 100;
    bool Take = true;
    int Code = 0;
    std::string Text;
    int Offered = 0, OfferedKind = -2;
    int HostKeyKind(const ByteArray& Name) override { return StringOf(Name) == Known ? Kind : -1; }
    bool CheckHostKey(int K, const ByteArray&, TKvHashAlgorithm, const ByteArray&, const ByteArray&, int& ErrorCode,
                      std::string& ErrorText) override {
      ++Offered;
      OfferedKind = K;
      if (!Take) return false;
      ErrorCode = Code;
      ErrorText = Text;
      return true;
    }
  };
  // The name ssh-ed25519 is not in the host key table; its bytes matter only to a handler that
  // takes it.
  ByteArray ed = Cat({Str("ssh-ed25519"), Str(ByteArray(32, 1))});
  ByteArray edSig = Cat({Str("ssh-ed25519"), Str(ByteArray(64, 2))});

  {  // A handler for a name the table lacks accepts it; nobody else is asked.
    TClientSetup s;
    s.Handler(true);
    THandler a, b;
    a.Known = "ssh-ed25519";
    s.Client.AddHostKeyHandler(&a);
    s.Client.AddHostKeyHandler(&b);
    // The negotiated algorithm is ssh-rsa, yet the taken key passes: a handler that takes the
    // check is not held to the negotiated algorithm, and no validation event runs.
    EXPECT_TRUE(s.Check(SSH_PK_RSA, ed, edSig, H20()));
    EXPECT_EQ(a.OfferedKind, 100);
    EXPECT_EQ(b.Offered, 0);
    EXPECT_EQ(s.Events, 0);
  }
  {  // Its refusal carries its own code and text.
    TClientSetup s;
    THandler a;
    a.Known = "ssh-ed25519";
    a.Code = 42;
    a.Text = "not today";
    // No OnKeyValidate is set, and the handler's Code and Text come back unchanged.
    s.Client.AddHostKeyHandler(&a);
    TKvSSHHostKeyCheck r = s.Check(SSH_PK_RSA, ed, edSig, H20());
    EXPECT_EQ(r.ErrorCode, 42);
    EXPECT_EQ(r.ErrorText, "not today");
  }
  {  // Handlers that decline leave the built-in check: an unknown name is 103,
     // a table name goes on as usual with the table's kind.
    TClientSetup s;
    s.Handler(true);
    THandler a;
    a.Known = "ssh-ed25519";
    a.Take = false;
    s.Client.AddHostKeyHandler(&a);
    EXPECT_EQ(s.Check(SSH_PK_RSA, ed, edSig, H20()).ErrorCode, SSH_ERROR_KEY_EXCHANGE_FAILED);
    EXPECT_EQ(a.Offered, 1);
    EXPECT_TRUE(s.Check(SSH_PK_RSA, RSAHost().Blob(), RSAHost().Sign(H20()), H20()));
    // Handlers are offered table names too, with the table's kind, because a.HostKeyKind returns
    // -1 for ssh-rsa. The accepted check raises Events to one.
    EXPECT_EQ(a.OfferedKind, SSH_HOSTKEY_KIND_RSA);
    EXPECT_EQ(s.Events, 1);
    // A handler's kind for a table name does not lift the negotiated rule.
    a.Known = "ssh-rsa";
    a.Kind = SSH_HOSTKEY_KIND_RSA;
    // Now a.HostKeyKind claims ssh-rsa, yet ssh-dss negotiated still fails before the handler, so
    // Events stays at one.
    EXPECT_EQ(s.Check(SSH_PK_DSS, RSAHost().Blob(), RSAHost().Sign(H20()), H20()).ErrorCode,
              SSH_ERROR_KEY_EXCHANGE_FAILED);
    EXPECT_EQ(s.Events, 1);
  }
}
