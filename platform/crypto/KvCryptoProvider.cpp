// Library start-up, the availability answers of the provider manager and the
// symmetric factory.
#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <string>

#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvSymmetric.h"

namespace {

// One process-wide table of library handles, filled once by Libraries(). Each slot stays nullptr
// when the providers lack that algorithm, and Gcrypt is true only when libgcrypt finished
// initialising.
struct TLibraries {
  std::array<EVP_CIPHER*, static_cast<size_t>(TKvEVPCipherId::Count)> Ciphers{};
  std::array<EVP_MD*, 7> Digests{};  // MD5 .. RIPEMD160, in the enum's order
  EVP_MAC* HMAC = nullptr;
  EVP_MAC* Poly1305 = nullptr;
  bool Gcrypt = false;
};

// Each position must name the cipher of the TKvEVPCipherId value at that index. The static_assert
// below checks only the count, not the order, so AES-256-GCM before AES-192-GCM follows the enum
// and must not be reordered on its own.
const char* const kCipherNames[] = {
    "AES-128-CBC",  "AES-192-CBC", "AES-256-CBC", "AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
    "AES-128-GCM",  "AES-256-GCM", "AES-192-GCM", "DES-EDE3-CBC", "DES-CBC",    "BF-CBC",
    "CAST5-CBC",    "RC4",         "ChaCha20",    "ChaCha20-Poly1305",
};
static_assert(sizeof(kCipherNames) / sizeof(kCipherNames[0]) == static_cast<size_t>(TKvEVPCipherId::Count));

// Indexed by DigestSlot(), so the order must match the seven Digests slots.
const char* const kDigestNames[] = {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "RIPEMD160"};

// Built on first call inside a function-local static, so concurrent first calls still fetch only
// once; the object is never deleted.
TLibraries& Libraries() {
  // Fetched once and kept for the life of the process: the objects are
  // immutable and shared by every thread.
  static TLibraries* libs = [] {
    auto* l = new TLibraries;
    // Loading any provider explicitly stops OpenSSL from loading the default
    // one by itself, so both are loaded. Legacy is optional: without it the
    // legacy ciphers are simply unavailable.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Clears the errors a failed load (usually legacy) left queued, so they do not surface in a
    // later KvThrowOpenSSL message.
    ERR_clear_error();
    for (size_t i = 0; i < l->Ciphers.size(); ++i) l->Ciphers[i] = EVP_CIPHER_fetch(nullptr, kCipherNames[i], nullptr);
    for (size_t i = 0; i < l->Digests.size(); ++i) l->Digests[i] = EVP_MD_fetch(nullptr, kDigestNames[i], nullptr);
    l->HMAC = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    l->Poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    // Failed fetches only leave nullptr slots; their queued errors are dropped here.
    ERR_clear_error();

    // Another library of the process may have set libgcrypt up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      l->Gcrypt = true;
    } else if (gcry_check_version(GCRYPT_VERSION)) {
      // Our keys live in ordinary memory, as OpenSSL's do; no secure heap.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      l->Gcrypt = true;
    }
    return l;
  }();
  return *libs;
}

// Maps a hash value to its digest slot. An HMAC value shares the slot of its digest, e.g.
// HMAC_SHA256 gives 3 like SHA256. Unknown, UMAC and Poly1305 give -1.
int DigestSlot(TKvHashAlgorithm Alg) {
  switch (Alg) {
    case TKvHashAlgorithm::MD5: case TKvHashAlgorithm::HMAC_MD5: return 0;
    case TKvHashAlgorithm::SHA1: case TKvHashAlgorithm::HMAC_SHA1: return 1;
    case TKvHashAlgorithm::SHA224: return 2;
    case TKvHashAlgorithm::SHA256: case TKvHashAlgorithm::HMAC_SHA256: return 3;
    case TKvHashAlgorithm::SHA384: return 4;
    case TKvHashAlgorithm::SHA512: case TKvHashAlgorithm::HMAC_SHA512: return 5;
    case TKvHashAlgorithm::RIPEMD160: case TKvHashAlgorithm::HMAC_RIPEMD160: return 6;
    default: return -1;
  }
}

// Each count assumes the named enumerator is the last one; an enumerator added after it must move
// the count too, or it is never probed and always reads as unsupported.
constexpr size_t kSymAlgCount = static_cast<size_t>(TKvSymAlgorithm::ChaCha20) + 1;
constexpr size_t kSymModeCount = static_cast<size_t>(TKvSymMode::CFB) + 1;
constexpr size_t kHashCount = static_cast<size_t>(TKvHashAlgorithm::Poly1305) + 1;
constexpr size_t kPkCount = static_cast<size_t>(TKvPublicKeyAlgorithm::X25519) + 1;
constexpr size_t kCurveCount = static_cast<size_t>(TKvCurve::Curve25519) + 1;

