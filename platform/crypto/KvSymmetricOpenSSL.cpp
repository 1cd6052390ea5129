// Symmetric objects on OpenSSL: AES (CBC, CTR, GCM), 3DES, DES, Blowfish and
// CAST-128 in CBC, RC4, ChaCha20 and ChaCha20-Poly1305; also the identity
// cipher. Every object keys its EVP context once and reuses it per call.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvSymmetric.h"
#include "platform/crypto/KvSymmetricBase.h"

namespace {

using A = TKvSymAlgorithm;
using M = TKvSymMode;
using Id = TKvEVPCipherId;

// Maps an algorithm and mode pair to its EVP cipher id. It returns false and leaves Out untouched
// for pairs OpenSSL does not serve here.
bool EVPCipherFor(A Alg, M Mode, Id& Out) {
  switch (Mode) {
    case M::CBC:
      switch (Alg) {
        case A::AES128: Out = Id::AES128CBC; return true;
        case A::AES192: Out = Id::AES192CBC; return true;
        case A::AES256: Out = Id::AES256CBC; return true;
        case A::TripleDES: Out = Id::TripleDESCBC; return true;
        case A::DES: Out = Id::DESCBC; return true;
        case A::Blowfish: Out = Id::BlowfishCBC; return true;
        case A::CAST128: Out = Id::CAST128CBC; return true;
        default: return false;
      }
    case M::CTR:
      switch (Alg) {
        case A::AES128: Out = Id::AES128CTR; return true;
        case A::AES192: Out = Id::AES192CTR; return true;
        case A::AES256: Out = Id::AES256CTR; return true;
        default: return false;
      }
    case M::GCM:
      switch (Alg) {
        case A::AES128: Out = Id::AES128GCM; return true;
        case A::AES192: Out = Id::AES192GCM; return true;
        case A::AES256: Out = Id::AES256GCM; return true;
        default: return false;
      }
    case M::Stream:
      if (Alg == A::RC4) { Out = Id::RC4; return true; }
      if (Alg == A::ChaCha20) { Out = Id::ChaCha20; return true; }
      return false;
    case M::ChaCha20Poly1305:
      if (Alg == A::ChaCha20) { Out = Id::ChaCha20Poly1305; return true; }
      return false;
    default: return false;
  }
}

// Runs EVP_CipherUpdate over any size (the library takes int lengths).
void Update(EVP_CIPHER_CTX* Ctx, const uint8_t* In, uint8_t* Out, size_t Size) {
  while (Size > 0) {
    // Chunks are capped at INT_MAX / 2 so each length fits the int parameter. A Size of zero skips
    // the loop and calls nothing.
    int n = Size > (INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(Size);
    int outl = 0;
    // Each chunk must come back at exactly its input length. CBC callers pass whole blocks with
    // padding off, and the other modes emit byte for byte, so any short output is raised as a
    // failure.
    if (EVP_CipherUpdate(Ctx, Out, &outl, In, n) != 1 || outl != n) KvThrowOpenSSL("cipher update failed");
    In += n;
    Out += n;
    Size -= static_cast<size_t>(n);
  }
}

// Owns one EVP_CIPHER_CTX and frees it once; copying is deleted so two owners cannot free the same
// context.
class TEVPContext {
 public:
  TEVPContext() : FCtx(EVP_CIPHER_CTX_new()) {
    if (!FCtx) KvThrowOpenSSL("cannot allocate a cipher context");
  }
  ~TEVPContext() { EVP_CIPHER_CTX_free(FCtx); }
  TEVPContext(const TEVPContext&) = delete;
  TEVPContext& operator=(const TEVPContext&) = delete;
  EVP_CIPHER_CTX* get() const { return FCtx; }

 private:
  EVP_CIPHER_CTX* FCtx;
};

// CBC, CTR and the stream ciphers (RC4, plain ChaCha20).
class TKvEVPStreamCrypto final : public TKvSymmetricBase {
 public:
  // FSkip is the number of keystream bytes thrown away after each keying; a negative value becomes
  // 0.
  TKvEVPStreamCrypto(A Alg, M Mode, const EVP_CIPHER* Cipher, int SkipKeystream)
      : TKvSymmetricBase(Alg, Mode), FCipher(Cipher), FSkip(SkipKeystream < 0 ? 0 : SkipKeystream) {}

  // CBC reports the cipher's own block size; CTR and stream modes report 1.
  int BlockSize() const override { return FMode == M::CBC ? EVP_CIPHER_get_block_size(FCipher) : 1; }

  void InitEncrypt() override { Init(1); }
  void InitDecrypt() override { Init(0); }

  void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(1, In, Out, Size); }
  void Decrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(0, In, Out, Size); }

