/*
 * Writes and reads PEM text blocks (a label, optional header lines and a base64 body in
 * 64-character lines), and encrypts or decrypts a block's data in the header-driven form. In that
 * form, a Proc-Type header marks the block and a DEK-Info header names a CBC cipher and a hex IV.
 * The key comes from the passphrase and the IV through EVP_BytesToKey. KvPEMDecrypt reads exactly
 * the headers that KvPEMEncrypt writes, and both replace the block's data only on success.
 * Encoding builds the text in secret storage, and the std::string form copies it out.
 */
#include "platform/crypto/KvPEM.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvCrypto.h"

TKvSecretText KvPEMEncodeSecret(const TKvPEMBlock& Block, const char* LineEnd) {
  const std::string_view eol = LineEnd;
  const TKvSecretText b64 = KvBase64EncodeSecret(Block.Data);
  // The size is counted in advance. 16 covers "-----BEGIN " plus "-----" (the END line needs 14),
  // and each 64-character line, each header and the blank line after the headers add one line end.
  size_t size = 2 * (Block.Label.size() + 16 + eol.size()) + b64.size() + (b64.size() + 63) / 64 * eol.size();
  for (const auto& h : Block.Headers) size += h.size() + 2 * eol.size();
  TKvSecretText r;
  r.reserve(size);  // one block, never grown
  (((r += "-----BEGIN ") += Block.Label) += "-----") += eol;
  for (const auto& h : Block.Headers) (r += h) += eol;
  if (!Block.Headers.empty()) r += eol;
  // Example: 100 base64 characters become lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) (r += b64.View().substr(i, 64)) += eol;
  (((r += "-----END ") += Block.Label) += "-----") += eol;
  return r;
}

std::string KvPEMEncode(const TKvPEMBlock& Block, const char* LineEnd) {
  return std::string(KvPEMEncodeSecret(Block, LineEnd).View());
}

static std::string_view View(const uint8_t* Text, size_t Size) {
  return std::string_view(reinterpret_cast<const char*>(Text), Size);
}

bool KvPEMLooksLikePEM(const uint8_t* Text, size_t Size) {
  std::string_view t = View(Text, Size);
  // Only leading whitespace is skipped, so text with a block further on does not count.
  size_t i = t.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && t.substr(i).starts_with("-----BEGIN ");
}

// Takes the first BEGIN marker and looks for an END line with exactly the same label. Text before
// and after the block is ignored.
bool KvPEMDecode(const uint8_t* Text, size_t Size, TKvPEMBlock& Block) {
  std::string_view t = View(Text, Size);
  size_t begin = t.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  size_t labelStart = begin + 11;
  size_t labelEnd = t.find("-----", labelStart);
  if (labelEnd == std::string_view::npos) return false;
  std::string_view label = t.substr(labelStart, labelEnd - labelStart);
  // A label may not span lines, so a BEGIN marker whose closing dashes are not on its own line is
  // refused.
  if (label.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string endLine = "-----END " + std::string(label) + "-----";
  size_t bodyStart = labelEnd + 5;
  size_t end = t.find(endLine, bodyStart);
  if (end == std::string_view::npos) return false;
  std::string_view body = t.substr(bodyStart, end - bodyStart);

  TKvPEMBlock r;
  r.Label = std::string(label);
  // Header lines (with a colon) come first and end at a blank line.
  TKvSecretText b64;
  b64.reserve(body.size());
  size_t pos = 0;
  bool inHeaders = true;
  while (pos < body.size()) {
    size_t eol = body.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = body.size();
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol;
    // Accepts CRLF, LF or a lone CR as a line end.
    if (pos < body.size() && body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] == '\n') ++pos;
    // Lines with a colon count as headers only until the first non-empty line without one. After
    // that, a colon line is added to the base64 text. Empty lines add nothing.
    if (inHeaders && line.find(':') != std::string_view::npos) {
      r.Headers.emplace_back(line);
      continue;
    }
    if (!line.empty()) inHeaders = false;
    b64 += line;
  }
  // On bad base64, Block is left unchanged.
  if (!KvBase64Decode(b64.View(), r.Data)) return false;
  Block = std::move(r);
  return true;
}

