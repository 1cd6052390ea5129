/*
 * Parses one certificate from PEM or DER into an OpenSSL X509 object and keeps the certified
 * public key beside it, wrapped as key material. A private key can be attached later, but only one
 * that matches that public key. LoadFromBuffer, Assign and Clear are the only methods that set the
 * certificate and its key, and Clear resets all three members together. The parameter getters
 * reach the key through a downcast to the RSA, DSA or EC material type and fail for any other
 * type.
 */
#include "platform/crypto/KvX509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/crypto/KvPEM.h"

TKvX509Certificate::~TKvX509Certificate() { X509_free(FCert); }

void TKvX509Certificate::Clear() {
  X509_free(FCert);
  FCert = nullptr;
  FKey.reset();
  FPrivate.reset();
}

bool TKvX509Certificate::LoadFromBuffer(const uint8_t* Data, size_t Size) {
  Clear();
  if (!Data || Size == 0 || Size > MaxSize) return false;
  ByteArray der;
  if (KvPEMLooksLikePEM(Data, Size)) {
    TKvPEMBlock block;
    if (!KvPEMDecode(Data, Size, block) || (block.Label != "CERTIFICATE" && block.Label != "X509 CERTIFICATE"))
      return false;
    der.assign(block.Data.begin(), block.Data.end());  // a certificate is public
  } else {
    der.assign(Data, Data + Size);
  }
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  // d2i_X509 advances p past what it parsed, so stopping short of the end means trailing bytes; a
  // valid DER with one extra byte appended is refused.
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  auto material = KvWrapKeyMaterial(key, FManager);
  // Clears whatever OpenSSL queued while parsing or wrapping, so later OpenSSL calls do not find
  // stale errors.
  ERR_clear_error();
  if (!material) {
    X509_free(cert);
    return false;
  }
  // The members are set only here, after the key was wrapped, so a failure above never leaves a
  // certificate without its key.
  FCert = cert;
  FKey = std::move(material);
  return true;
}

ByteArray TKvX509Certificate::SaveToBuffer() const {
  ByteArray r;
  if (!FCert) return r;
  unsigned char* out = nullptr;
  int len = i2d_X509(FCert, &out);
  if (len > 0) r.assign(out, out + len);
  OPENSSL_free(out);
  return r;
}

bool TKvX509Certificate::PublicKeyAlgorithm(TKvPublicKeyAlgorithm& Alg) const {
  if (!FKey) return false;
  Alg = FKey->Algorithm();
  return true;
}

bool TKvX509Certificate::GetRSAParams(ByteArray& N, ByteArray& E) const {
  auto* rsa = dynamic_cast<const TKvRSAKeyMaterial*>(FKey.get());
  // A key that is not RSA fails the cast, and an empty N or E also counts as failure.
  return rsa && rsa->GetPublic(N, E) && !N.empty() && !E.empty();
}

bool TKvX509Certificate::GetDSSParams(ByteArray& P, ByteArray& Q, ByteArray& G, ByteArray& Y) const {
  auto* dsa = dynamic_cast<const TKvDSAKeyMaterial*>(FKey.get());
  return dsa && dsa->GetPublic(P, Q, G, Y) && !P.empty() && !Q.empty() && !G.empty() && !Y.empty();
}

bool TKvX509Certificate::GetECParams(std::string& CurveName, ByteArray& X, ByteArray& Y) const {
  auto* ec = dynamic_cast<const TKvECKeyMaterial*>(FKey.get());
  if (!ec || !ec->GetPublicPoint(X, Y)) return false;
  CurveName = ec->CurveName();
  return true;
}

std::string TKvX509Certificate::SubjectName() const {
  if (!FCert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string r;
  // X509_NAME_print_ex returns a negative value on failure; otherwise the text is read back out of
  // the memory BIO.
  if (X509_NAME_print_ex(bio, X509_get_subject_name(FCert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len > 0) r.assign(data, size_t(len));
  }
  BIO_free(bio);
  return r;
}

bool TKvX509Certificate::SetPrivateKey(const TKvPublicKeyMaterial& Key) {
  if (!FKey || !Key.Valid() || !Key.IsSecret()) return false;
  // EVP_PKEY_eq gives 1 only for equal public parts; 0 (different keys) and negative results
  // (other type or error) are both rejected.
  if (EVP_PKEY_eq(FKey->Handle(), Key.Handle()) != 1) {
    ERR_clear_error();
    return false;
  }
  FPrivate = Key.Clone();
  return true;
}

void TKvX509Certificate::Assign(const TKvX509Certificate& Source) {
  if (&Source == this) return;
  Clear();
  if (!Source.FCert) return;
  FCert = X509_dup(Source.FCert);
  // Clear has already run, so when the copy fails the object is left empty before the throw.
  if (!FCert) throw std::bad_alloc();
  FKey = Source.FKey ? Source.FKey->Clone() : nullptr;
  FPrivate = Source.FPrivate ? Source.FPrivate->Clone() : nullptr;
}

std::unique_ptr<TKvX509Certificate> TKvX509Certificate::Clone() const {
  // The copy uses the same provider manager as this certificate.
  auto r = std::make_unique<TKvX509Certificate>(FManager);
  r->Assign(*this);
  return r;
}
