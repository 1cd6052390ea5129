// Symmetric objects on libgcrypt: IDEA, Twofish (128, 256) and Serpent in CBC
// and CTR, IDEA in CFB (the SSH-1 protocol's), and the CTR mode of the 64-bit
// block ciphers that OpenSSL has only in CBC (3DES, Blowfish, CAST-128). libgcrypt's CTR treats the whole block as one
// big-endian counter, which is the SSH CTR mode.
#include <gcrypt.h>

#include <cstring>
#include <string>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvSymmetricBase.h"

namespace {

using A = TKvSymAlgorithm;
using M = TKvSymMode;

[[noreturn]] void ThrowGcrypt(const char* What, gcry_error_t Err) {
  throw EKvCryptoError(std::string(What) + ": " + gcry_strerror(Err));
}

class TKvGcryptCrypto final : public TKvSymmetricBase {
 public:
  TKvGcryptCrypto(A Alg, M Mode, int Algo, int GMode)
      : TKvSymmetricBase(Alg, Mode), FAlgo(Algo), FGMode(GMode),
        FBlock(static_cast<int>(gcry_cipher_get_algo_blklen(Algo))) {}
  ~TKvGcryptCrypto() override { gcry_cipher_close(FHandle); }

  int BlockSize() const override { return FMode == M::CBC ? FBlock : 1; }
  void InitEncrypt() override { Init(true); }
  void InitDecrypt() override { Init(false); }

  void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(true, In, Out, Size); }
  void Decrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(false, In, Out, Size); }

 private:
  void Init(bool Enc) {
    CheckKey();
    const ByteArray& key = FKey;
    const ByteArray& iv = FIV;
    if (iv.size() != static_cast<size_t>(FBlock)) throw EKvCryptoError("invalid IV length");
    if (FHandle) {
      gcry_cipher_close(FHandle);
      FHandle = nullptr;
    }
    gcry_error_t e = gcry_cipher_open(&FHandle, FAlgo, FGMode, 0);
    if (e) ThrowGcrypt("cipher open failed", e);
    // A derived key that happens to be a weak DES key is still a key the
    // peer uses; refusing it would only break the connection.
    gcry_cipher_ctl(FHandle, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    e = gcry_cipher_setkey(FHandle, key.data(), key.size());
    if (e && gcry_err_code(e) != GPG_ERR_WEAK_KEY) ThrowGcrypt("cipher key set-up failed", e);
    e = FGMode == GCRY_CIPHER_MODE_CTR ? gcry_cipher_setctr(FHandle, iv.data(), iv.size())
                                       : gcry_cipher_setiv(FHandle, iv.data(), iv.size());
    if (e) ThrowGcrypt("cipher IV set-up failed", e);
    FEnc = Enc;
  }

  void Run(bool Enc, const uint8_t* In, uint8_t* Out, size_t Size) {
    if (!FHandle) throw EKvCryptoError("cipher not initialised");
    if (FMode == M::CBC) {
      if (Enc != FEnc) throw EKvCryptoError(Enc ? "cipher initialised for decryption" : "cipher initialised for encryption");
      if (Size % static_cast<size_t>(FBlock) != 0) throw EKvCryptoError("data is not a multiple of the block size");
    }
    if (Size == 0) return;
    // In place when In is Out (libgcrypt's own in-place form).
    const void* in = In == Out ? nullptr : In;
    size_t inlen = In == Out ? 0 : Size;
    gcry_error_t e = (Enc || FMode == M::CTR) ? gcry_cipher_encrypt(FHandle, Out, Size, in, inlen)
                                              : gcry_cipher_decrypt(FHandle, Out, Size, in, inlen);
    if (e) ThrowGcrypt("cipher failed", e);
  }

  int FAlgo, FGMode, FBlock;
  bool FEnc = true;
  gcry_cipher_hd_t FHandle = nullptr;
};

}  // namespace

