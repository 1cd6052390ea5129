// TKvSSHKey: the data model, copying, digests and the provider key material.
// The text and blob formats are in KvSSHPublicKeyFormats.cpp.
#include <stdexcept>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyFormats.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

TKvSSHKey::~TKvSSHKey() = default;

// The copy is made before the slot changes: Value may be a view of it.
static void ReplaceSecret(TKvSecretBytes& Slot, std::span<const uint8_t> Value) {
  // The old secret ends up in copy after the swap and goes with it at return.
  TKvSecretBytes copy(Value);
  Slot.swap(copy);
}

void TKvSSHKey::SetPrivateKeyDER(std::span<const uint8_t> Value) { ReplaceSecret(FPrivateKeyDER, Value); }
void TKvSSHKey::SetRSAPrivateExponent(std::span<const uint8_t> Value) { ReplaceSecret(FRSAPrivateExponent, Value); }
void TKvSSHKey::SetDSAX(std::span<const uint8_t> Value) { ReplaceSecret(FDSAX, Value); }
void TKvSSHKey::SetECD(std::span<const uint8_t> Value) { ReplaceSecret(FECD, Value); }

// Secret fields are wiped and public ones cleared. FPEMAlgorithm and FCryptoProviderManager are
// not touched.
void TKvSSHKey::Clear() {
  FAlgorithm = SSH_KEY_NONE;
  FPrivateKeyDER.Wipe();
  FPublicKeyRaw.clear();
  FIsPrivate = false;
  FComment.clear();
  FSubject.clear();
  FHeaders.clear();
  FKeyFormat = kffOpenSSH;
  FRSAExponent.clear();
  FRSAPrivateExponent.Wipe();
  FRSAModulus.clear();
  FDSAP.clear();
  FDSAQ.clear();
  FDSAG.clear();
  FDSAY.clear();
  FDSAX.Wipe();
  FCurve = -1;
  FECD.Wipe();
  FECQX.clear();
  FECQY.clear();
  FPublicKeyBlob.clear();
  // A cleared key must not keep answering for the previous one: the
  // certificate and the provider key go too.
  FCertificate.reset();
  FKeyMaterial.reset();
}

// Keeps only the value group of the current algorithm. With SSH_KEY_NONE all three groups go.
void TKvSSHKey::ClearValues() {
  if (FAlgorithm != SSH_KEY_RSA) {
    FRSAExponent.clear();
    FRSAPrivateExponent.Wipe();
    FRSAModulus.clear();
  }
  if (FAlgorithm != SSH_KEY_DSA) {
    FDSAP.clear();
    FDSAQ.clear();
    FDSAG.clear();
    FDSAY.clear();
    FDSAX.Wipe();
  }
  if (FAlgorithm != SSH_KEY_EC) {
    FCurve = -1;
    FECD.Wipe();
    FECQX.clear();
    FECQY.clear();
  }
}

void TKvSSHKey::CopyTo(TKvSSHKey& Dest) const {
  // Without this, Dest.Clear() would empty the source before anything was copied.
  if (&Dest == this) return;
  // Dest keeps its own PEM algorithm across the Clear; the source's is not copied.
  int pem = Dest.FPEMAlgorithm;
  Dest.Clear();
  Dest.FPEMAlgorithm = pem;
  Dest.FAlgorithm = FAlgorithm;
  Dest.FIsPrivate = FIsPrivate;
  Dest.FCryptoProviderManager = FCryptoProviderManager;
  switch (FAlgorithm) {
    case SSH_KEY_RSA:
      Dest.FRSAExponent = FRSAExponent;
      Dest.FRSAPrivateExponent = FRSAPrivateExponent;
      Dest.FRSAModulus = FRSAModulus;
      break;
    case SSH_KEY_DSA:
      Dest.FDSAP = FDSAP;
      Dest.FDSAQ = FDSAQ;
      Dest.FDSAG = FDSAG;
      Dest.FDSAY = FDSAY;
      Dest.FDSAX = FDSAX;
      break;
    case SSH_KEY_EC:
      Dest.FCurve = FCurve;
      Dest.FECD = FECD;
      Dest.FECQX = FECQX;
      Dest.FECQY = FECQY;
      break;
    default:
      break;
  }
  Dest.FPrivateKeyDER = FPrivateKeyDER;
  Dest.FPublicKeyRaw = FPublicKeyRaw;
  Dest.FComment = FComment;
  Dest.FSubject = FSubject;
  Dest.FHeaders = FHeaders;
  Dest.FKeyFormat = FKeyFormat;
  // Each copy gets its own clones. Clear has already reset Dest's, so when the source has none,
  // Dest has none.
  if (FCertificate) Dest.FCertificate = FCertificate->Clone();
  if (FKeyMaterial) Dest.FKeyMaterial = FKeyMaterial->Clone();
  Dest.FPublicKeyBlob = FPublicKeyBlob;
}