  // ChaCha20 only: a 12-byte nonce restarts the keystream at block 0.
  void SetNonce(const uint8_t* Nonce, size_t Size) override {
    // Objects other than ChaCha20 fall to the base, which throws, so the lines below run only for
    // ChaCha20.
    if (FAlg != A::ChaCha20) TKvSymmetricBase::SetNonce(Nonce, Size);
    if (Size != 12) throw EKvCryptoError("ChaCha20 nonce must be 12 bytes");
    if (!FKeyed) throw EKvCryptoError("cipher not initialised");
    // OpenSSL's ChaCha20 IV is 16 bytes: a 4-byte block counter followed by the 12-byte nonce. The
    // zero prefix sets the counter to 0.
    uint8_t iv[16] = {0};
    memcpy(iv + 4, Nonce, 12);
    // Null cipher and key with enc -1 keep the key and the direction and replace only the IV.
    if (EVP_CipherInit_ex2(FCtx.get(), nullptr, nullptr, iv, -1, nullptr) != 1) KvThrowOpenSSL("cannot set nonce");
  }

 private:
  // Checks the key and IV, keys the context, and optionally discards keystream. FKeyed is true
  // only if every step succeeds.
  void Init(int Enc) {
    CheckKey();
    const ByteArray& key = FKey;
    const ByteArray& iv = FIV;
    uint8_t ivbuf[16] = {0};
    const uint8_t* ivp = nullptr;
    size_t ivlen = static_cast<size_t>(EVP_CIPHER_get_iv_length(FCipher));
    if (FAlg == A::ChaCha20) {
      // Counter 0 and the nonce of the key material (12 bytes) or zeros; the
      // packet code sets the nonce per packet.
      if (!iv.empty() && iv.size() != 12) throw EKvCryptoError("ChaCha20 nonce must be 12 bytes");
      // An empty IV leaves an all-zero nonce; the packet code replaces it through SetNonce.
      if (!iv.empty()) memcpy(ivbuf + 4, iv.data(), 12);
      ivp = ivbuf;
    } else if (ivlen > 0) {
      // CBC and CTR need an IV of exactly the cipher's length. A cipher whose IV length is 0, such
      // as RC4, keeps ivp null.
      if (iv.size() != ivlen) throw EKvCryptoError("invalid IV length");
      ivp = iv.data();
    }
    // Cleared first so that a throw below leaves an object that Run refuses.
    FKeyed = false;
    EVP_CIPHER_CTX* c = FCtx.get();
    // The cipher is chosen without a key first, so a variable key length can be set before the key
    // goes in.
    if (EVP_CipherInit_ex2(c, FCipher, nullptr, nullptr, Enc, nullptr) != 1) KvThrowOpenSSL("cipher init failed");
    if (EVP_CIPHER_CTX_get_key_length(c) != static_cast<int>(key.size()) &&
        EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size())) != 1)
      KvThrowOpenSSL("invalid key length");
    if (EVP_CipherInit_ex2(c, nullptr, key.data(), ivp, Enc, nullptr) != 1) KvThrowOpenSSL("cipher key set-up failed");
    // Padding is off because CBC input is whole blocks and no final call is ever made.
    EVP_CIPHER_CTX_set_padding(c, 0);
    FEnc = Enc;
    FKeyed = true;
    // Encrypts zeros in 512-byte passes to move the keystream forward FSkip bytes. For example,
    // FSkip 1000 runs 512 then 488.
    if (FSkip > 0) {
      uint8_t scratch[512] = {0};
      for (int left = FSkip; left > 0; left -= static_cast<int>(sizeof scratch)) {
        size_t n = left < static_cast<int>(sizeof scratch) ? static_cast<size_t>(left) : sizeof scratch;
        Update(c, scratch, scratch, n);
      }
      // The scratch buffer now holds keystream, so it is wiped.
      OPENSSL_cleanse(scratch, sizeof scratch);
    }
  }

  void Run(int Enc, const uint8_t* In, uint8_t* Out, size_t Size) {
    if (!FKeyed) throw EKvCryptoError("cipher not initialised");
    // Only CBC checks the direction and block alignment; for CTR and stream ciphers encryption and
    // decryption are the same operation.
    if (FMode == M::CBC) {
      if (Enc != FEnc) throw EKvCryptoError(Enc ? "cipher initialised for decryption" : "cipher initialised for encryption");
      if (Size % static_cast<size_t>(EVP_CIPHER_get_block_size(FCipher)) != 0)
        throw EKvCryptoError("data is not a multiple of the block size");
    }
    Update(FCtx.get(), In, Out, Size);
  }

  const EVP_CIPHER* FCipher;
  int FSkip;
  int FEnc = 1;
  bool FKeyed = false;
  TEVPContext FCtx;
};

