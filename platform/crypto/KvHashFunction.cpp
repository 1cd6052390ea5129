// Hashes (OpenSSL digests), HMAC and Poly1305 (OpenSSL MACs) and UMAC (Nettle).
#include "platform/crypto/KvHashFunction.h"

#include <nettle/umac.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvSymmetric.h"

using H = TKvHashAlgorithm;

// Wipes the key bytes before they are released.
TKvHMACKeyMaterial::~TKvHMACKeyMaterial() {
  if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
}

// A plain hash rejects a key, and only the UMAC class overrides SetNonce.
void TKvHashFunction::SetKeyMaterial(const TKvHMACKeyMaterial&) { throw EKvCryptoError("a plain hash takes no key"); }
void TKvHashFunction::SetNonce(const uint8_t*, size_t) { throw EKvCryptoError("only UMAC takes a nonce"); }

// Allocates HashSize() bytes and fills them through the virtual Finish(uint8_t*).
ByteArray TKvHashFunction::Finish() {
  ByteArray r(HashSize());
  Finish(r.data());
  return r;
}

namespace {

// Plain digest.
class TKvDigestFunction final : public TKvHashFunction {
 public:
  // The context is initialised at once, so Update may be called straight away.
  TKvDigestFunction(H Alg, const EVP_MD* Md) : FAlg(Alg), FMd(Md), FCtx(EVP_MD_CTX_new()) {
    if (!FCtx) KvThrowOpenSSL("cannot allocate a digest context");
    Reset();
  }
  ~TKvDigestFunction() override { EVP_MD_CTX_free(FCtx); }
  H Algorithm() const override { return FAlg; }
  size_t HashSize() const override { return static_cast<size_t>(EVP_MD_get_size(FMd)); }
  bool IsKeyed() const override { return false; }
  void Reset() override {
    if (EVP_DigestInit_ex2(FCtx, FMd, nullptr) != 1) KvThrowOpenSSL("digest init failed");
    FDone = false;
  }
  // After Finish, the next Update starts a new message by re-initialising first.
  void Update(const uint8_t* Data, size_t Size) override {
    if (FDone) Reset();
    if (Size && EVP_DigestUpdate(FCtx, Data, Size) != 1) KvThrowOpenSSL("digest update failed");
  }
  // Finishing twice in a row yields the digest of the empty message the second time.
  void Finish(uint8_t* Out) override {
    if (FDone) Reset();
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(FCtx, Out, &n) != 1) KvThrowOpenSSL("digest failed");
    FDone = true;  // the next message re-initialises
  }

 private:
  H FAlg;
  const EVP_MD* FMd;
  EVP_MD_CTX* FCtx;
  bool FDone = false;
};

// HMAC and Poly1305 through EVP_MAC: HMAC re-initialises from its stored
// key schedule; Poly1305 (a one-time MAC) is re-keyed from the stored key.
class TKvEVPMacFunction final : public TKvHashFunction {
 public:
  // The object stays unkeyed until SetKeyMaterial succeeds; Need() raises on any use before that.
  TKvEVPMacFunction(H Alg, EVP_MAC* Mac, const char* DigestName, size_t Size)
      : FAlg(Alg), FDigestName(DigestName), FSize(Size), FCtx(EVP_MAC_CTX_new(Mac)) {
    if (!FCtx) KvThrowOpenSSL("cannot allocate a MAC context");
  }
  ~TKvEVPMacFunction() override {
    EVP_MAC_CTX_free(FCtx);
    if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
  }
  H Algorithm() const override { return FAlg; }
  size_t HashSize() const override { return FSize; }
  bool IsKeyed() const override { return true; }

  void SetKeyMaterial(const TKvHMACKeyMaterial& Material) override {
    const ByteArray& key = Material.Key();
    // Cleared first, so a failed set-up leaves the object unusable rather than keyed with old
    // material.
    FKeyed = false;
    if (FAlg == H::Poly1305) {
      if (key.size() != 32) throw EKvCryptoError("Poly1305 key must be 32 bytes");
      // The key is stored because Poly1305 must be keyed afresh for every message.
      FKey = key;
    }
    // An empty key still passes a non-null pointer, with length 0.
    static const uint8_t empty = 0;
    OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
    // Only HMAC names a digest; Poly1305 is built with nullptr here and sends no parameter.
    if (FDigestName) params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(FDigestName), 0);
    if (EVP_MAC_init(FCtx, key.empty() ? &empty : key.data(), key.size(), params) != 1) KvThrowOpenSSL("MAC key set-up failed");
    FKeyed = true;
    FState = State::Fresh;
  }

  void Reset() override {
    Need();
    // A fresh context is already initialised, so no second init is made.
    if (FState == State::Fresh) return;
    // HMAC re-initialises from the key it already holds (nullptr key); Poly1305 is re-keyed from
    // FKey.
    bool ok = FAlg == H::Poly1305 ? EVP_MAC_init(FCtx, FKey.data(), FKey.size(), nullptr) == 1
                                  : EVP_MAC_init(FCtx, nullptr, 0, nullptr) == 1;
    if (!ok) KvThrowOpenSSL("MAC init failed");
    FState = State::Fresh;
  }

  void Update(const uint8_t* Data, size_t Size) override {
    if (FState == State::Done) Reset();
    Need();
    FState = State::Started;
    if (Size && EVP_MAC_update(FCtx, Data, Size) != 1) KvThrowOpenSSL("MAC update failed");
  }

  void Finish(uint8_t* Out) override {
    if (FState == State::Done) Reset();
    Need();
    size_t n = 0;
    // Out must hold FSize bytes, and the MAC must produce exactly that many.
    if (EVP_MAC_final(FCtx, Out, &n, FSize) != 1 || n != FSize) KvThrowOpenSSL("MAC failed");
    FState = State::Done;  // re-initialised lazily by the next message
  }

 private:
  // Fresh: initialised with no data; Started: data fed; Done: the final value has been taken.
  enum class State { Fresh, Started, Done };
  void Need() const {
    if (!FKeyed) throw EKvCryptoError("MAC not keyed");
  }
  H FAlg;
  const char* FDigestName;
  size_t FSize;
  EVP_MAC_CTX* FCtx;
  ByteArray FKey;
  bool FKeyed = false;
  State FState = State::Fresh;
};

