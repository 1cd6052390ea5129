/*
 * Wraps a DSA key held as an OpenSSL EVP_PKEY in FKey, plus copies of the domain parameters p, q
 * and g in FP, FQ and FG. SetPublic and SetPrivate build the key from big-endian magnitudes
 * through BuildDSA and a parameter builder, and record p, q and g only after Assign accepts the
 * key. KeyAssigned reads the parameters back from FKey. LoadPublic carries only y, so it reuses
 * the stored parameters, and it fails unless they were set first. CheckKeyPair recomputes the DSA
 * relations with TKvBigInt instead of relying on the key object.
 */
#include <openssl/dsa.h>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

int TKvDSAKeyMaterial::KeyType() const { return EVP_PKEY_DSA; }

std::unique_ptr<TKvPublicKeyMaterial> TKvDSAKeyMaterial::Clone() const {
  // The parameters live outside FKey, so they are copied here by hand; CopyKeyTo copies only the
  // key itself.
  auto r = std::make_unique<TKvDSAKeyMaterial>(FManager);
  r->FP = FP;
  r->FQ = FQ;
  r->FG = FG;
  CopyKeyTo(*r);
  return r;
}

void TKvDSAKeyMaterial::KeyAssigned() {
  ByteArray p, q, g;
  // The stored parameters change only when all three can be read; a key that lacks one leaves FP,
  // FQ and FG as they were.
  if (GetBN(FKey, OSSL_PKEY_PARAM_FFC_P, p) && GetBN(FKey, OSSL_PKEY_PARAM_FFC_Q, q) &&
      GetBN(FKey, OSSL_PKEY_PARAM_FFC_G, g))
    SetParameters(p, q, g);
}

void TKvDSAKeyMaterial::SetParameters(const ByteArray& P, const ByteArray& Q, const ByteArray& G) {
  FP = P;
  FQ = Q;
  FG = G;
}

static EVP_PKEY* BuildDSA(const ByteArray& P, const ByteArray& Q, const ByteArray& G, const ByteArray& Y,
                          const std::span<const uint8_t>* X) {
  // Any empty magnitude rejects the key before a builder is made.
  for (const ByteArray* v : {&P, &Q, &G, &Y})
    if (v->empty()) return nullptr;
  // A null X means a public key; a present but empty X is rejected rather than treated as public.
  if (X && X->empty()) return nullptr;
  BldPtr bld(OSSL_PARAM_BLD_new());
  // Each BIGNUM pushed into the builder must stay alive until FromData has built the key, so keep
  // owns them for the whole function.
  std::vector<BNPtr> keep;
  if (!bld || !PushBN(bld.get(), OSSL_PKEY_PARAM_FFC_P, P, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, Q, keep) || !PushBN(bld.get(), OSSL_PKEY_PARAM_FFC_G, G, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, Y, keep) ||
      (X && !PushBN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, *X, keep)))
    return nullptr;
  // The third argument asks for a key with its private part whenever X was given.
  return FromData("DSA", bld.get(), X != nullptr);
}

bool TKvDSAKeyMaterial::SetPublic(const ByteArray& P, const ByteArray& Q, const ByteArray& G, const ByteArray& Y) {
  EVP_PKEY* key = BuildDSA(P, Q, G, Y, nullptr);
  // Parameters are recorded only after the key is accepted, so a failed call leaves the earlier
  // FP, FQ and FG in place.
  if (!key || !Assign(key)) return false;
  SetParameters(P, Q, G);
  return true;
}

bool TKvDSAKeyMaterial::SetPrivate(const ByteArray& P, const ByteArray& Q, const ByteArray& G, const ByteArray& Y,
                                   std::span<const uint8_t> X) {
  EVP_PKEY* key = BuildDSA(P, Q, G, Y, &X);
  if (!key || !Assign(key)) return false;
  SetParameters(P, Q, G);
  return true;
}

