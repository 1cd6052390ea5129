// Key agreement on OpenSSL: DH on BIGNUMs (constant-time exponentiation with
// the secret exponent), ECDH and X25519 through EVP_PKEY_derive.
#include "platform/crypto/KvKeyAgreement.h"

#include <openssl/bn.h>
#include <openssl/ec.h>  // EVP_PKEY_CTX_set_ecdh_cofactor_mode
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

namespace {

// A null manager means the process-wide default, so every availability check below goes through
// one reference.
const TKvCryptoProviderManager& Mgr(const TKvCryptoProviderManager* M) {
  return M ? *M : TKvCryptoProviderManager::Default();
}

// Reads two hex digits per byte, most significant first. A trailing odd digit is dropped, because
// the loop needs both Hex[i] and Hex[i + 1].
ByteArray FromHex(const char* Hex) {
  ByteArray r;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; Hex[i] && Hex[i + 1]; i += 2) r.push_back(uint8_t(nibble(Hex[i]) << 4 | nibble(Hex[i + 1])));
  return r;
}

// Minimal big-endian bytes of B. Zero has no bytes, so the result is empty and BN_bn2bin is
// skipped.
ByteArray ToBytes(const BIGNUM* B) {
  ByteArray r(size_t(BN_num_bytes(B)));
  if (!r.empty()) BN_bn2bin(B, r.data());
  return r;
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

// Derives the shared secret of Own with Peer; empty on failure.
TKvSecretBytes Derive(EVP_PKEY* Own, EVP_PKEY* Peer, bool Cofactor) {
  // Derives in two passes: the first EVP_PKEY_derive, with a null buffer, reports the maximal
  // length; the second fills the buffer and may shorten len. On any failure the OpenSSL error
  // queue is cleared and an empty secret comes back, which callers detect by its size.
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Own, nullptr));
  TKvSecretBytes out;
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      (Cofactor && EVP_PKEY_CTX_set_ecdh_cofactor_mode(ctx.get(), 1) <= 0) ||
      EVP_PKEY_derive_set_peer(ctx.get(), Peer) <= 0 || EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

// --- fixed groups --------------------------------------------------------------

const ByteArray& KvDHGroup1Prime() {
  // Parsed once on first use and returned by reference for the rest of the program.
  static const ByteArray p = FromHex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
  return p;
}

const ByteArray& KvDHGroup14Prime() {
  static const ByteArray p = FromHex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
      "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
      "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
      "15728E5A8AACAA68FFFFFFFFFFFFFFFF");
  return p;
}

// Example: a 2048-bit prime with a 20-byte hash gives max(320, 512) = 512 bits. A 1024-bit prime
// with a 64-byte hash gives max(1024, 256) = 1024, which is clamped to 1023. The outer max returns
// 2 whenever PrimeBits - 1 is below 2.
int KvDHExponentBits(int PrimeBits, size_t HashBytes) {
  int bits = std::max(int(2 * 8 * HashBytes), PrimeBits / 4);
  return std::max(2, std::min(bits, PrimeBits - 1));
}

// --- finite-field DH ------------------------------------------------------------

TKvDHKeyAgreement::TKvDHKeyAgreement(const TKvCryptoProviderManager* Manager) : FManager(Manager) {
  // Runs the library set-up before any BIGNUM or EVP work of this object.
  KvCryptoInitialize();
}

TKvDHKeyAgreement::~TKvDHKeyAgreement() { Clear(); }

// Only FX is secret, so only it goes through BN_clear_free, which wipes it before freeing. The
// pointers are nulled, so a second call frees nothing twice.
void TKvDHKeyAgreement::Clear() {
  BN_free(FP);
  BN_free(FG);
  BN_clear_free(FX);
  FP = FG = FX = nullptr;
  FPublic.clear();
}

// Clears first, so a rejected group leaves the object with no group and no key rather than with
// the previous ones. The raw members take ownership of p and g only after every check has passed.
bool TKvDHKeyAgreement::SetGroup(const ByteArray& P, const ByteArray& G, int MinBits, int MaxBits) {
  Clear();
  BNPtr p = ToBN(P), g = ToBN(G);
  if (!p || !g) return false;
  int bits = BN_num_bits(p.get());
  // Montgomery arithmetic needs an odd modulus; a tiny or huge one is refused
  // before any work is spent on it.
  if (bits < 3 || !BN_is_odd(p.get()) || (MinBits > 0 && bits < MinBits) || (MaxBits > 0 && bits > MaxBits))
    return false;
  // g in 2 .. p - 2: 0, 1 and p - 1 generate groups of at most two elements.
  BNPtr pm1(BN_dup(p.get()));
  // pm1 = p - 1 is the exclusive upper bound of the generator check below.
  if (!pm1 || !BN_sub_word(pm1.get(), 1)) return false;
  if (BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pm1.get()) >= 0) return false;
  FP = p.release();
  FG = g.release();
  return true;
}