void TKvSSHKey::CopyTo(std::unique_ptr<TKvSSHKey>& Dest) const {
  // An existing object is reused and overwritten; only a null Dest gets a new instance.
  if (!Dest) Dest = CreateInstance();
  CopyTo(*Dest);
}

std::unique_ptr<TKvSSHKey> TKvSSHKey::Clone() const {
  std::unique_ptr<TKvSSHKey> r;
  CopyTo(r);
  return r;
}

template <class TBytes>
static TBytes NormalizedMPInt(const TBytes& Value) {
  // Empty stays empty and all zeros becomes {00}. Otherwise leading zeros are stripped and one
  // zero is added before a set top bit: {00 00 9A} gives {00 9A}, {00 12} gives {12}.
  if (Value.empty()) return {};
  size_t i = 0;
  while (i < Value.size() && Value[i] == 0) ++i;
  if (i == Value.size()) return TBytes{0};
  TBytes r;
  r.reserve(Value.size() - i + 1);
  if (Value[i] & 0x80) r.push_back(0);
  r.insert(r.end(), Value.begin() + ptrdiff_t(i), Value.end());
  return r;
}

ByteArray TKvSSHKey::NormalizeMPInt(const ByteArray& Value) { return NormalizedMPInt(Value); }
TKvSecretBytes TKvSSHKey::NormalizeMPInt(const TKvSecretBytes& Value) { return NormalizedMPInt(Value); }

void TKvSSHKey::NormalizeIntegers() {
  // The EC values FECD, FECQX and FECQY are left as they are.
  for (ByteArray* v : {&FRSAExponent, &FRSAModulus, &FDSAP, &FDSAQ, &FDSAG, &FDSAY}) *v = NormalizeMPInt(*v);
  for (TKvSecretBytes* v : {&FRSAPrivateExponent, &FDSAX}) *v = NormalizeMPInt(*v);
}

std::string TKvSSHKey::KeyTypeName() const {
  switch (FAlgorithm) {
    case SSH_KEY_RSA: return "ssh-rsa";
    case SSH_KEY_DSA: return "ssh-dss";
    case SSH_KEY_EC:
      // A curve index outside the table gives an empty name, and with it no blob.
      if (FCurve >= 0 && FCurve < SSH_CURVE_COUNT) return std::string("ecdsa-sha2-") + SSHCurves[FCurve].Name;
      return {};
    default: return {};
  }
}

