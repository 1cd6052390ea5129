// Twofish with a 192-bit key on Nettle: libgcrypt's Twofish takes 128- and
// 256-bit keys only. Nettle's CBC and CTR (whole-block big-endian counter)
// modes; the CTR object keeps the rest of a keystream block between calls so
// that the stream runs on at any call size.
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/twofish.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvSymmetricBase.h"

namespace {

using A = TKvSymAlgorithm;
using M = TKvSymMode;

// Twofish-192 object on Nettle. In CBC mode FCounter is the chaining value; in CTR mode it is the
// counter, and FStream with FLeft holds the unused tail of the last keystream block.
class TKvNettleTwofishCrypto final : public TKvSymmetricBase {
 public:
  TKvNettleTwofishCrypto(A Alg, M Mode) : TKvSymmetricBase(Alg, Mode) {}
  ~TKvNettleTwofishCrypto() override {
    // Wipes the key schedule and the buffered keystream.
    OPENSSL_cleanse(&FCtx, sizeof FCtx);
    OPENSSL_cleanse(FStream, sizeof FStream);
  }
  int BlockSize() const override { return FMode == M::CBC ? TWOFISH_BLOCK_SIZE : 1; }
  void InitEncrypt() override { Init(true); }
  void InitDecrypt() override { Init(false); }
  void Encrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(true, In, Out, Size); }
  void Decrypt(const uint8_t* In, uint8_t* Out, size_t Size) override { Run(false, In, Out, Size); }

 private:
  void Init(bool Enc) {
    CheckKey();
    if (FIV.size() != TWOFISH_BLOCK_SIZE) throw EKvCryptoError("invalid IV length");
    // CheckKey has already checked the length, so Nettle gets the key size straight from FKey.
    twofish_set_key(&FCtx, FKey.size(), FKey.data());
    // The IV becomes the CBC chaining value or the CTR start counter. Resetting FLeft drops any
    // keystream buffered from an earlier keying.
    memcpy(FCounter, FIV.data(), TWOFISH_BLOCK_SIZE);
    FLeft = 0;
    FEnc = Enc;
    FKeyed = true;
  }

  void Run(bool Enc, const uint8_t* In, uint8_t* Out, size_t Size) {
    if (!FKeyed) throw EKvCryptoError("cipher not initialised");
    // Nettle's mode helpers take a generic nettle_cipher_func, so the Twofish function is cast to
    // that type.
    auto* f = reinterpret_cast<nettle_cipher_func*>(Enc ? twofish_encrypt : twofish_decrypt);
    if (FMode == M::CBC) {
      if (Enc != FEnc) throw EKvCryptoError(Enc ? "cipher initialised for decryption" : "cipher initialised for encryption");
      if (Size % TWOFISH_BLOCK_SIZE != 0) throw EKvCryptoError("data is not a multiple of the block size");
      if (Enc) cbc_encrypt(&FCtx, f, TWOFISH_BLOCK_SIZE, FCounter, Size, Out, In);
      else cbc_decrypt(&FCtx, f, TWOFISH_BLOCK_SIZE, FCounter, Size, Out, In);
      return;
    }
    // CTR always runs the block encryption, so Encrypt and Decrypt do the same thing and the
    // direction from Init is ignored.
    auto* e = reinterpret_cast<nettle_cipher_func*>(twofish_encrypt);
    // Rest of the last keystream block first.
    while (Size > 0 && FLeft > 0) {
      *Out++ = *In++ ^ FStream[TWOFISH_BLOCK_SIZE - FLeft];
      --FLeft;
      --Size;
    }
    // Only whole blocks go through ctr_crypt here. For example, Size 37 gives whole 32 (two
    // blocks), leaving 5 bytes.
    size_t whole = Size - Size % TWOFISH_BLOCK_SIZE;
    if (whole) ctr_crypt(&FCtx, e, TWOFISH_BLOCK_SIZE, FCounter, whole, Out, In);
    In += whole;
    Out += whole;
    Size -= whole;
    // Makes one full keystream block by counter-encrypting zeros, which also advances the counter,
    // and uses its first Size bytes. With 5 bytes left, FLeft becomes 11, so the next call starts
    // at FStream[5].
    if (Size > 0) {
      memset(FStream, 0, sizeof FStream);
      ctr_crypt(&FCtx, e, TWOFISH_BLOCK_SIZE, FCounter, TWOFISH_BLOCK_SIZE, FStream, FStream);
      for (size_t i = 0; i < Size; ++i) Out[i] = In[i] ^ FStream[i];
      FLeft = TWOFISH_BLOCK_SIZE - Size;
    }
  }

  twofish_ctx FCtx{};
  uint8_t FCounter[TWOFISH_BLOCK_SIZE] = {0};
  uint8_t FStream[TWOFISH_BLOCK_SIZE] = {0};
  size_t FLeft = 0;
  bool FEnc = true, FKeyed = false;
};

}  // namespace

// Nettle serves only Twofish-192, in CBC and CTR.
bool KvProbeNettleCipher(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  return Alg == A::Twofish192 && (Mode == M::CBC || Mode == M::CTR);
}

std::unique_ptr<TKvSymmetricCrypto> KvCreateNettleCipher(TKvSymAlgorithm Alg, TKvSymMode Mode) {
  if (!KvProbeNettleCipher(Alg, Mode)) return nullptr;
  return std::make_unique<TKvNettleTwofishCrypto>(Alg, Mode);
}