bool TKvDHKeyAgreement::SetFixedGroup(int Group) {
  static const ByteArray two{2};
  // Both fixed groups use generator 2 and pass the same checks as a group sent by a server.
  if (Group == 1) return SetGroup(KvDHGroup1Prime(), two);
  if (Group == 14) return SetGroup(KvDHGroup14Prime(), two);
  // An unknown number also drops any group set before.
  Clear();
  return false;
}

bool TKvDHKeyAgreement::HasGroup() const { return FP != nullptr; }
int TKvDHKeyAgreement::PrimeBits() const { return FP ? BN_num_bits(FP) : 0; }
ByteArray TKvDHKeyAgreement::Prime() const { return FP ? ToBytes(FP) : ByteArray{}; }
ByteArray TKvDHKeyAgreement::Generator() const { return FG ? ToBytes(FG) : ByteArray{}; }
size_t TKvDHKeyAgreement::PrivateValueSize() const { return FX ? size_t(BN_num_bytes(FX)) : 0; }

void TKvDHKeyAgreement::GenerateKey(int ExponentBits) {
  // The availability check comes first, so a manager without DH raises even when a group is set.
  if (!Mgr(FManager).IsPublicKeySupported(TKvPublicKeyAlgorithm::DH)) throw EKvCryptoError("DH is not available");
  if (!FP) throw EKvCryptoError("DH key generation without a group");
  if (ExponentBits < 2 || ExponentBits >= BN_num_bits(FP)) throw EKvCryptoError("DH exponent size out of range");
  // x is drawn into a BIGNUM from BN_secure_new rather than an ordinary one.
  BNPtr x(BN_secure_new());
  // Top bit set: x has exactly ExponentBits bits, so it is never 0 or 1.
  if (!x || !BN_priv_rand_ex(x.get(), ExponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, nullptr))
    KvThrowOpenSSL("DH private exponent");
  // The previous exponent is wiped as it is replaced.
  BN_clear_free(FX);
  FX = x.release();
  CtxPtr ctx(BN_CTX_new());
  BNPtr e(BN_new());
  if (!ctx || !e || !BN_mod_exp_mont_consttime(e.get(), FG, FX, FP, ctx.get(), nullptr))
    KvThrowOpenSSL("DH public value");
  FPublic = ToBytes(e.get());
}

// Accepts any x in 1 .. p - 1, with no bit-size rule as in GenerateKey. FX and FPublic are
// replaced only after both parsing and exponentiation succeed, so a false result keeps the
// previous key.
bool TKvDHKeyAgreement::SetPrivateKey(const ByteArray& X) {
  if (!FP || X.empty()) return false;
  BNPtr x(BN_secure_new());
  if (!x || !BN_bin2bn(X.data(), int(X.size()), x.get()) || BN_is_zero(x.get()) || BN_cmp(x.get(), FP) >= 0)
    return false;
  CtxPtr ctx(BN_CTX_new());
  BNPtr e(BN_new());
  if (!ctx || !e || !BN_mod_exp_mont_consttime(e.get(), FG, x.get(), FP, ctx.get(), nullptr)) {
    ERR_clear_error();
    return false;
  }
  BN_clear_free(FX);
  FX = x.release();
  FPublic = ToBytes(e.get());
  return true;
}

bool TKvDHKeyAgreement::ComputeSharedSecret(const ByteArray& F, TKvSecretBytes& K) const {
  // K is wiped first, so no earlier secret survives a false return.
  K.Wipe();
  if (!FP || !FX) return false;
  BNPtr f = ToBN(F);
  BNPtr pm1(BN_dup(FP));
  if (!f || !pm1 || !BN_sub_word(pm1.get(), 1)) return false;
  // 1 < f < p - 1: 0, 1 and p - 1 (and anything outside the group) would
  // give a secret the server alone does not control.
  if (BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), pm1.get()) >= 0) return false;
  CtxPtr ctx(BN_CTX_new());
  BNPtr k(BN_secure_new());
  if (!ctx || !k || !BN_mod_exp_mont_consttime(k.get(), f.get(), FX, FP, ctx.get(), nullptr)) {
    ERR_clear_error();
    return false;
  }
  // Leading zero bytes are dropped. A K below 2^(8 * (n - 1)), for a p of n bytes, comes out
  // shorter than p.
  K.resize(size_t(BN_num_bytes(k.get())));
  if (!K.empty()) BN_bn2bin(k.get(), K.data());
  return true;
}

// --- ECDH -----------------------------------------------------------------------

TKvECDHKeyAgreement::TKvECDHKeyAgreement(const TKvCryptoProviderManager* Manager) : FManager(Manager) {
  KvCryptoInitialize();
}

TKvECDHKeyAgreement::~TKvECDHKeyAgreement() = default;

void TKvECDHKeyAgreement::Clear() {
  FKey.reset();
  FPublic.clear();
}