// AES-GCM: keyed once; each packet sets its 12-byte nonce and runs one-shot.
class TKvEVPGCMCrypto final : public TKvSymmetricBase {
 public:
  // A TagSize of 0 means the full 16 bytes; anything outside 4..16 is refused.
  TKvEVPGCMCrypto(A Alg, const EVP_CIPHER* Cipher, int TagSize)
      : TKvSymmetricBase(Alg, M::GCM), FCipher(Cipher), FTagSize(TagSize == 0 ? 16 : TagSize) {
    if (FTagSize < 4 || FTagSize > 16) throw EKvCryptoError("invalid GCM tag length");
  }
  int BlockSize() const override { return 16; }
  int TagSize() const override { return FTagSize; }
  void InitEncrypt() override { Init(1); }
  void InitDecrypt() override { Init(0); }

  // The nonce is only stored here; Start applies it at the next one-shot call.
  void SetNonce(const uint8_t* Nonce, size_t Size) override {
    if (Size != 12) throw EKvCryptoError("GCM nonce must be 12 bytes");
    memcpy(FNonce, Nonce, 12);
    FNonceSet = true;
  }
  // The associated data stays in effect for every following packet until it is replaced; an empty
  // assignment clears it.
  void SetAssociatedData(const uint8_t* Data, size_t Size) override { FAAD.assign(Data, Data + Size); }