// UMAC-32/64/96/128 (RFC 4418) on Nettle.
template <typename Ctx, size_t Size, void (*SetKey)(Ctx*, const uint8_t*),
          void (*SetNonceF)(Ctx*, size_t, const uint8_t*), void (*UpdateF)(Ctx*, size_t, const uint8_t*),
          void (*DigestF)(Ctx*, size_t, uint8_t*)>
class TKvUMACFunction final : public TKvHashFunction {
 public:
  // Each template instance binds one UMAC size to its Nettle functions.
  explicit TKvUMACFunction(H Alg) : FAlg(Alg) {}
  ~TKvUMACFunction() override { OPENSSL_cleanse(&FCtx, sizeof FCtx); }
  H Algorithm() const override { return FAlg; }
  size_t HashSize() const override { return Size; }
  bool IsKeyed() const override { return true; }

  void SetKeyMaterial(const TKvHMACKeyMaterial& Material) override {
    // The key must be UMAC_KEY_SIZE bytes. Re-keying forgets the stored nonce and any pending
    // data; the material's nonce, when given, is then applied.
    if (Material.Key().size() != UMAC_KEY_SIZE) throw EKvCryptoError("UMAC key must be 16 bytes");
    SetKey(&FCtx, Material.Key().data());
    FKeyed = true;
    FDirty = false;
    FNonceLen = 0;
    if (!Material.Nonce().empty()) SetNonce(Material.Nonce().data(), Material.Nonce().size());
  }

  // The nonce is copied so Reset can restore it. Pending data is discarded before the new nonce
  // applies.
  void SetNonce(const uint8_t* Nonce, size_t Len) override {
    Need();
    if (Len < UMAC_MIN_NONCE_SIZE || Len > UMAC_MAX_NONCE_SIZE) throw EKvCryptoError("UMAC nonce must be 1 to 16 bytes");
    if (FDirty) Reset();
    memcpy(FNonce, Nonce, Len);
    FNonceLen = Len;
    SetNonceF(&FCtx, Len, Nonce);
  }

  void Reset() override {
    Need();
    if (!FDirty) return;
    // Nettle restarts a message only by finishing one; the digest moves its
    // nonce on, so the current one is put back.
    uint8_t scratch[16];
    // Sixteen scratch bytes hold the largest UMAC digest, UMAC-128's.
    DigestF(&FCtx, Size, scratch);
    if (FNonceLen) SetNonceF(&FCtx, FNonceLen, FNonce);
    FDirty = false;
  }

  void Update(const uint8_t* Data, size_t Len) override {
    Need();
    FDirty = true;
    if (Len) UpdateF(&FCtx, Len, Data);
  }

  // After the digest, the stored copy is advanced the way Nettle advances its own nonce. For
  // example, {00, FF} becomes {01, 00}; with no stored nonce nothing changes.
  void Finish(uint8_t* Out) override {
    Need();
    DigestF(&FCtx, Size, Out);
    FDirty = false;
    // Follow Nettle's own step to the next nonce (big-endian increment).
    for (size_t i = FNonceLen; i-- > 0;)
      if (++FNonce[i] != 0) break;
  }

 private:
  void Need() const {
    if (!FKeyed) throw EKvCryptoError("MAC not keyed");
  }
  H FAlg;
  Ctx FCtx{};
  uint8_t FNonce[UMAC_MAX_NONCE_SIZE] = {0};
  size_t FNonceLen = 0;
  bool FKeyed = false, FDirty = false;
};

using TUmac32 = TKvUMACFunction<umac32_ctx, UMAC32_DIGEST_SIZE, nettle_umac32_set_key, nettle_umac32_set_nonce,
                                nettle_umac32_update, nettle_umac32_digest>;
using TUmac64 = TKvUMACFunction<umac64_ctx, UMAC64_DIGEST_SIZE, nettle_umac64_set_key, nettle_umac64_set_nonce,
                                nettle_umac64_update, nettle_umac64_digest>;
