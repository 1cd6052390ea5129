#pragma once
// PEM armour (RFC 7468, with the RFC 1421 header lines of OpenSSL's
// traditional encrypted keys).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

struct TKvPEMBlock {
  std::string Label;                 // "CERTIFICATE", "PUBLIC KEY", ...
  std::vector<std::string> Headers;  // "Proc-Type: 4,ENCRYPTED", ...
  TKvSecretBytes Data;               // the decoded body (a private key's, as the case may be)
};

// Begin line, header lines and a blank line when there are headers, the
// Base64 body in lines of 64, end line; every line ends with LineEnd. The
// text of a private key block is secret: KvPEMEncodeSecret.
std::string KvPEMEncode(const TKvPEMBlock& Block, const char* LineEnd = "\n");
TKvSecretText KvPEMEncodeSecret(const TKvPEMBlock& Block, const char* LineEnd = "\n");

// Decodes the first PEM block of the text. False when there is none or its
// body is not valid Base64.
bool KvPEMDecode(const uint8_t* Text, size_t Size, TKvPEMBlock& Block);
// True when the text (after leading blanks) starts with a PEM begin line.
bool KvPEMLooksLikePEM(const uint8_t* Text, size_t Size);

// RFC 1421 encryption of a traditional private key block, as OpenSSL writes
// and reads it: the cipher key is EVP_BytesToKey (MD5, one round) of the
// passphrase salted with the first 8 bytes of the IV; the body is CBC with
// PKCS#5 padding. CipherName is one of "DES-CBC", "DES-EDE3-CBC",
// "AES-128-CBC", "AES-192-CBC", "AES-256-CBC".
//
// Encrypts Block.Data under a fresh random IV and sets the header lines
// "Proc-Type: 4,ENCRYPTED" and "DEK-Info: <cipher>,<IV in hex>". False for
// an unknown cipher, an empty passphrase or a library failure.
bool KvPEMEncrypt(TKvPEMBlock& Block, const std::string& CipherName, std::string_view Passphrase);
// True when the block carries "Proc-Type: 4,ENCRYPTED".
bool KvPEMIsEncrypted(const TKvPEMBlock& Block);
// Decrypts an encrypted block in place and drops its two header lines. False
// for a missing or malformed DEK-Info, an unknown cipher or a wrong
// passphrase (the padding does not check).
bool KvPEMDecrypt(TKvPEMBlock& Block, std::string_view Passphrase);