  void EncryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, uint8_t* Tag) override {
    Start(1, In, Out, Size);
    int outl = 0;
    // GCM's final step writes no bytes, but it is needed to finish the tag. Out + Size is only a
    // valid output position.
    if (EVP_CipherFinal_ex(FCtx.get(), Out + Size, &outl) != 1) KvThrowOpenSSL("GCM encryption failed");
    if (EVP_CIPHER_CTX_ctrl(FCtx.get(), EVP_CTRL_AEAD_GET_TAG, FTagSize, Tag) != 1) KvThrowOpenSSL("GCM tag failed");
  }

  bool DecryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, const uint8_t* Tag) override {
    Start(0, In, Out, Size);
    uint8_t tag[16];
    // The tag is copied into a local buffer because the ctrl call takes a non-const pointer.
    memcpy(tag, Tag, static_cast<size_t>(FTagSize));
    // The expected tag must be set before the final step, which compares it.
    if (EVP_CIPHER_CTX_ctrl(FCtx.get(), EVP_CTRL_AEAD_SET_TAG, FTagSize, tag) != 1) KvThrowOpenSSL("GCM tag failed");
    int outl = 0;
    if (EVP_CipherFinal_ex(FCtx.get(), Out + Size, &outl) != 1) {
      // Wrong tag: nothing of the forged plaintext is left behind.
      OPENSSL_cleanse(Out, Size);
      return false;
    }
    return true;
  }

 private:
  void Init(int Enc) {
    CheckKey();
    FKeyed = false;
    // Keys the context with no IV; the nonce is given per packet in Start.
    if (EVP_CipherInit_ex2(FCtx.get(), FCipher, FKey.data(), nullptr, Enc, nullptr) != 1)
      KvThrowOpenSSL("GCM key set-up failed");
    FKeyed = true;
  }

  void Start(int Enc, const uint8_t* In, uint8_t* Out, size_t Size) {
    if (!FKeyed) throw EKvCryptoError("cipher not initialised");
    if (!FNonceSet) throw EKvCryptoError("GCM nonce not set");
    EVP_CIPHER_CTX* c = FCtx.get();
    // Re-initialising with only the nonce keeps the key and resets the GCM state, so each packet
    // is independent.
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, FNonce, Enc, nullptr) != 1) KvThrowOpenSSL("GCM nonce set-up failed");
    if (!FAAD.empty()) {
      int outl = 0;
      // Associated data goes in with a null output buffer, before any payload, as GCM requires.
      if (EVP_CipherUpdate(c, nullptr, &outl, FAAD.data(), static_cast<int>(FAAD.size())) != 1)
        KvThrowOpenSSL("GCM associated data failed");
    }
    Update(c, In, Out, Size);
  }

  const EVP_CIPHER* FCipher;
  int FTagSize;
  uint8_t FNonce[12] = {0};
  bool FNonceSet = false;
  bool FKeyed = false;
  ByteArray FAAD;
  TEVPContext FCtx;
};

// ChaCha20-Poly1305 with both constructions. The OpenSSH one is built from
// the ChaCha20 stream and the Poly1305 MAC (the one-time key is keystream
// block 0, the body starts at block 1, the tag covers the encrypted length
// then the ciphertext); the RFC 8439 AEAD is OpenSSL's own.
class TKvAEADChaCha20Poly1305SymmetricCrypto final : public TKvSymmetricBase {
 public:
  // Only 0 or 16 is accepted; the tag is always 16 bytes.
  explicit TKvAEADChaCha20Poly1305SymmetricCrypto(int TagSize) : TKvSymmetricBase(A::ChaCha20, M::ChaCha20Poly1305) {
    if (TagSize != 0 && TagSize != 16) throw EKvCryptoError("invalid ChaCha20-Poly1305 tag length");
    // The Poly1305 context is made once and keyed again for every packet in MacOf.
    FMac = EVP_MAC_CTX_new(KvEVPMacPoly1305());
    if (!FMac) KvThrowOpenSSL("cannot allocate a Poly1305 context");
  }
  ~TKvAEADChaCha20Poly1305SymmetricCrypto() override {
    EVP_MAC_CTX_free(FMac);
    OPENSSL_cleanse(FBlock0, sizeof FBlock0);
  }
  int BlockSize() const override { return 1; }
  int TagSize() const override { return 16; }
  // Both directions key the same way. The RFC path sets the direction per call in StartAEAD, and
  // the OpenSSH stream only ever XORs keystream.
  void InitEncrypt() override { Init(); }
  void InitDecrypt() override { Init(); }
  // The construction can change at any time; it takes effect at the next AEAD call.
  void SetConstruction(TKvChaChaConstruction Construction) override { FConstruction = Construction; }

  void SetNonce(const uint8_t* Nonce, size_t Size) override {
    if (Size != 12) throw EKvCryptoError("ChaCha20 nonce must be 12 bytes");
    memcpy(FNonce, Nonce, 12);
    FNonceSet = true;
  }
  void SetAssociatedData(const uint8_t* Data, size_t Size) override { FAAD.assign(Data, Data + Size); }