// The identity cipher exists only in mode None. Other pairs try the libraries in the same order
// the factory uses: OpenSSL, then libgcrypt, then Nettle.
bool ProbeSymmetric(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  if (Alg == TKvSymAlgorithm::Identity) return Mode == TKvSymMode::None;
  return KvProbeOpenSSLCipher(Alg, Mode) || KvProbeGcryptCipher(Alg, Mode) || KvProbeNettleCipher(Alg, Mode);
}

bool ProbeHash(TKvHashAlgorithm Alg) {
  using H = TKvHashAlgorithm;
  switch (Alg) {
    case H::Unknown: return false;
    // UMAC is always reported available because it comes from Nettle, which is linked in rather
    // than probed.
    case H::UMAC32: case H::UMAC64: case H::UMAC96: case H::UMAC128: return true;  // Nettle, linked in
    case H::Poly1305: return KvEVPMacPoly1305() != nullptr;
    case H::HMAC_MD5: case H::HMAC_SHA1: case H::HMAC_SHA256: case H::HMAC_SHA512: case H::HMAC_RIPEMD160:
      // An HMAC needs both the HMAC MAC and the fetched digest, e.g. HMAC_RIPEMD160 fails when
      // legacy did not provide RIPEMD160.
      return KvEVPMacHMAC() != nullptr && KvEVPDigest(Alg) != nullptr;
    default: return KvEVPDigest(Alg) != nullptr;
  }
}

// Fetches every name and frees each object at once, since only its existence matters. The release
// function's parameter type is taken from what fetch returns, so each fetch is paired with its own
// free. All names are tried even after one fails.
template <typename F, typename... Names>
bool FetchAll(F fetch, void (*release)(decltype(fetch(nullptr, "", nullptr))), Names... names) {
  bool ok = true;
  for (const char* n : {names...}) {
    auto* p = fetch(nullptr, n, nullptr);
    if (!p) ok = false;
    else release(p);
  }
  return ok;
}

// An algorithm counts as present only when its key management and every operation the layer uses
// are present. For example, RSA also needs the asymmetric cipher, and ECDH shares the "EC" key
// management with ECDSA.
bool ProbePublicKey(TKvPublicKeyAlgorithm Alg) {
  using P = TKvPublicKeyAlgorithm;
  bool r = false;
  switch (Alg) {
    case P::RSA:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "RSA") && FetchAll(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "RSA") &&
          FetchAll(EVP_ASYM_CIPHER_fetch, EVP_ASYM_CIPHER_free, "RSA");
      break;
    case P::DSA:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "DSA") && FetchAll(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "DSA");
      break;
    case P::ECDSA:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "EC") && FetchAll(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "ECDSA");
      break;
    case P::DH:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "DH") && FetchAll(EVP_KEYEXCH_fetch, EVP_KEYEXCH_free, "DH");
      break;
    case P::ECDH:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "EC") && FetchAll(EVP_KEYEXCH_fetch, EVP_KEYEXCH_free, "ECDH");
      break;
    case P::X25519:
      r = FetchAll(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "X25519") &&
          FetchAll(EVP_KEYEXCH_fetch, EVP_KEYEXCH_free, "X25519");
      break;
  }
  // Failed fetches queue errors; they are cleared so the probe leaves no trace.
  ERR_clear_error();
  return r;
}

// A named curve is supported when OpenSSL can build its group.
bool ProbeCurve(TKvCurve Curve) {
  int nid = NID_undef;
  switch (Curve) {
    case TKvCurve::NistP256: nid = NID_X9_62_prime256v1; break;
    case TKvCurve::NistP384: nid = NID_secp384r1; break;
    case TKvCurve::NistP521: nid = NID_secp521r1; break;
    case TKvCurve::NistK163: nid = NID_sect163k1; break;
    case TKvCurve::NistP192: nid = NID_X9_62_prime192v1; break;
    case TKvCurve::NistP224: nid = NID_secp224r1; break;
    case TKvCurve::NistK233: nid = NID_sect233k1; break;
    case TKvCurve::NistB233: nid = NID_sect233r1; break;
    case TKvCurve::NistK283: nid = NID_sect283k1; break;
    case TKvCurve::NistK409: nid = NID_sect409k1; break;
    case TKvCurve::NistB409: nid = NID_sect409r1; break;
    case TKvCurve::NistK571: nid = NID_sect571k1; break;
    // Curve25519 in short Weierstrass form has no OpenSSL name: the group
    // is built from its parameters.
    case TKvCurve::Curve25519: return TKvECKeyMaterial().SetCurve(Curve);
  }
  // Builds the group and frees it at once. A nullptr group, for example a binary curve missing
  // from the build, means unsupported.
  EC_GROUP* g = EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, nid);
  bool ok = g != nullptr;
  EC_GROUP_free(g);
  ERR_clear_error();
  return ok;
}