// Clears first, so a failed call leaves no curve and no key. FCurve is set only on success;
// ComputeSharedSecret uses it to put the peer's point on the same curve.
bool TKvECDHKeyAgreement::SetCurve(TKvCurve Curve) {
  Clear();
  const auto& m = Mgr(FManager);
  if (!m.IsPublicKeySupported(TKvPublicKeyAlgorithm::ECDH) || !m.IsCurveSupported(Curve)) return false;
  auto key = std::make_unique<TKvECKeyMaterial>(FManager);
  if (!key->SetCurve(Curve)) return false;
  FCurve = Curve;
  FKey = std::move(key);
  return true;
}

int TKvECDHKeyAgreement::FieldBytes() const { return FKey ? FKey->FieldBytes() : 0; }

void TKvECDHKeyAgreement::GenerateKey() {
  if (!FKey) throw EKvCryptoError("ECDH key generation without a curve");
  // FPublic is refreshed from the new key, and an empty encoding is treated as a library failure.
  FKey->Generate();
  FPublic = FKey->SavePublic();
  if (FPublic.empty()) throw EKvCryptoError("ECDH public point");
}

bool TKvECDHKeyAgreement::SetPrivateKey(const ByteArray& D) {
  // True only when the scalar is accepted and its public point can be encoded.
  if (!FKey || !FKey->SetPrivate(D)) return false;
  FPublic = FKey->SavePublic();
  return !FPublic.empty();
}

bool TKvECDHKeyAgreement::ComputeSharedSecret(const ByteArray& PeerPoint, TKvSecretBytes& K) const {
  K.Wipe();
  // Needs a key pair with its secret part: a curve alone is refused.
  if (!FKey || !FKey->Valid() || !FKey->IsSecret()) return false;
  // LoadPublic takes only 0x04 || X || Y of the exact size, and checks that
  // the point is on the curve and of the group's order.
  TKvECKeyMaterial peer(FManager);
  // Each call builds the peer material anew and drops it on return.
  if (!peer.SetCurve(FCurve) || !peer.LoadPublic(PeerPoint)) return false;
  // Cofactor mode: h * d for the binary curves with h > 1; the same as plain
  // ECDH where h is 1.
  K = Derive(FKey->Handle(), peer.Handle(), true);
  // A failed Derive gives an empty K, and any length other than one coordinate is refused as well.
  // Example: P-256 has 32-byte coordinates, so K must be 32 bytes.
  if (K.size() != size_t(FieldBytes())) {
    K.Wipe();
    return false;
  }
  return true;
}

// --- X25519 ---------------------------------------------------------------------

TKvX25519KeyAgreement::TKvX25519KeyAgreement(const TKvCryptoProviderManager* Manager) : FManager(Manager) {
  KvCryptoInitialize();
}

// Clear wipes the private scalar when the object goes.
TKvX25519KeyAgreement::~TKvX25519KeyAgreement() { Clear(); }

void TKvX25519KeyAgreement::Clear() {
  FPrivate.Wipe();
  FPublic.clear();
}

void TKvX25519KeyAgreement::GenerateKey() {
  if (!Mgr(FManager).IsPublicKeySupported(TKvPublicKeyAlgorithm::X25519))
    throw EKvCryptoError("X25519 is not available");
  // The random bytes are held in wiping storage. SetPrivateKey derives the public key from them
  // and stores both.
  TKvSecretBytes d(KeySize);
  KvRandomBytes(d.data(), d.size());
  if (!SetPrivateKey(d)) throw EKvCryptoError("X25519 key generation failed");
}

bool TKvX25519KeyAgreement::SetPrivateKey(std::span<const uint8_t> Scalar) {
  // The scalar is parsed and its public value derived before Clear runs. A rejected scalar
  // therefore leaves the old key pair in place.
  if (Scalar.size() != KeySize || !Mgr(FManager).IsPublicKeySupported(TKvPublicKeyAlgorithm::X25519)) return false;
  PKeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, Scalar.data(), Scalar.size()));
  ByteArray pub(KeySize);
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) <= 0 || len != KeySize) {
    ERR_clear_error();
    return false;
  }
  Clear();
  FPrivate.assign(Scalar.begin(), Scalar.end());
  FPublic = std::move(pub);
  return true;
}

bool TKvX25519KeyAgreement::ComputeSharedSecret(const ByteArray& PeerPublic, TKvSecretBytes& K) const {
  K.Wipe();
  if (FPrivate.size() != KeySize || PeerPublic.size() != KeySize) return false;
  // The EVP keys are rebuilt from the raw bytes on every call and freed on return. Between calls,
  // only FPrivate holds the scalar.
  PKeyPtr own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, FPrivate.data(), FPrivate.size()));
  PKeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, PeerPublic.data(), PeerPublic.size()));
  if (!own || !peer) {
    ERR_clear_error();
    return false;
  }
  K = Derive(own.get(), peer.get(), false);
  // OpenSSL refuses the all-zero result itself; the check stays here so that
  // the rule does not hang on the library's version.
  static const uint8_t zero[KeySize] = {};
  // An empty K from a failed Derive fails the size test. The zero test compares all 32 bytes in
  // constant time.
  if (K.size() != KeySize || KvConstantTimeEqual(K.data(), zero, KeySize)) {
    K.Wipe();
    return false;
  }
  return true;
}
