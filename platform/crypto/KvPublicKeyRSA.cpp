/*
 * Holds RSA key material as an OpenSSL EVP_PKEY. SetPublic and SetPrivate build the key from
 * big-endian magnitudes through a parameter builder; the private form needs all eight values,
 * including the CRT exponents and coefficient. The getters return minimal big-endian magnitudes.
 * LoadPublic and SavePublic convert through KvRSADecodePublicKey and KvRSAEncodePublicKey.
 * CheckKeyPair re-derives the RSA relations with TKvBigInt.
 */
#include <openssl/rsa.h>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

int TKvRSAKeyMaterial::KeyType() const { return EVP_PKEY_RSA; }

std::unique_ptr<TKvPublicKeyMaterial> TKvRSAKeyMaterial::Clone() const {
  auto r = std::make_unique<TKvRSAKeyMaterial>(FManager);
  // RSA keeps no state outside the key, so copying the key is the whole clone.
  CopyKeyTo(*r);
  return r;
}

bool TKvRSAKeyMaterial::SetPublic(const ByteArray& N, const ByteArray& E) {
  if (N.empty() || E.empty()) return false;
  BldPtr bld(OSSL_PARAM_BLD_new());
  // keep owns the pushed BIGNUMs until FromData has used the builder.
  std::vector<BNPtr> keep;
  if (!bld || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_N, N, keep) || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_E, E, keep))
    return false;
  EVP_PKEY* key = FromData("RSA", bld.get(), false);
  return key && Assign(key);
}

bool TKvRSAKeyMaterial::SetPrivate(TValue N, TValue E, TValue D, TValue P, TValue Q, TValue DP, TValue DQ,
                                   TValue QInv) {
  // Every component must be non-empty; a key cannot be built without its CRT values.
  for (TValue v : {N, E, D, P, Q, DP, DQ, QInv})
    if (v.empty()) return false;
  BldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BNPtr> keep;
  if (!bld || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_N, N, keep) || !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_E, E, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_D, D, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, P, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, Q, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, DP, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ, keep) ||
      !PushBN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QInv, keep))
    return false;
  // The third argument asks for a key that carries its private part.
  EVP_PKEY* key = FromData("RSA", bld.get(), true);
  return key && Assign(key);
}

bool TKvRSAKeyMaterial::GetPublic(ByteArray& N, ByteArray& E) const {
  return GetBN(FKey, OSSL_PKEY_PARAM_RSA_N, N) && GetBN(FKey, OSSL_PKEY_PARAM_RSA_E, E);
}

bool TKvRSAKeyMaterial::GetPrivate(TKvSecretBytes& D, TKvSecretBytes& P, TKvSecretBytes& Q, TKvSecretBytes& DP,
                                   TKvSecretBytes& DQ, TKvSecretBytes& QInv) const {
  // Needs the secret part; each value is a minimal big-endian magnitude.
  return FSecret && GetBN(FKey, OSSL_PKEY_PARAM_RSA_D, D) && GetBN(FKey, OSSL_PKEY_PARAM_RSA_FACTOR1, P) &&
         GetBN(FKey, OSSL_PKEY_PARAM_RSA_FACTOR2, Q) && GetBN(FKey, OSSL_PKEY_PARAM_RSA_EXPONENT1, DP) &&
         GetBN(FKey, OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ) && GetBN(FKey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QInv);
}

bool TKvRSAKeyMaterial::LoadPublic(const uint8_t* Data, size_t Size) {
  ByteArray n, e;
  // The public key is set only when the encoding decodes into n and e.
  return KvRSADecodePublicKey(Data, Size, n, e) && SetPublic(n, e);
}

ByteArray TKvRSAKeyMaterial::SavePublic() const {
  ByteArray n, e;
  // No key gives an empty result.
  if (!GetPublic(n, e)) return {};
  return KvRSAEncodePublicKey(n, e);
}

void TKvRSAKeyMaterial::Generate(int Bits, uint32_t PublicExponent) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BNPtr e(BN_new());
  EVP_PKEY* key = nullptr;
  // The exponent is given to OpenSSL as a BIGNUM; any failed step throws before the key is
  // assigned.
  if (!ctx || !e || !BN_set_word(e.get(), PublicExponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), Bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    ERR_clear_error();
    throw EKvCryptoError("RSA key generation failed");
  }
  Assign(key);
}

bool TKvRSAKeyMaterial::CheckKeyPair() const {
  ByteArray nb, eb;
  TKvSecretBytes db, pb, qb, dpb, dqb, qib;
  // Needs a key with its secret part and every private component.
  if (!FKey || !FSecret || !GetPublic(nb, eb) || !GetPrivate(db, pb, qb, dpb, dqb, qib)) return false;
  // OpenSSL's own ceiling for RSA operations.
  if (nb.size() * 8 > OPENSSL_RSA_MAX_MODULUS_BITS) return false;
  try {
    // FromBytes may throw EKvCryptoError, which the catch below turns into false.
    const TKvBigInt n = TKvBigInt::FromBytes(nb), e = TKvBigInt::FromBytes(eb), d = TKvBigInt::FromBytes(db);
    const TKvBigInt p = TKvBigInt::FromBytes(pb), q = TKvBigInt::FromBytes(qb);
    const TKvBigInt one(1);
    if (p.Compare(one) <= 0 || q.Compare(one) <= 0 || e.IsZero() || d.IsZero()) return false;
    // With p = 61 and q = 53, n must be 3233.
    if (!(p.Mul(q) == n)) return false;
    const TKvBigInt p1 = p.Sub(one), q1 = q.Sub(one);
    // e times d must be 1 modulo p - 1 and modulo q - 1: with e = 17 and d = 2753, 46801 mod 60 =
    // 1 and 46801 mod 52 = 1.
    if (!e.ModMul(d, p1).IsOne()) return false;
    if (!e.ModMul(d, q1).IsOne()) return false;
    // The CRT exponents must equal d mod (p - 1) and d mod (q - 1): here 53 and 49.
    if (!(d.Mod(p1) == TKvBigInt::FromBytes(dpb)) || !(d.Mod(q1) == TKvBigInt::FromBytes(dqb))) return false;
    // qInv times q must be 1 mod p: 38 × 53 = 2014, and 2014 mod 61 = 1.
    return TKvBigInt::FromBytes(qib).ModMul(q, p).IsOne();
  } catch (const EKvCryptoError&) {
    return false;
  }
}