// Every answer, computed once for the process.
struct TAvailability {
  // Indexed by the enum values; Sym is [algorithm][mode].
  std::array<std::array<bool, kSymModeCount>, kSymAlgCount> Sym{};
  std::array<bool, kHashCount> Hash{};
  std::array<bool, kPkCount> PublicKey{};
  std::array<bool, kCurveCount> Curve{};
};

// Probes every enum value and pair once. That is 17 algorithms × 7 modes = 119 symmetric probes,
// plus each hash, public-key algorithm and curve. The answers are cached for the process.
const TAvailability& Availability() {
  static const TAvailability* a = [] {
    // The providers must be loaded before any probe; otherwise the fetches would see no legacy
    // algorithms.
    KvCryptoInitialize();
    auto* r = new TAvailability;
    for (size_t i = 0; i < kSymAlgCount; ++i)
      for (size_t m = 0; m < kSymModeCount; ++m)
        r->Sym[i][m] = ProbeSymmetric(static_cast<TKvSymAlgorithm>(i), static_cast<TKvSymMode>(m));
    for (size_t i = 0; i < kHashCount; ++i) r->Hash[i] = ProbeHash(static_cast<TKvHashAlgorithm>(i));
    for (size_t i = 0; i < kPkCount; ++i) r->PublicKey[i] = ProbePublicKey(static_cast<TKvPublicKeyAlgorithm>(i));
    for (size_t i = 0; i < kCurveCount; ++i) r->Curve[i] = ProbeCurve(static_cast<TKvCurve>(i));
    return r;
  }();
  return *a;
}

// Clamps a value outside the enum, e.g. one cast from an integer, to count, which callers reject
// as unsupported. A negative underlying value becomes a huge size_t and is clamped as well.
template <typename E>
size_t Slot(E v, size_t count) {
  auto i = static_cast<size_t>(v);
  return i < count ? i : count;
}

}  // namespace

// Forces the one-time set-up in Libraries() and discards the result.
void KvCryptoInitialize() { (void)Libraries(); }

// Id must be below Count; the result is nullptr when the fetch failed.
const EVP_CIPHER* KvEVPCipher(TKvEVPCipherId Id) { return Libraries().Ciphers[static_cast<size_t>(Id)]; }

const EVP_MD* KvEVPDigest(TKvHashAlgorithm Alg) {
  int s = DigestSlot(Alg);
  return s < 0 ? nullptr : Libraries().Digests[s];
}

const char* KvEVPDigestName(TKvHashAlgorithm Alg) {
  int s = DigestSlot(Alg);
  // The name is returned even when its fetch failed, so error messages can still name the digest.
  return s < 0 ? nullptr : kDigestNames[s];
}

EVP_MAC* KvEVPMacHMAC() { return Libraries().HMAC; }
EVP_MAC* KvEVPMacPoly1305() { return Libraries().Poly1305; }
bool KvGcryptReady() { return Libraries().Gcrypt; }

void KvThrowOpenSSL(const char* What) {
  std::string msg = What;
  // Only the earliest queued error is reported; the clear below drops the rest, so no stale error
  // reaches a later message.
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  throw EKvCryptoError(msg);
}

// The identity cipher takes any size; a value outside the enum falls through to false.
bool KvKeySizeValid(TKvSymAlgorithm Alg, size_t Size) {
  using A = TKvSymAlgorithm;
  switch (Alg) {
    case A::Identity: return true;
    case A::AES128: case A::Twofish128: case A::Serpent128: case A::IDEA: return Size == 16;
    case A::AES192: case A::Twofish192: case A::Serpent192: case A::TripleDES: return Size == 24;
    case A::AES256: case A::Twofish256: case A::Serpent256: case A::ChaCha20: return Size == 32;
    case A::DES: return Size == 8;
    case A::Blowfish: return Size >= 4 && Size <= 56;
    case A::CAST128: return Size >= 5 && Size <= 16;
    case A::RC4: return Size >= 1 && Size <= 256;
  }
  return false;
}