int KvGcryptAlgorithm(TKvSymAlgorithm Alg) {
  switch (Alg) {
    case A::IDEA: return GCRY_CIPHER_IDEA;
    case A::Twofish128: return GCRY_CIPHER_TWOFISH128;
    case A::Twofish192: return GCRY_CIPHER_TWOFISH;  // 1.10 refuses 24-byte keys: the probe says so
    case A::Twofish256: return GCRY_CIPHER_TWOFISH;
    case A::Serpent128: return GCRY_CIPHER_SERPENT128;
    case A::Serpent192: return GCRY_CIPHER_SERPENT192;
    case A::Serpent256: return GCRY_CIPHER_SERPENT256;
    case A::TripleDES: return GCRY_CIPHER_3DES;
    case A::Blowfish: return GCRY_CIPHER_BLOWFISH;
    case A::CAST128: return GCRY_CIPHER_CAST5;
    default: return 0;
  }
}

int KvGcryptMode(TKvSymMode Mode) {
  switch (Mode) {
    case M::CBC: return GCRY_CIPHER_MODE_CBC;
    case M::CTR: return GCRY_CIPHER_MODE_CTR;
    case M::CFB: return GCRY_CIPHER_MODE_CFB;
    default: return 0;
  }
}

// The pairs libgcrypt serves: the sized ciphers OpenSSL lacks in both modes,
// the 64-bit ciphers in CTR only (their CBC is OpenSSL's), and IDEA in CFB.
static bool GcryptServes(A Alg, M Mode) {
  int algo = KvGcryptAlgorithm(Alg), mode = KvGcryptMode(Mode);
  if (!algo || !mode) return false;
  if (Mode == M::CFB) return Alg == A::IDEA;
  bool ctrOnly = Alg == A::TripleDES || Alg == A::Blowfish || Alg == A::CAST128;
  return !ctrOnly || Mode == M::CTR;
}

static size_t ProbeKeySize(A Alg) {
  switch (Alg) {
    case A::Twofish192: case A::Serpent192: case A::TripleDES: return 24;
    case A::Twofish256: case A::Serpent256: return 32;
    default: return 16;
  }
}

static bool ProbeGcrypt(A Alg, M Mode) {
  if (!GcryptServes(Alg, Mode) || !KvGcryptReady()) return false;
  int algo = KvGcryptAlgorithm(Alg);
  if (gcry_cipher_algo_info(algo, GCRYCTL_TEST_ALGO, nullptr, nullptr) != 0) return false;
  // The library must take the key size of the entry (Twofish-192 is the one
  // in doubt); a set-up with a test key answers that.
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, algo, KvGcryptMode(Mode), 0) != 0) return false;
  uint8_t key[32];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x11 * (i + 1));
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  gcry_error_t e = gcry_cipher_setkey(h, key, ProbeKeySize(Alg));
  gcry_cipher_close(h);
  return e == 0 || gcry_err_code(e) == GPG_ERR_WEAK_KEY;
}

bool KvProbeGcryptCipher(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  constexpr size_t kAlgs = static_cast<size_t>(A::ChaCha20) + 1, kModes = static_cast<size_t>(M::CFB) + 1;
  static const auto* answers = [] {
    auto* r = new bool[kAlgs * kModes];
    for (size_t a = 0; a < kAlgs; ++a)
      for (size_t m = 0; m < kModes; ++m) r[a * kModes + m] = ProbeGcrypt(static_cast<A>(a), static_cast<M>(m));
    return r;
  }();
  auto a = static_cast<size_t>(Alg), m = static_cast<size_t>(Mode);
  return a < kAlgs && m < kModes && answers[a * kModes + m];
}

std::unique_ptr<TKvSymmetricCrypto> KvCreateGcryptCipher(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  if (!KvProbeGcryptCipher(Alg, Mode)) return nullptr;
  return std::make_unique<TKvGcryptCrypto>(Alg, Mode, KvGcryptAlgorithm(Alg), KvGcryptMode(Mode));
}
