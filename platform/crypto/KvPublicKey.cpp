/*
 * OpenSSL-backed base for the RSA, DSA and EC key classes: each object owns one EVP_PKEY and a
 * flag telling whether it has a secret part. Assign is where the loaders here hand over a key; it
 * checks the type against the subclass, sets the flag by asking for the private parameter, and
 * calls KeyAssigned so subclasses refresh cached state. The loaders decode DER (type-specific or
 * SubjectPublicKeyInfo), the savers encode it back, and Sign and Verify run through EVP digest
 * contexts. FromData and PushBN help build keys from parameter lists.
 */
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

namespace kvpk {

// The caller owns the returned key; any failure frees a partial key and gives nullptr. Bld stays
// the caller's.
EVP_PKEY* FromData(const char* KeyType, OSSL_PARAM_BLD* Bld, bool Secret) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(Bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, KeyType, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, Secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// The builder reads the BIGNUM only when the parameters are built, so Keep holds it alive until
// then.
bool PushBN(OSSL_PARAM_BLD* Bld, const char* Name, std::span<const uint8_t> Value, std::vector<BNPtr>& Keep) {
  BNPtr b = ToBN(Value);
  if (!b || !OSSL_PARAM_BLD_push_BN(Bld, Name, b.get())) return false;
  Keep.push_back(std::move(b));
  return true;
}

}  // namespace kvpk

using namespace kvpk;

// An unlisted hash gives nullptr, which Verify answers with false and Sign with EKvCryptoError.
const EVP_MD* kvpk::DigestOf(TKvHashAlgorithm Hash) {
  switch (Hash) {
    case TKvHashAlgorithm::MD5: return EVP_md5();
    case TKvHashAlgorithm::SHA1: return EVP_sha1();
    case TKvHashAlgorithm::SHA224: return EVP_sha224();
    case TKvHashAlgorithm::SHA256: return EVP_sha256();
    case TKvHashAlgorithm::SHA384: return EVP_sha384();
    case TKvHashAlgorithm::SHA512: return EVP_sha512();
    case TKvHashAlgorithm::RIPEMD160: return EVP_ripemd160();
    default: return nullptr;
  }
}

TKvPublicKeyMaterial::~TKvPublicKeyMaterial() { EVP_PKEY_free(FKey); }

void TKvPublicKeyMaterial::Clear() {
  EVP_PKEY_free(FKey);
  FKey = nullptr;
  FSecret = false;
}

int TKvPublicKeyMaterial::Bits() const { return FKey ? EVP_PKEY_get_bits(FKey) : 0; }

bool TKvPublicKeyMaterial::Assign(evp_pkey_st* Key) {
  // On a type mismatch ownership stays with the caller, who must free the key.
  if (!Key || EVP_PKEY_get_base_id(Key) != KeyType()) return false;
  Clear();
  FKey = Key;
  // A key with a secret part answers for its private parameter.
  BIGNUM* b = nullptr;
  // RSA names its private exponent "d", the others "priv"; e.g. a public-only EC key has no
  // "priv", so FSecret stays false.
  const char* priv = KeyType() == EVP_PKEY_RSA ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  FSecret = EVP_PKEY_get_bn_param(Key, priv, &b) > 0;
  BN_clear_free(b);
  ERR_clear_error();
  KeyAssigned();
  return true;
}

// An empty source leaves Dest untouched; Dest owns the duplicate.
void TKvPublicKeyMaterial::CopyKeyTo(TKvPublicKeyMaterial& Dest) const {
  if (!FKey) return;
  EVP_PKEY* dup = EVP_PKEY_dup(FKey);
  if (!dup) throw EKvCryptoError("key copy failed");
  Dest.Assign(dup);
}

bool TKvPublicKeyMaterial::LoadSecret(const uint8_t* Data, size_t Size) {
  if (!Data || Size == 0) return false;
  EVP_PKEY* key = nullptr;
  // The "type-specific" structure is the algorithm's own DER, e.g. PKCS#1 for RSA, with both key
  // halves selected.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", KeyTypeName(),
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = Data;
  size_t len = Size;
  // len must reach zero, so trailing bytes fail.
  bool ok = dctx && OSSL_DECODER_from_data(dctx, &p, &len) > 0 && key && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  // A failed decode keeps the previous key, because Assign is never reached.
  if (!ok || !Assign(key)) {
    EVP_PKEY_free(key);
    return false;
  }
  // A decoded key without a secret part empties the object, since Assign has already freed the old
  // key; success therefore implies IsSecret.
  if (!FSecret) {
    Clear();
    return false;
  }
  return true;
}

// Answers empty when there is no key, no secret part, or encoding fails; the OpenSSL buffer is
// wiped before freeing.
TKvSecretBytes TKvPublicKeyMaterial::SaveSecret() const {
  TKvSecretBytes r;
  if (!FKey || !FSecret) return r;
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(FKey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* out = nullptr;
  size_t len = 0;
  if (ectx && OSSL_ENCODER_to_data(ectx, &out, &len) > 0) {
    r.assign(out, out + len);
    OPENSSL_clear_free(out, len);
  }
  OSSL_ENCODER_CTX_free(ectx);
  ERR_clear_error();
  return r;
}

bool TKvPublicKeyMaterial::CheckKeyPair() const {
  if (!FKey || !FSecret) return false;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, FKey, nullptr));
  bool ok = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool TKvPublicKeyMaterial::LoadSubjectPublicKeyInfo(const uint8_t* Data, size_t Size) {
  // The input must be exactly one SubjectPublicKeyInfo, with p reaching the end.
  if (!Data || Size == 0 || Size > 0x7fffffff) return false;
  const unsigned char* p = Data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(Size));
  ERR_clear_error();
  if (!key || p != Data + Size || !Assign(key)) {
    EVP_PKEY_free(key);
    return false;
  }
  return true;
}

