/*
 * Makes and checks the Ed25519 signature trailer on top of OpenSSL, holding keys, contexts and
 * memory BIOs in unique_ptr deleters. Signing appends signature, marker and length to a copy of
 * the payload; checking first tests the trailer's form and then verifies the signature over the
 * bytes before it. Failures while loading keys, making them or signing raise EKvSignatureError
 * with the OpenSSL reason, while checking answers with a status.
 */
#include "platform/crypto/KvAppendedSignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

const char KvAppendedSignatureMarker[8] = {'K', 'v', 'S', 'i', 'g', '\x01', '\0', '\0'};

namespace {

struct TPkeyFree {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* C) const { EVP_MD_CTX_free(C); }
};
struct TBioFree {
  void operator()(BIO* B) const { BIO_free(B); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TBio = std::unique_ptr<BIO, TBioFree>;

// Takes the oldest queued OpenSSL error for the message and clears the rest, so a later call does
// not report a stale one.
std::string OpenSSLError(const std::string& What) {
  const unsigned long E = ERR_get_error();
  ERR_clear_error();
  if (!E) return What;
  char Buf[256];
  ERR_error_string_n(E, Buf, sizeof Buf);
  return What + ": " + Buf;
}

TPkey LoadPrivate(const std::string& PEM, const std::string& Passphrase) {
  TBio B(BIO_new_mem_buf(PEM.data(), static_cast<int>(PEM.size())));
  if (!B) throw EKvSignatureError("mémoire insuffisante");
  // An empty passphrase must not prompt on a terminal: pass one that fails.
  TPkey K(PEM_read_bio_PrivateKey(B.get(), nullptr, nullptr, const_cast<char*>(Passphrase.c_str())));
  if (!K) throw EKvSignatureError(OpenSSLError("clé privée illisible (PEM, mot de passe ?)"));
  // Another key type is refused here, before any signing that expects a 64-byte Ed25519 signature.
  if (EVP_PKEY_get_id(K.get()) != EVP_PKEY_ED25519) throw EKvSignatureError("la clé privée n'est pas une clé Ed25519");
  return K;
}

ByteArray RawPublic(EVP_PKEY* K) {
  ByteArray Pub(KvEd25519PublicKeySize);
  size_t Len = Pub.size();
  if (EVP_PKEY_get_raw_public_key(K, Pub.data(), &Len) != 1 || Len != KvEd25519PublicKeySize)
    throw EKvSignatureError(OpenSSLError("clé publique introuvable"));
  return Pub;
}

uint64_t ReadLe64(const uint8_t* P) {
  uint64_t V = 0;
  // Bytes are read from P[7] down, so P[0] ends lowest: 10 00 00 00 00 00 00 00 gives 16.
  for (int I = 7; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}

}  // namespace

void KvEd25519GenerateKey(std::string& PrivatePEM, ByteArray& PublicKey, const std::string& Passphrase) {
  TPkey K(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!K) throw EKvSignatureError(OpenSSLError("création de la clé impossible"));
  TBio B(BIO_new(BIO_s_mem()));
  if (!B) throw EKvSignatureError("mémoire insuffisante");
  // Without a passphrase the PKCS#8 PEM is written unencrypted.
  const EVP_CIPHER* Cipher = Passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  if (PEM_write_bio_PKCS8PrivateKey(B.get(), K.get(), Cipher, Passphrase.empty() ? nullptr : Passphrase.data(),
                                    static_cast<int>(Passphrase.size()), nullptr, nullptr) != 1)
    throw EKvSignatureError(OpenSSLError("écriture de la clé impossible"));
  char* Data = nullptr;
  // Data points into the BIO's own memory, so it is copied before the BIO is freed.
  const long Len = BIO_get_mem_data(B.get(), &Data);
  PrivatePEM.assign(Data, static_cast<size_t>(Len));
  PublicKey = RawPublic(K.get());
}

ByteArray KvEd25519PublicKeyOf(const std::string& PrivatePEM, const std::string& Passphrase) {
  return RawPublic(LoadPrivate(PrivatePEM, Passphrase).get());
}

ByteArray KvAppendSignature(const ByteArray& Payload, const std::string& PrivatePEM, const std::string& Passphrase) {
  // Signing a signed file would fold its old trailer into the new payload, hence the refusal.
  if (KvHasAppendedSignature(Payload.data(), Payload.size()))
    throw EKvSignatureError("le fichier est déjà signé: signez le fichier d'origine");
  TPkey K = LoadPrivate(PrivatePEM, Passphrase);
  TMdCtx Ctx(EVP_MD_CTX_new());
  uint8_t Sig[KvEd25519SignatureSize];
  size_t SigLen = sizeof Sig;
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestSign over
  // the whole payload.
  if (!Ctx || EVP_DigestSignInit(Ctx.get(), nullptr, nullptr, nullptr, K.get()) != 1 ||
      EVP_DigestSign(Ctx.get(), Sig, &SigLen, Payload.data(), Payload.size()) != 1 || SigLen != sizeof Sig)
    throw EKvSignatureError(OpenSSLError("signature impossible"));
  ByteArray Out;
  Out.reserve(Payload.size() + KvAppendedSignatureSize);
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  Out.insert(Out.end(), Sig, Sig + sizeof Sig);
  Out.insert(Out.end(), KvAppendedSignatureMarker, KvAppendedSignatureMarker + sizeof KvAppendedSignatureMarker);
  uint64_t Len = Payload.size();
  // The length goes out low byte first: a 1000-byte payload ends with E8 03 and six zero bytes, in
  // a file of 1000 + 64 + 8 + 8 bytes.
  for (int I = 0; I < 8; ++I, Len >>= 8) Out.push_back(static_cast<uint8_t>(Len & 0xFF));
  return Out;
}

bool KvHasAppendedSignature(const uint8_t* Data, size_t Size) {
  if (Size < KvAppendedSignatureSize) return false;
  // The last 16 bytes are the marker then the length; the length must equal Size minus 80, so a
  // file that merely ends with the marker bytes is not taken as signed.
  const uint8_t* Tail = Data + Size - 16;
  if (std::memcmp(Tail, KvAppendedSignatureMarker, sizeof KvAppendedSignatureMarker) != 0) return false;
  return ReadLe64(Tail + 8) == Size - KvAppendedSignatureSize;
}

TKvSignatureStatus KvCheckAppendedSignature(const uint8_t* Data, size_t Size, const ByteArray& PublicKey,
                                            size_t* PayloadSize) {
  if (!KvHasAppendedSignature(Data, Size)) return TKvSignatureStatus::NotSigned;
  const size_t Payload = Size - KvAppendedSignatureSize;
  // Set before the key test, so a caller gets the payload size even with NoKey or a bad signature.
  if (PayloadSize) *PayloadSize = Payload;
  if (PublicKey.size() != KvEd25519PublicKeySize) return TKvSignatureStatus::NoKey;
  TPkey K(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, PublicKey.data(), PublicKey.size()));
  TMdCtx Ctx(EVP_MD_CTX_new());
  if (!K || !Ctx) {
    ERR_clear_error();
    return TKvSignatureStatus::NoKey;
  }
  const bool Ok = EVP_DigestVerifyInit(Ctx.get(), nullptr, nullptr, nullptr, K.get()) == 1 &&
                  EVP_DigestVerify(Ctx.get(), Data + Payload, KvEd25519SignatureSize, Data, Payload) == 1;
  // Clears errors left by a failed verify so they do not surface in a later OpenSSLError message.
  ERR_clear_error();
  return Ok ? TKvSignatureStatus::Valid : TKvSignatureStatus::BadSignature;
}

bool KvParseEd25519PublicKey(const std::string& Hex, ByteArray& PublicKey) {
  if (Hex.size() != 2 * KvEd25519PublicKeySize) return false;
  ByteArray Out;
  auto Nibble = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  for (size_t I = 0; I < Hex.size(); I += 2) {
    const int Hi = Nibble(Hex[I]), Lo = Nibble(Hex[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Out.push_back(static_cast<uint8_t>(Hi << 4 | Lo));
  }
  // PublicKey is replaced only once every digit is valid; on false it is left untouched.
  PublicKey = std::move(Out);
  return true;
}

std::string KvEd25519PublicKeyHex(const ByteArray& PublicKey) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (uint8_t B : PublicKey) {
    // High nibble first, lower case: byte 0xAB gives "ab".
    S += Digits[B >> 4];
    S += Digits[B & 15];
  }
  return S;
}