using TUmac96 = TKvUMACFunction<umac96_ctx, UMAC96_DIGEST_SIZE, nettle_umac96_set_key, nettle_umac96_set_nonce,
                                nettle_umac96_update, nettle_umac96_digest>;
using TUmac128 = TKvUMACFunction<umac128_ctx, UMAC128_DIGEST_SIZE, nettle_umac128_set_key, nettle_umac128_set_nonce,
                                 nettle_umac128_update, nettle_umac128_digest>;

}  // namespace

// Fixed sizes that do not depend on the libraries; Unknown and values outside the enum give 0.
size_t KvHashSize(TKvHashAlgorithm Alg) {
  switch (Alg) {
    case H::MD5: case H::HMAC_MD5: return 16;
    case H::SHA1: case H::HMAC_SHA1: case H::RIPEMD160: case H::HMAC_RIPEMD160: return 20;
    case H::SHA224: return 28;
    case H::SHA256: case H::HMAC_SHA256: return 32;
    case H::SHA384: return 48;
    case H::SHA512: case H::HMAC_SHA512: return 64;
    case H::UMAC32: return 4;
    case H::UMAC64: return 8;
    case H::UMAC96: return 12;
    case H::UMAC128: case H::Poly1305: return 16;
    case H::Unknown: return 0;
  }
  return 0;
}

std::unique_ptr<TKvHashFunction> KvCreateHashFunction(const TKvCryptoProviderManager* Manager, TKvHashAlgorithm Alg) {
  const TKvCryptoProviderManager& mgr = Manager ? *Manager : TKvCryptoProviderManager::Default();
  if (!mgr.IsHashSupported(Alg)) return nullptr;
  // The libraries' own answer counts too (an application's manager may say
  // yes to more).
  if (!TKvCryptoProviderManager::Default().TKvCryptoProviderManager::IsHashSupported(Alg)) return nullptr;
  switch (Alg) {
    case H::Unknown: return nullptr;
    case H::UMAC32: return std::make_unique<TUmac32>(Alg);
    case H::UMAC64: return std::make_unique<TUmac64>(Alg);
    case H::UMAC96: return std::make_unique<TUmac96>(Alg);
    case H::UMAC128: return std::make_unique<TUmac128>(Alg);
    case H::Poly1305: return std::make_unique<TKvEVPMacFunction>(Alg, KvEVPMacPoly1305(), nullptr, 16);
    case H::HMAC_MD5: case H::HMAC_SHA1: case H::HMAC_SHA256: case H::HMAC_SHA512: case H::HMAC_RIPEMD160:
      return std::make_unique<TKvEVPMacFunction>(Alg, KvEVPMacHMAC(), KvEVPDigestName(Alg), KvHashSize(Alg));
    default: return std::make_unique<TKvDigestFunction>(Alg, KvEVPDigest(Alg));
  }
}

std::unique_ptr<TKvHashFunction> KvCreateHashFunction(const TKvCryptoProviderManager* Manager, TKvHashAlgorithm Alg,
                                                      const TKvHMACKeyMaterial& Material) {
  auto f = KvCreateHashFunction(Manager, Alg);
  // Keys the function only when one was created; a plain hash raises here.
  if (f) f->SetKeyMaterial(Material);
  return f;
}

ByteArray KvMAC(TKvHashAlgorithm Alg, std::span<const uint8_t> Key, const uint8_t* Data, size_t Size,
                const ByteArray& Nonce) {
  // A plain hash already raises in SetKeyMaterial, and nullptr means unavailable. The nonce is
  // read only by UMAC.
  auto f = KvCreateHashFunction(nullptr, Alg, TKvHMACKeyMaterial(Key, Nonce));
  if (!f || !f->IsKeyed()) throw EKvCryptoError("not an available MAC algorithm");
  f->Update(Data, Size);
  return f->Finish();
}

// Only the seven plain hashes are accepted. The output is sized from the digest and then trimmed
// to the length actually written.
template <class TBytes>
static TBytes Digest(TKvHashAlgorithm Alg, const uint8_t* Data, size_t Size) {
  const EVP_MD* md = nullptr;
  switch (Alg) {
    case H::MD5: case H::SHA1: case H::SHA224: case H::SHA256: case H::SHA384: case H::SHA512: case H::RIPEMD160:
      md = KvEVPDigest(Alg);
      break;
    default: throw EKvCryptoError("not a plain hash algorithm");
  }
  if (!md) throw EKvCryptoError(std::string("digest not available: ") + KvEVPDigestName(Alg));
  TBytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(Data, Size, out.data(), &len, md, nullptr) != 1) KvThrowOpenSSL("digest failed");
  out.resize(len);
  return out;
}

ByteArray KvHash(TKvHashAlgorithm Alg, const uint8_t* Data, size_t Size) { return Digest<ByteArray>(Alg, Data, Size); }

// Same path as KvHash, but the digest lands in storage that is wiped.
TKvSecretBytes KvHashSecret(TKvHashAlgorithm Alg, std::span<const uint8_t> Data) {
  return Digest<TKvSecretBytes>(Alg, Data.data(), Data.size());
}