  void EncryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, uint8_t* Tag) override {
    CheckReady();
    if (FConstruction == TKvChaChaConstruction::RFC8439) {
      StartAEAD(1, In, Out, Size);
      int outl = 0;
      if (EVP_CipherFinal_ex(FAead.get(), Out + Size, &outl) != 1) KvThrowOpenSSL("ChaCha20-Poly1305 failed");
      if (EVP_CIPHER_CTX_ctrl(FAead.get(), EVP_CTRL_AEAD_GET_TAG, 16, Tag) != 1) KvThrowOpenSSL("ChaCha20-Poly1305 tag failed");
      return;
    }
    // OpenSSH path: block 0 keys Poly1305, the body is encrypted from block 1, and the tag covers
    // the associated data (the encrypted length) and then the ciphertext.
    StartStream();
    Update(FStream.get(), In, Out, Size);
    MacOf(Out, Size, Tag);
  }

  bool DecryptAEAD(const uint8_t* In, uint8_t* Out, size_t Size, const uint8_t* Tag) override {
    CheckReady();
    if (FConstruction == TKvChaChaConstruction::RFC8439) {
      StartAEAD(0, In, Out, Size);
      uint8_t tag[16];
      memcpy(tag, Tag, 16);
      if (EVP_CIPHER_CTX_ctrl(FAead.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) KvThrowOpenSSL("ChaCha20-Poly1305 tag failed");
      int outl = 0;
      if (EVP_CipherFinal_ex(FAead.get(), Out + Size, &outl) != 1) {
        OPENSSL_cleanse(Out, Size);
        return false;
      }
      return true;
    }
    // The tag is checked before anything is decrypted.
    StartStream();
    uint8_t tag[16];
    MacOf(In, Size, tag);
    // CRYPTO_memcmp compares in constant time. On a mismatch, Out is left untouched.
    bool ok = CRYPTO_memcmp(tag, Tag, 16) == 0;
    if (ok) Update(FStream.get(), In, Out, Size);
    return ok;
  }

 private:
  // Keys two contexts with the same key: FStream is plain ChaCha20 with a zero IV for the OpenSSH
  // construction, and FAead is OpenSSL's RFC 8439 AEAD.
  void Init() {
    CheckKey();
    FKeyed = false;
    const uint8_t* key = FKey.data();
    uint8_t zero[16] = {0};
    if (EVP_CipherInit_ex2(FStream.get(), KvEVPCipher(Id::ChaCha20), key, zero, 1, nullptr) != 1)
      KvThrowOpenSSL("ChaCha20 key set-up failed");
    if (EVP_CipherInit_ex2(FAead.get(), KvEVPCipher(Id::ChaCha20Poly1305), key, nullptr, 1, nullptr) != 1)
      KvThrowOpenSSL("ChaCha20-Poly1305 key set-up failed");
    FKeyed = true;
  }

  void CheckReady() const {
    if (!FKeyed) throw EKvCryptoError("cipher not initialised");
    if (!FNonceSet) throw EKvCryptoError("ChaCha20 nonce not set");
  }

  // Keystream block 0 becomes the Poly1305 key; the stream is then at block 1.
  void StartStream() {
    // A zero counter prefix followed by the nonce starts the stream at block 0 for this packet.
    uint8_t iv[16] = {0};
    memcpy(iv + 4, FNonce, 12);
    if (EVP_CipherInit_ex2(FStream.get(), nullptr, nullptr, iv, 1, nullptr) != 1) KvThrowOpenSSL("ChaCha20 nonce failed");
    memset(FBlock0, 0, sizeof FBlock0);
    // Encrypting 64 zero bytes yields keystream block 0 itself and moves the stream on to block 1.
    Update(FStream.get(), FBlock0, FBlock0, sizeof FBlock0);
  }

  // The first 32 bytes of block 0 are the Poly1305 one-time key. All of block 0 is wiped
  // afterwards, whether the MAC succeeds or fails.
  void MacOf(const uint8_t* Cipher, size_t Size, uint8_t* Tag) {
    size_t outl = 0;
    bool ok = EVP_MAC_init(FMac, FBlock0, 32, nullptr) == 1 &&
              (FAAD.empty() || EVP_MAC_update(FMac, FAAD.data(), FAAD.size()) == 1) &&
              (Size == 0 || EVP_MAC_update(FMac, Cipher, Size) == 1) && EVP_MAC_final(FMac, Tag, &outl, 16) == 1 &&
              outl == 16;
    OPENSSL_cleanse(FBlock0, sizeof FBlock0);
    if (!ok) KvThrowOpenSSL("Poly1305 failed");
  }

  void StartAEAD(int Enc, const uint8_t* In, uint8_t* Out, size_t Size) {
    EVP_CIPHER_CTX* c = FAead.get();
    // OpenSSL's ChaCha20-Poly1305 takes the 12-byte nonce directly; the direction for this call is
    // set here too.
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, FNonce, Enc, nullptr) != 1) KvThrowOpenSSL("ChaCha20-Poly1305 nonce failed");
    if (!FAAD.empty()) {
      int outl = 0;
      if (EVP_CipherUpdate(c, nullptr, &outl, FAAD.data(), static_cast<int>(FAAD.size())) != 1)
        KvThrowOpenSSL("ChaCha20-Poly1305 associated data failed");
    }
    Update(c, In, Out, Size);
  }

  TKvChaChaConstruction FConstruction = TKvChaChaConstruction::OpenSSH;
  uint8_t FNonce[12] = {0};
  // Holds keystream block 0 only between StartStream and MacOf.
  uint8_t FBlock0[64] = {0};
  bool FNonceSet = false;
  bool FKeyed = false;
  ByteArray FAAD;
  TEVPContext FStream, FAead;
  EVP_MAC_CTX* FMac = nullptr;
};

