#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "platform/crypto/KvSecret.h"

// Length of the encoded text of Size bytes.
constexpr size_t KvBase64EncodedSize(size_t Size) { return 4 * ((Size + 2) / 3); }

std::string KvBase64Encode(const uint8_t* Data, size_t Size);
inline std::string KvBase64Encode(const ByteArray& Data) { return KvBase64Encode(Data.data(), Data.size()); }
// The text of secret bytes, in storage that is wiped.
TKvSecretText KvBase64EncodeSecret(std::span<const uint8_t> Data);

// Decodes a padded text; CR, LF, blanks and tabs are skipped, any other byte
// outside the alphabet, a misplaced '=' or a truncated group fails.
bool KvBase64Decode(const char* Text, size_t Size, ByteArray& Out);
inline bool KvBase64Decode(std::string_view Text, ByteArray& Out) { return KvBase64Decode(Text.data(), Text.size(), Out); }
bool KvBase64Decode(std::string_view Text, TKvSecretBytes& Out);