// The blob and the raw public form of the held values; both empty when a
// value the blob needs is missing.
static void BuildBlobAndRaw(const TKvSSHKey& K, ByteArray& Blob, ByteArray* Raw) {
  Blob.clear();
  std::string type = K.KeyTypeName();
  if (type.empty()) return;
  TKvSSHWriter w;
  ByteArray raw;
  switch (K.Algorithm()) {
    case SSH_KEY_RSA:
      if (K.RSAExponent().empty() || K.RSAModulus().empty()) return;
      // RSA puts e before n in the blob.
      w.String(type).Raw(EncodeMPIntString(K.RSAExponent())).Raw(EncodeMPIntString(K.RSAModulus()));
      if (Raw) raw = KvRSAEncodePublicKey(K.RSAModulus(), K.RSAExponent());
      break;
    case SSH_KEY_DSA:
      if (K.DSAP().empty() || K.DSAQ().empty() || K.DSAG().empty() || K.DSAY().empty()) return;
      w.String(type)
          .Raw(EncodeMPIntString(K.DSAP()))
          .Raw(EncodeMPIntString(K.DSAQ()))
          .Raw(EncodeMPIntString(K.DSAG()))
          .Raw(EncodeMPIntString(K.DSAY()));
      // The raw public form of DSA is y alone as a DER INTEGER.
      if (Raw) raw = KvDEREncodeInteger(K.DSAY());
      break;
    case SSH_KEY_EC: {
      if (K.ECQX().empty() || K.ECQY().empty()) return;
      // The uncompressed point 04 || X || Y. With 32-byte coordinates that is 65 bytes.
      ByteArray q{0x04};
      q.insert(q.end(), K.ECQX().begin(), K.ECQX().end());
      q.insert(q.end(), K.ECQY().begin(), K.ECQY().end());
      w.String(type).Raw(EncodeMPIntString(BytesOf(SSHCurves[K.Curve()].Name))).Raw(EncodeMPIntString(q));
      raw = std::move(q);
      break;
    }
    default:
      return;
  }
  // Reached only when every needed value is present. On the early returns the local raw stays
  // empty, so BuildPublicKeyBlob clears FPublicKeyRaw.
  Blob = w.Take();
  if (Raw) *Raw = std::move(raw);
}

// Const, and leaves FPublicKeyRaw alone; BuildPublicKeyBlob also refreshes it, and
// UpdatePublicKeyBlob also stores the blob.
ByteArray TKvSSHKey::ComputePublicKeyBlob() const {
  ByteArray blob;
  BuildBlobAndRaw(*this, blob, nullptr);
  return blob;
}

ByteArray TKvSSHKey::BuildPublicKeyBlob() {
  ByteArray blob, raw;
  BuildBlobAndRaw(*this, blob, &raw);
  FPublicKeyRaw = std::move(raw);
  return blob;
}

void TKvSSHKey::UpdatePublicKeyBlob() { FPublicKeyBlob = BuildPublicKeyBlob(); }

static ByteArray DigestOfBlob(const TKvSSHKey& K, TKvHashAlgorithm Alg) {
  ByteArray blob = K.ComputePublicKeyBlob();
  // No blob gives no digest, rather than the digest of empty input.
  if (blob.empty()) return {};
  return KvHash(Alg, blob);
}

ByteArray TKvSSHKey::PublicKeyDigestMD5() const { return DigestOfBlob(*this, TKvHashAlgorithm::MD5); }
ByteArray TKvSSHKey::PublicKeyDigestSHA1() const { return DigestOfBlob(*this, TKvHashAlgorithm::SHA1); }
ByteArray TKvSSHKey::PublicKeyDigestSHA256() const { return DigestOfBlob(*this, TKvHashAlgorithm::SHA256); }

