#pragma once
// PEM armour (RFC 7468, with the RFC 1421 header lines of OpenSSL's
// traditional encrypted keys).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/KvTypes.h"

struct TKvPEMBlock {
  std::string Label;                 // "CERTIFICATE", "PUBLIC KEY", ...
  std::vector<std::string> Headers;  // "Proc-Type: 4,ENCRYPTED", ...
  ByteArray Data;                    // the decoded body
};

// Begin line, header lines and a blank line when there are headers, the
// Base64 body in lines of 64, end line; every line ends with LineEnd.
std::string KvPEMEncode(const TKvPEMBlock& Block, const char* LineEnd = "\n");

// Decodes the first PEM block of the text. False when there is none or its
// body is not valid Base64.
bool KvPEMDecode(const uint8_t* Text, size_t Size, TKvPEMBlock& Block);
// True when the text (after leading blanks) starts with a PEM begin line.
bool KvPEMLooksLikePEM(const uint8_t* Text, size_t Size);