namespace {

const char* const kPEMCiphers[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetches only the five names in the table. Any other name gives null without calling the library.
CipherPtr FetchPEMCipher(std::string_view Name) {
  for (const char* c : kPEMCiphers)
    if (Name == c) {
      KvCryptoInitialize();
      return CipherPtr(EVP_CIPHER_fetch(nullptr, c, nullptr));
    }
  return nullptr;
}

// CBC with PKCS#5 padding under the key that EVP_BytesToKey derives from the
// passphrase and the IV's first 8 bytes.
bool PEMCipher(const EVP_CIPHER* Cipher, const ByteArray& IV, std::string_view Passphrase, bool Encrypt,
               const TKvSecretBytes& In, TKvSecretBytes& Out) {
  // The IV's first 8 bytes also serve as the salt of EVP_BytesToKey (MD5, one round), so the IV
  // must be at least 8 bytes and exactly the cipher's IV length.
  if (IV.size() != size_t(EVP_CIPHER_get_iv_length(Cipher)) || IV.size() < 8) return false;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  bool ok = EVP_BytesToKey(Cipher, EVP_md5(), IV.data(), reinterpret_cast<const unsigned char*>(Passphrase.data()),
                           int(Passphrase.size()), 1, key, nullptr) > 0;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Leaves room for one extra block, since encryption adds up to a full block of padding.
  TKvSecretBytes out(In.size() + size_t(EVP_CIPHER_get_block_size(Cipher)));
  int n1 = 0, n2 = 0;
  ok = ok && ctx && EVP_CipherInit_ex(ctx.get(), Cipher, nullptr, key, IV.data(), Encrypt ? 1 : 0) == 1 &&
       EVP_CipherUpdate(ctx.get(), out.data(), &n1, In.data(), int(In.size())) == 1 &&
       EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  // The derived key is cleansed and the error queue cleared whether or not the cipher succeeded.
  OPENSSL_cleanse(key, sizeof key);
  ERR_clear_error();
  if (!ok) return false;
  out.resize(size_t(n1 + n2));
  Out = std::move(out);
  return true;
}

bool FromHex(std::string_view Hex, ByteArray& Out) {
  // Refuses empty input, odd length and any non-hex digit.
  if (Hex.empty() || Hex.size() % 2) return false;
  Out.clear();
  for (size_t i = 0; i < Hex.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = Hex[j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    Out.push_back(uint8_t(v));
  }
  return true;
}

}  // namespace

bool KvPEMEncrypt(TKvPEMBlock& Block, const std::string& CipherName, std::string_view Passphrase) {
  if (Passphrase.empty()) return false;
  CipherPtr cipher = FetchPEMCipher(CipherName);
  if (!cipher) return false;
  ByteArray iv(size_t(EVP_CIPHER_get_iv_length(cipher.get())));
  // The IV is drawn under KvGuard, so a failing generator answers false instead of raising.
  if (!KvGuard([&] { KvRandomBytes(iv.data(), iv.size()); })) return false;
  TKvSecretBytes enc;
  if (!PEMCipher(cipher.get(), iv, Passphrase, true, Block.Data, enc)) return false;
  static const char kHex[] = "0123456789ABCDEF";
  std::string dek = "DEK-Info: " + CipherName + ",";
  for (uint8_t b : iv) {
    dek += kHex[b >> 4];
    dek += kHex[b & 15];
  }
  Block.Data = std::move(enc);
  // Replaces any existing headers with the two that KvPEMDecrypt and KvPEMIsEncrypted look for.
  Block.Headers = {"Proc-Type: 4,ENCRYPTED", dek};
  return true;
}

bool KvPEMIsEncrypted(const TKvPEMBlock& Block) {
  for (const auto& h : Block.Headers)
    if (h == "Proc-Type: 4,ENCRYPTED") return true;
  return false;
}

bool KvPEMDecrypt(TKvPEMBlock& Block, std::string_view Passphrase) {
  std::string_view dek;
  for (const auto& h : Block.Headers)
    if (std::string_view(h).starts_with("DEK-Info: ")) dek = std::string_view(h).substr(10);
  size_t comma = dek.find(',');
  if (comma == std::string_view::npos) return false;
  CipherPtr cipher = FetchPEMCipher(dek.substr(0, comma));
  ByteArray iv;
  TKvSecretBytes plain;
  if (!cipher || !FromHex(dek.substr(comma + 1), iv)) return false;
  if (!PEMCipher(cipher.get(), iv, Passphrase, false, Block.Data, plain)) return false;
  Block.Data = std::move(plain);
  // On success the headers are dropped, so the block reads as a plain one.
  Block.Headers.clear();
  return true;
}
