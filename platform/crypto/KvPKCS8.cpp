/*
 * Loads PKCS#8 private keys from PEM or DER and writes them back as PEM. An
 * EncryptedPrivateKeyInfo is decrypted with the passphrase only after its derivation cost has been
 * checked against the class bounds. LoadFromBuffer splits the decoded PrivateKeyInfo into the
 * dotted algorithm OID, the raw parameter element and the key octets, and keeps the re-encoded
 * PrivateKeyInfo in FInfo, from which Key later rebuilds an OpenSSL key. OpenSSL objects are held
 * by unique_ptr deleters, and the methods clear the OpenSSL error queue after their library calls.
 */
#include "platform/crypto/KvPKCS8.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPublicKey.h"

namespace {

struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;
struct SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
using SigPtr = std::unique_ptr<X509_SIG, SigFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A DER structure that fills Data exactly.
P8Ptr DecodeInfo(std::span<const uint8_t> Der) {
  const unsigned char* p = Der.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(Der.size())));
  // d2i advances p past what it consumed, so trailing bytes leave p short of the end and the
  // structure is refused; e.g. a 98-byte structure in a 100-byte buffer stops p at offset 98.
  if (info && p != Der.data() + Der.size()) info.reset();
  return info;
}

// Same exact-fit rule for the EncryptedPrivateKeyInfo, which OpenSSL represents as an X509_SIG.
SigPtr DecodeEncrypted(std::span<const uint8_t> Der) {
  const unsigned char* p = Der.data();
  SigPtr sig(d2i_X509_SIG(nullptr, &p, long(Der.size())));
  if (sig && p != Der.data() + Der.size()) sig.reset();
  return sig;
}

// Unpacks the SEQUENCE parameter of an AlgorithmIdentifier into T and frees it at scope exit; a
// missing parameter or a failed unpack leaves Value null, which callers test.
template <class T, const ASN1_ITEM* (*Item)(), void (*Free)(T*)>
struct TUnpacked {
  explicit TUnpacked(const ASN1_TYPE* Parameter)
      : Value(Parameter ? static_cast<T*>(ASN1_TYPE_unpack_sequence(Item(), Parameter)) : nullptr) {}
  ~TUnpacked() { Free(Value); }
  TUnpacked(const TUnpacked&) = delete;
  TUnpacked& operator=(const TUnpacked&) = delete;
  T* Value;
};

// The count must be present, fit in int64 and lie in 1..MaxIterations; zero, negative or oversized
// INTEGERs fail.
bool IterationsAcceptable(const ASN1_INTEGER* Iterations) {
  int64_t n = 0;
  return Iterations && ASN1_INTEGER_get_int64(&n, Iterations) == 1 && n >= 1 &&
         n <= TKvPKCS8PrivateKey::MaxIterations;
}

bool ScryptAcceptable(const SCRYPT_PARAMS* Params) {
  uint64_t n = 0, r = 0, p = 0;
  if (!Params || ASN1_INTEGER_get_uint64(&n, Params->costParameter) != 1 ||
      ASN1_INTEGER_get_uint64(&r, Params->blockSize) != 1 ||
      ASN1_INTEGER_get_uint64(&p, Params->parallelizationParameter) != 1 || n == 0 || r == 0 || p == 0)
    return false;
  const uint64_t max = TKvPKCS8PrivateKey::MaxScryptCost;
  // Divisions keep n*r from overflowing, since r <= max/n bounds n*r by max; e.g. n = 2^14, r = 8,
  // p = 1: 8 <= 64 and 1 <= 2^20 / 2^17 = 8, accepted.
  return n <= max && r <= max / n && p <= max / (n * r);
}

// The work the file's passphrase derivation asks for is within the bounds;
// checked before the derivation runs. A PBES2 derivation other than PBKDF2
// and scrypt is left to the library, which refuses what it does not know.
bool DerivationCostAcceptable(const X509_SIG* Sig) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(Sig, &alg, nullptr);
  if (!alg) return false;
  // Non-PBES2 schemes carry PBEPARAM; a parameter that does not unpack as one is refused.
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    // PKCS#5 v1 and PKCS#12 schemes: salt and iteration count.
    TUnpacked<PBEPARAM, PBEPARAM_it, PBEPARAM_free> pbe(alg->parameter);
    return pbe.Value && IterationsAcceptable(pbe.Value->iter);
  }
  TUnpacked<PBE2PARAM, PBE2PARAM_it, PBE2PARAM_free> pbes2(alg->parameter);
  // A PBES2 parameter without a key derivation function is refused outright.
  if (!pbes2.Value || !pbes2.Value->keyfunc) return false;
  const X509_ALGOR* kdf = pbes2.Value->keyfunc;
  switch (OBJ_obj2nid(kdf->algorithm)) {
    case NID_id_pbkdf2: {
      TUnpacked<PBKDF2PARAM, PBKDF2PARAM_it, PBKDF2PARAM_free> p(kdf->parameter);
      return p.Value && IterationsAcceptable(p.Value->iter);
    }
    case NID_id_scrypt: {
      TUnpacked<SCRYPT_PARAMS, SCRYPT_PARAMS_it, SCRYPT_PARAMS_free> p(kdf->parameter);
      return ScryptAcceptable(p.Value);
    }
    default:
      return true;
  }
}

}  // namespace