// --- provider manager -------------------------------------------------------

bool TKvCryptoProviderManager::IsSymmetricSupported(TKvSymAlgorithm Alg, TKvSymMode Mode) const {
  // The base answers only read the cached table; overriding managers may narrow them.
  size_t a = Slot(Alg, kSymAlgCount), m = Slot(Mode, kSymModeCount);
  return a < kSymAlgCount && m < kSymModeCount && Availability().Sym[a][m];
}

bool TKvCryptoProviderManager::IsHashSupported(TKvHashAlgorithm Alg) const {
  size_t i = Slot(Alg, kHashCount);
  return i < kHashCount && Availability().Hash[i];
}

bool TKvCryptoProviderManager::IsPublicKeySupported(TKvPublicKeyAlgorithm Alg) const {
  size_t i = Slot(Alg, kPkCount);
  return i < kPkCount && Availability().PublicKey[i];
}

bool TKvCryptoProviderManager::IsCurveSupported(TKvCurve Curve) const {
  size_t i = Slot(Curve, kCurveCount);
  return i < kCurveCount && Availability().Curve[i];
}

// A function-local static, created once and thread-safely.
TKvCryptoProviderManager& TKvCryptoProviderManager::Default() {
  static TKvCryptoProviderManager m;
  return m;
}

// --- factory ----------------------------------------------------------------

std::unique_ptr<TKvSymmetricCrypto> KvCreateSymmetricCrypto(const TKvCryptoProviderManager* Manager,
                                                            TKvSymAlgorithm Alg, TKvSymMode Mode, int TagSize,
                                                            int SkipKeystream) {
  // A nullptr manager means the default manager.
  const TKvCryptoProviderManager& mgr = Manager ? *Manager : TKvCryptoProviderManager::Default();
  if (!mgr.IsSymmetricSupported(Alg, Mode)) return nullptr;
  // A manager of the application may say yes to a pair the libraries lack;
  // the libraries' own (cached) answer decides as well.
  size_t a = Slot(Alg, kSymAlgCount), m = Slot(Mode, kSymModeCount);
  // The manager's yes is not enough; the cached library answer must also hold.
  if (a >= kSymAlgCount || m >= kSymModeCount || !Availability().Sym[a][m]) return nullptr;
  if (Alg == TKvSymAlgorithm::Identity) return Mode == TKvSymMode::None ? KvCreateIdentityCipher() : nullptr;
  // The dispatch order matches ProbeSymmetric, so the library that made the pair available is the
  // one that builds it. Nettle is reached only when the other two say no, which availability then
  // implies.
  if (KvProbeOpenSSLCipher(Alg, Mode)) return KvCreateOpenSSLCipher(Alg, Mode, TagSize, SkipKeystream);
  if (KvProbeGcryptCipher(Alg, Mode)) return KvCreateGcryptCipher(Alg, Mode);
  return KvCreateNettleCipher(Alg, Mode);
}

// --- small helpers ----------------------------------------------------------

TKvSymmetricKeyMaterial::~TKvSymmetricKeyMaterial() {
  // Wipes the key and the IV before their storage is released.
  if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
  if (!FIV.empty()) OPENSSL_cleanse(FIV.data(), FIV.size());
}

void KvRandomBytes(uint8_t* Out, size_t Size) {
  KvCryptoInitialize();
  while (Size > 0) {
    // RAND_bytes takes an int length, so large requests go in chunks of at most 2^30 bytes; e.g.
    // 3·2^30 bytes take three calls. Size 0 makes no call.
    int n = Size > (1u << 30) ? (1 << 30) : static_cast<int>(Size);
    if (RAND_bytes(Out, n) != 1) KvThrowOpenSSL("random generator failed");
    Out += n;
    Size -= static_cast<size_t>(n);
  }
}

ByteArray KvRandomBytes(size_t Size) {
  ByteArray r(Size);
  KvRandomBytes(r.data(), r.size());
  return r;
}

bool KvConstantTimeEqual(const uint8_t* A, const uint8_t* B, size_t Size) {
  // Size 0 is equal without reading A or B, so they may then be null.
  return Size == 0 || CRYPTO_memcmp(A, B, Size) == 0;
}

bool KvConstantTimeEqual(const ByteArray& A, const ByteArray& B) {
  // Arrays of different sizes return false at once; only equal-sized contents are compared in
  // constant time.
  return A.size() == B.size() && KvConstantTimeEqual(A.data(), B.data(), A.size());
}