ByteArray TKvPublicKeyMaterial::SaveSubjectPublicKeyInfo() const {
  ByteArray r;
  if (!FKey) return r;
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(FKey, &out);
  if (len > 0) r.assign(out, out + len);
  OPENSSL_free(out);
  ERR_clear_error();
  return r;
}

bool TKvPublicKeyMaterial::Verify(TKvHashAlgorithm Hash, const uint8_t* Data, size_t Size, const uint8_t* Signature,
                                  size_t SignatureSize) const {
  const EVP_MD* md = DigestOf(Hash);
  if (!FKey || !md || !Signature || SignatureSize == 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // kEmpty gives a non-null pointer when Data is null.
  static const uint8_t kEmpty = 0;
  // Only a return of 1 counts: 0 is a mismatch and a negative value an error.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, FKey) > 0 &&
            EVP_DigestVerify(ctx, Signature, SignatureSize, Data ? Data : &kEmpty, Size) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

ByteArray TKvPublicKeyMaterial::Sign(TKvHashAlgorithm Hash, const uint8_t* Data, size_t Size) const {
  const EVP_MD* md = DigestOf(Hash);
  if (!FKey || !FSecret) throw EKvCryptoError("no secret key to sign with");
  if (!md) throw EKvCryptoError("not a hash algorithm for signing");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  static const uint8_t kEmpty = 0;
  ByteArray sig;
  size_t len = 0;
  // The first call gives the maximum length; the second gives the real one, which can be shorter
  // for DER DSA and ECDSA signatures, hence the second resize.
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, FKey) > 0 &&
            EVP_DigestSign(ctx, nullptr, &len, Data ? Data : &kEmpty, Size) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, Data ? Data : &kEmpty, Size) > 0;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) throw EKvCryptoError("signing failed");
  return sig;
}

bool KvVerifyRS(const TKvPublicKeyMaterial& Key, TKvHashAlgorithm Hash, const ByteArray& Data, const ByteArray& R,
                const ByteArray& S) {
  if (R.empty() || S.empty()) return false;
  // r and s are packed as DER SEQUENCE { r, s } before the ordinary Verify.
  return Key.Verify(Hash, Data, KvDSAEncodeSignature(R, S));
}

// An unsupported type returns nullptr without taking a reference.
std::unique_ptr<TKvPublicKeyMaterial> KvWrapKeyMaterial(evp_pkey_st* Key, const TKvCryptoProviderManager* Manager) {
  if (!Key) return nullptr;
  std::unique_ptr<TKvPublicKeyMaterial> m;
  switch (EVP_PKEY_get_base_id(Key)) {
    case EVP_PKEY_RSA: m = std::make_unique<TKvRSAKeyMaterial>(Manager); break;
    case EVP_PKEY_DSA: m = std::make_unique<TKvDSAKeyMaterial>(Manager); break;
    case EVP_PKEY_EC: m = std::make_unique<TKvECKeyMaterial>(Manager); break;
    default: return nullptr;
  }
  // The extra reference is what Assign takes over, so the caller keeps its own; on failure it is
  // released again.
  if (!EVP_PKEY_up_ref(Key)) return nullptr;
  if (!m->Assign(Key)) {
    EVP_PKEY_free(Key);
    return nullptr;
  }
  return m;
}
