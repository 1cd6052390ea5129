// RSA PKCS#1 v1.5 encryption and decryption (the SSH-1 session key and its
// authentication challenge).
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "platform/crypto/KvCryptoLibrary.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvPublicKeyInternal.h"
#include "platform/crypto/KvSymmetric.h"

using namespace kvpk;

namespace {

// A context of the key for one operation with PKCS#1 v1.5 padding.
PKeyCtxPtr PKCS1Context(EVP_PKEY* Key, bool Encrypt) {
  // Each call creates its own context, which PKeyCtxPtr frees when it goes out of scope.
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr));
  if (!ctx) return nullptr;
  int init = Encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  // The padding can only be set after the context has been initialised for encryption or
  // decryption.
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return nullptr;
  return ctx;
}

}  // namespace

ByteArray TKvRSAKeyMaterial::EncryptPKCS1(const uint8_t* Data, size_t Size) const {
  if (!FKey) throw EKvCryptoError("RSA encryption without a key");
  // The modulus size in bytes.
  size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(FKey));
  // PKCS#1 v1.5 padding takes 11 bytes, so a 128-byte modulus carries at most 117 bytes.
  if (modulus < 11 || Size > modulus - 11) throw EKvCryptoError("data too large for the RSA key");
  PKeyCtxPtr ctx = PKCS1Context(FKey, true);
  size_t outlen = 0;
  // The first call only asks for the output size.
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, Data, Size) <= 0) KvThrowOpenSSL("RSA encryption failed");
  ByteArray out(outlen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outlen, Data, Size) <= 0) KvThrowOpenSSL("RSA encryption failed");
  out.resize(outlen);
  // The integer is written at the modulus's full width.
  if (out.size() < modulus) out.insert(out.begin(), modulus - out.size(), 0);
  return out;
}

bool TKvRSAKeyMaterial::DecryptPKCS1(const uint8_t* Data, size_t Size, ByteArray& Out) const {
  Out.clear();
  // Decryption needs the secret key.
  if (!FKey || !FSecret) return false;
  PKeyCtxPtr ctx = PKCS1Context(FKey, false);
  size_t outlen = 0;
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, Data, Size) <= 0) {
    ERR_clear_error();
    return false;
  }
  ByteArray out(outlen);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outlen, Data, Size) <= 0) {
    // A partly written plaintext is wiped before the function fails.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return false;
  }
  out.resize(outlen);
  // Out is filled only on success and stays empty otherwise.
  Out = std::move(out);
  return true;
}