void TKvSSHKey::UpdateKeyMaterial() {
  FKeyMaterial.reset();
  const bool made = KvGuard([&] {
    // Key material from the certificate takes precedence; its private key is used when it has one.
    if (FCertificate && FCertificate->KeyMaterial()) {
      const TKvPublicKeyMaterial* m =
          FCertificate->HasPrivateKey() ? FCertificate->PrivateKey() : FCertificate->KeyMaterial();
      FKeyMaterial = m->Clone();
      return;
    }
    // The private DER is loaded only for a private key that has one; otherwise the public values
    // are used.
    bool secret = FIsPrivate && !FPrivateKeyDER.empty();
    std::unique_ptr<TKvPublicKeyMaterial> m;
    bool ok = false;
    switch (FAlgorithm) {
      case SSH_KEY_RSA: {
        auto rsa = std::make_unique<TKvRSAKeyMaterial>(FCryptoProviderManager);
        // The public RSA path reads FPublicKeyRaw, which BuildPublicKeyBlob fills, so that has to
        // run first.
        ok = secret ? rsa->LoadSecret(FPrivateKeyDER) : rsa->LoadPublic(FPublicKeyRaw);
        m = std::move(rsa);
        break;
      }
      case SSH_KEY_DSA: {
        auto dsa = std::make_unique<TKvDSAKeyMaterial>(FCryptoProviderManager);
        ok = secret ? dsa->LoadSecret(FPrivateKeyDER) : dsa->SetPublic(FDSAP, FDSAQ, FDSAG, FDSAY);
        m = std::move(dsa);
        break;
      }
      case SSH_KEY_EC: {
        // An unknown curve leaves ok false, so no material is kept.
        if (FCurve < 0 || FCurve >= SSH_CURVE_COUNT) break;
        auto ec = std::make_unique<TKvECKeyMaterial>(FCryptoProviderManager);
        ok = ec->SetCurve(SSHCurves[FCurve].Curve) &&
             (secret ? ec->LoadSecret(FPrivateKeyDER) : ec->SetPublicPoint(FECQX, FECQY));
        m = std::move(ec);
        break;
      }
      default:
        break;
    }
    // m is kept only when its load succeeded, so a failed load leaves FKeyMaterial null.
    if (ok) FKeyMaterial = std::move(m);
  });
  // Values that give no key leave none.
  if (!made) FKeyMaterial.reset();
}

int SSHCurveIndexOfOpenSSLName(const std::string& Name) {
  for (int i = 0; i < SSH_CURVE_COUNT; ++i) {
    const char* n = KvECCurveName(SSHCurves[i].Curve);
    // Matches the library's own curve name. -1 means none, which KeyTypeName and UpdateKeyMaterial
    // treat as no curve.
    if (n && Name == n) return i;
  }
  return -1;
}

void TKvSSHKey::SetCertificate(const TKvX509Certificate& Cert) {
  // Assign is skipped when Cert is the key's own certificate.
  if (&Cert != FCertificate.get()) {
    if (!FCertificate) FCertificate = std::make_unique<TKvX509Certificate>(FCryptoProviderManager);
    FCertificate->Assign(Cert);
  }
  FKeyFormat = kffX509;
  // Whether the key is private now follows the certificate, whatever it was before.
  FIsPrivate = FCertificate->HasPrivateKey();
  // The certified key's public values, so that the key has a blob and
  // fingerprints like any other.
  TKvPublicKeyAlgorithm alg;
  // An unreadable algorithm returns before ClearValues and NormalizeIntegers, so the earlier
  // values stay.
  if (!FCertificate->PublicKeyAlgorithm(alg)) return;
  if (alg == TKvPublicKeyAlgorithm::RSA) {
    ByteArray n, e;
    // When the parameters cannot be read, FAlgorithm and the values stay as they were.
    if (FCertificate->GetRSAParams(n, e)) {
      FAlgorithm = SSH_KEY_RSA;
      FRSAModulus = n;
      FRSAExponent = e;
    }
  } else if (alg == TKvPublicKeyAlgorithm::DSA) {
    ByteArray p, q, g, y;
    if (FCertificate->GetDSSParams(p, q, g, y)) {
      FAlgorithm = SSH_KEY_DSA;
      FDSAP = p;
      FDSAQ = q;
      FDSAG = g;
      FDSAY = y;
    }
  } else if (alg == TKvPublicKeyAlgorithm::ECDSA) {
    std::string curve;
    ByteArray x, y;
    if (FCertificate->GetECParams(curve, x, y)) {
      FAlgorithm = SSH_KEY_EC;
      // FCurve becomes -1 when the certificate names a curve the table does not have.
      FCurve = SSHCurveIndexOfOpenSSLName(curve);
      FECQX = x;
      FECQY = y;
    }
  }
  // Drops values left over from an earlier algorithm of another kind, then puts the integers in
  // mpint form.
  ClearValues();
  NormalizeIntegers();
}