// Rebuilds from FInfo alone, so it answers nullptr when LoadFromBuffer never succeeded or could
// not re-encode the info.
std::unique_ptr<TKvPublicKeyMaterial> TKvPKCS8PrivateKey::Key(const TKvCryptoProviderManager* Manager) const {
  P8Ptr info = DecodeInfo(FInfo);
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
  std::unique_ptr<TKvPublicKeyMaterial> m = KvWrapKeyMaterial(key, Manager);
  // KvWrapKeyMaterial takes its own reference, so this one is always released here.
  EVP_PKEY_free(key);
  ERR_clear_error();
  // Only keys that Assign found to have a secret part are returned.
  if (m && !m->IsSecret()) m.reset();
  return m;
}

bool TKvPKCS8PrivateKey::LoadFromBuffer(const uint8_t* Data, size_t Size, std::string_view Passphrase) {
  // Null, empty and inputs above INT_MAX / 2 bytes are refused before any parsing.
  if (!Data || Size == 0 || Size > INT_MAX / 2) return false;
  KvCryptoInitialize();
  TKvSecretBytes der;
  // PEM is accepted only under the two PKCS#8 labels (e.g. "RSA PRIVATE KEY" fails); other input
  // is taken as DER.
  if (KvPEMLooksLikePEM(Data, Size)) {
    TKvPEMBlock pem;
    if (!KvPEMDecode(Data, Size, pem) || (pem.Label != "PRIVATE KEY" && pem.Label != "ENCRYPTED PRIVATE KEY"))
      return false;
    der = std::move(pem.Data);
  } else {
    der.assign(Data, Data + Size);
  }
  // The plain form is tried first; an encrypted one is decrypted only when its cost passes, and a
  // wrong passphrase leaves info null.
  P8Ptr info = DecodeInfo(der);
  if (!info) {
    SigPtr sig = DecodeEncrypted(der);
    // An empty view may have no data; OpenSSL tells a null passphrase from an empty one.
    if (sig && DerivationCostAcceptable(sig.get()))
      info.reset(PKCS8_decrypt(sig.get(), Passphrase.data() ? Passphrase.data() : "", int(Passphrase.size())));
  }
  // The DER copy is no longer needed once info holds the key.
  der.Wipe();
  bool ok = false;
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  const X509_ALGOR* alg = nullptr;
  // The pointers from PKCS8_pkey_get0 point into info and are valid only while it lives.
  if (info && PKCS8_pkey_get0(&oid, &key, &keyLen, &alg, info.get()) == 1 && oid && alg && keyLen >= 0) {
    char text[128];
    // The final 1 asks for dotted digits; n is the full length, so a value of sizeof text or more
    // means truncation and is refused below.
    int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    // The parameters are the element after the OID in the AlgorithmIdentifier.
    unsigned char* algDer = nullptr;
    // For RSA the AlgorithmIdentifier is SEQUENCE { OID, NULL }, so params becomes 05 00; with no
    // element after the OID, params stays empty but is still accepted.
    int algLen = i2d_X509_ALGOR(alg, &algDer);
    ByteArray params;
    bool paramsOk = false;
    if (algLen > 0) {
      TKvDERReader outer(algDer, size_t(algLen));
      uint8_t tag;
      ByteArray seq;
      if (outer.Next(tag, seq) && tag == DER_TAG_SEQUENCE) {
        TKvDERReader inner(seq);
        ByteArray c;
        if (inner.Next(tag, c) && tag == DER_TAG_OID) {
          paramsOk = true;
          if (inner.Next(tag, c)) params = KvDEREncode(tag, c);
          if (inner.Failed()) paramsOk = false;
        }
      }
    }
    OPENSSL_free(algDer);
    // The fields change only on success; a failed load keeps the previous key's values.
    if (n > 0 && size_t(n) < sizeof text && paramsOk) {
      FAlgorithmOID = text;
      FParameters = std::move(params);
      FKeyMaterial.assign(key, key + keyLen);
      FInfo.clear();
      unsigned char* infoDer = nullptr;
      // FInfo holds the decrypted info even for an encrypted file; the temporary encoding is
      // cleansed before it is freed.
      int infoLen = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &infoDer);
      if (infoLen > 0) FInfo.assign(infoDer, infoDer + infoLen);
      OPENSSL_clear_free(infoDer, size_t(infoLen > 0 ? infoLen : 0));
      ok = true;
    }
  }
  ERR_clear_error();
  return ok;
}

// With a passphrase, nid -1 plus a cipher selects PBES2 with PBKDF2; a null salt lets the library
// draw a random one.
bool TKvPKCS8PrivateKey::SaveToPEM(const TKvPublicKeyMaterial& Key, std::optional<std::string_view> Passphrase,
                                   TKvSecretText& Out) {
  if (!Key.Handle() || !Key.IsSecret()) return false;
  KvCryptoInitialize();
  P8Ptr info(EVP_PKEY2PKCS8(Key.Handle()));
  // The memory BIO that clears what it frees, also when it grows.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  bool ok = false;
  if (info && bio) {
    if (Passphrase) {
      SigPtr sig(PKCS8_encrypt(-1, EVP_des_ede3_cbc(), Passphrase->data(), int(Passphrase->size()), nullptr, 0,
                               PKCS5_DEFAULT_ITER, info.get()));
      ok = sig && PEM_write_bio_PKCS8(bio.get(), sig.get()) == 1;
    } else {
      ok = PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), info.get()) == 1;
    }
  }
  if (ok) {
    char* p = nullptr;
    // p points into the BIO's own memory, so it is copied into Out and cleansed in place; Out is
    // untouched on failure.
    long n = BIO_get_mem_data(bio.get(), &p);
    ok = n > 0 && p;
    if (ok) {
      Out.clear();
      Out += std::string_view(p, size_t(n));
    }
    OPENSSL_cleanse(p, size_t(n > 0 ? n : 0));
  }
  ERR_clear_error();
  return ok;
}