// The "none" cipher.
class TKvIdentityCrypto final : public TKvSymmetricBase {
 public:
  // Has no key or IV, so both Init calls do nothing.
  TKvIdentityCrypto() : TKvSymmetricBase(A::Identity, M::None) {}
  int BlockSize() const override { return 1; }
  void InitEncrypt() override {}
  void InitDecrypt() override {}
  void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Copy(In, Out, Size); }
  void Decrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Copy(In, Out, Size); }

 private:
  static void Copy(const uint8_t* In, uint8_t* Out, size_t Size) {
    // When In and Out are the same buffer there is nothing to copy. memmove also copes with other
    // overlaps.
    if (In != Out && Size > 0) memmove(Out, In, Size);
  }
};

}  // namespace

// A pair needs an EVP cipher that maps and is available. ChaCha20-Poly1305 also needs plain
// ChaCha20 and the Poly1305 MAC for the OpenSSH construction.
bool KvProbeOpenSSLCipher(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  Id id;
  if (!EVPCipherFor(Alg, Mode, id) || !KvEVPCipher(id)) return false;
  if (Mode == M::ChaCha20Poly1305) return KvEVPCipher(Id::ChaCha20) && KvEVPMacPoly1305();
  return true;
}

// Returns nullptr for pairs OpenSSL cannot serve. TagSize matters only to the AEAD objects, and
// SkipKeystream is passed on only for RC4.
std::unique_ptr<TKvSymmetricCrypto> KvCreateOpenSSLCipher(TKvSymAlgorithm Alg, TKvSymMode Mode, int TagSize,
                                                          int SkipKeystream) {
  Id id;
  if (!KvProbeOpenSSLCipher(Alg, Mode) || !EVPCipherFor(Alg, Mode, id)) return nullptr;
  const EVP_CIPHER* cipher = KvEVPCipher(id);
  switch (Mode) {
    case M::GCM: return std::make_unique<TKvEVPGCMCrypto>(Alg, cipher, TagSize);
    case M::ChaCha20Poly1305: return std::make_unique<TKvAEADChaCha20Poly1305SymmetricCrypto>(TagSize);
    case M::Stream: return std::make_unique<TKvEVPStreamCrypto>(Alg, Mode, cipher, Alg == A::RC4 ? SkipKeystream : 0);
    default: return std::make_unique<TKvEVPStreamCrypto>(Alg, Mode, cipher, 0);
  }
}

// The identity object needs no probe, because it uses no library cipher.
std::unique_ptr<TKvSymmetricCrypto> KvCreateIdentityCipher() { return std::make_unique<TKvIdentityCrypto>(); }
