/*
 * Performs RSAES-OAEP through OpenSSL contexts. OAEPContext sets OAEP padding with the same digest
 * for OAEP and MGF1, and sets no label. Run performs the size-query call and then the real call.
 * Encryption first checks the message length against KvRSAOAEPMaxMessage, and decryption requires
 * the secret key.
 */
#include "platform/crypto/KvRSAOAEP.h"

#include <openssl/rsa.h>

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"

using namespace kvpk;

namespace {

// A context of the key set up for OAEP with Hash; nullptr on failure.
PKeyCtxPtr OAEPContext(const TKvRSAKeyMaterial& Key, TKvHashAlgorithm Hash, bool Encrypt) {
  const EVP_MD* md = DigestOf(Hash);
  // A hash with no plain digest, or an invalid key, gives no context, and Run then fails.
  if (!Key.Valid() || !md) return nullptr;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Key.Handle(), nullptr));
  if (!ctx || (Encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)
    return nullptr;
  return ctx;
}

using TCryptFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// The two-call size protocol of EVP_PKEY_encrypt and EVP_PKEY_decrypt.
bool Run(PKeyCtxPtr Ctx, TCryptFn Fn, std::span<const uint8_t> In, ByteArray& Out) {
  size_t len = 0;
  // The first call, with a null output, only reports the needed size.
  if (Ctx && Fn(Ctx.get(), nullptr, &len, In.data(), In.size()) > 0) {
    Out.resize(len);
    if (Fn(Ctx.get(), Out.data(), &len, In.data(), In.size()) > 0) {
      // The second call may write fewer bytes than reported, so Out is trimmed to the real length.
      Out.resize(len);
      return true;
    }
  }
  ERR_clear_error();
  // Any failure leaves Out empty.
  Out.clear();
  return false;
}

}  // namespace

size_t KvRSAOAEPMaxMessage(int ModulusBits, TKvHashAlgorithm Hash) {
  if (!DigestOf(Hash) || ModulusBits <= 0) return 0;
  size_t k = (size_t(ModulusBits) + 7) / 8, h = KvHashSize(Hash);
  // For a 2048-bit modulus with SHA-256: k = 256 and h = 32, so the limit is 256 - 66 = 190 bytes.
  return k > 2 * h + 2 ? k - 2 * h - 2 : 0;
}

bool KvRSAEncryptOAEP(const TKvRSAKeyMaterial& Key, TKvHashAlgorithm Hash, std::span<const uint8_t> Message,
                      ByteArray& Out) {
  Out.clear();
  // An invalid key counts as 0 bits, so the limit is 0 and any non-empty message is rejected.
  if (Message.size() > KvRSAOAEPMaxMessage(Key.Valid() ? Key.Bits() : 0, Hash)) return false;
  return Run(OAEPContext(Key, Hash, true), EVP_PKEY_encrypt, Message, Out);
}

bool KvRSADecryptOAEP(const TKvRSAKeyMaterial& Key, TKvHashAlgorithm Hash, const ByteArray& Cipher, ByteArray& Out) {
  Out.clear();
  // A public-only key fails before any context is made.
  return Key.IsSecret() && Run(OAEPContext(Key, Hash, false), EVP_PKEY_decrypt, Cipher, Out);
}