bool TKvDSAKeyMaterial::GetPublic(ByteArray& P, ByteArray& Q, ByteArray& G, ByteArray& Y) const {
  return GetBN(FKey, OSSL_PKEY_PARAM_FFC_P, P) && GetBN(FKey, OSSL_PKEY_PARAM_FFC_Q, Q) &&
         GetBN(FKey, OSSL_PKEY_PARAM_FFC_G, G) && GetBN(FKey, OSSL_PKEY_PARAM_PUB_KEY, Y);
}

bool TKvDSAKeyMaterial::GetPrivate(TKvSecretBytes& X) const { return FSecret && GetBN(FKey, OSSL_PKEY_PARAM_PRIV_KEY, X); }

bool TKvDSAKeyMaterial::LoadPublic(const uint8_t* Data, size_t Size) {
  TKvDERReader r(Data, Size);
  uint8_t tag;
  ByteArray c, y;
  // The data must be exactly one DER INTEGER with nothing after it.
  if (!r.Next(tag, c) || tag != DER_TAG_INTEGER || !r.AtEnd() || !KvDERIntegerValue(c, y)) return false;
  // With no stored parameters, FP, FQ and FG are empty and BuildDSA returns nullptr, so this
  // returns false.
  return SetPublic(FP, FQ, FG, y);
}

ByteArray TKvDSAKeyMaterial::SavePublic() const {
  ByteArray y;
  // No key or no y gives an empty result.
  if (!GetBN(FKey, OSSL_PKEY_PARAM_PUB_KEY, y)) return {};
  return KvDEREncodeInteger(y);
}

void TKvDSAKeyMaterial::Generate(int Bits, int QBits) {
  PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* params = nullptr;
  // Parameters are generated first with the requested p and q sizes, and a key is then generated
  // from them in a second context.
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), Bits) <= 0 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), QBits) <= 0 || EVP_PKEY_generate(pctx.get(), &params) <= 0) {
    ERR_clear_error();
    throw EKvCryptoError("DSA parameter generation failed");
  }
  // hold frees the parameter object when the function leaves, including when key generation throws
  // below.
  PKeyPtr hold(params);
  PKeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_generate(kctx.get(), &key) <= 0) {
    ERR_clear_error();
    throw EKvCryptoError("DSA key generation failed");
  }
  Assign(key);
}

bool TKvDSAKeyMaterial::CheckKeyPair() const {
  ByteArray pb, qb, gb, yb;
  TKvSecretBytes xb;
  // Both the key and its secret part are needed; a public-only key never passes.
  if (!FKey || !FSecret || !GetPublic(pb, qb, gb, yb) || !GetPrivate(xb)) return false;
  // OpenSSL's own ceiling for DSA; q is at most 256 bits in every standard.
  if (pb.size() * 8 > OPENSSL_DSA_MAX_MODULUS_BITS || qb.size() > 64) return false;
  try {
    // FromBytes may throw EKvCryptoError, which the catch below turns into false.
    const TKvBigInt p = TKvBigInt::FromBytes(pb), q = TKvBigInt::FromBytes(qb), g = TKvBigInt::FromBytes(gb);
    const TKvBigInt y = TKvBigInt::FromBytes(yb), x = TKvBigInt::FromBytes(xb);
    const TKvBigInt one(1);
    // Requires 1 < p, 1 < q and 1 < g < p.
    if (p.Compare(one) <= 0 || q.Compare(one) <= 0 || g.Compare(one) <= 0 || g.Compare(p) >= 0) return false;
    // The private value must satisfy 0 < x < q.
    if (x.IsZero() || x.Compare(q) >= 0) return false;
    // q must divide p - 1; for p = 23 and q = 11, 22 mod 11 is 0.
    if (!p.Sub(one).Mod(q).IsZero()) return false;
    // g must have an order that divides q; with p = 23, q = 11 and g = 4, 4^11 mod 23 is 1.
    if (!g.ModExp(q, p).IsOne()) return false;
    // The public value must equal g^x mod p; with g = 4, x = 3 and p = 23, y must be 64 mod 23,
    // which is 18.
    return g.ModExp(x, p) == y;
  } catch (const EKvCryptoError&) {
    return false;
  }
}
