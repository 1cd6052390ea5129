#pragma once
// Character-set conversion between two named charsets, on iconv.
//
// Conversions are strict: a character that the target charset cannot hold,
// or input that is not valid in the source charset, fails the whole
// conversion with EKvCharsetError. Nothing is replaced or dropped, so a
// password never goes out silently altered. Error messages never quote the
// text (it may be a secret); they give the byte offset.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"

class EKvCharsetError : public std::runtime_error {
 public:
  explicit EKvCharsetError(const std::string& Message) : std::runtime_error(Message) {}
};

// The charset of every std::string of this library.
inline constexpr const char* KV_CHARSET_UTF8 = "UTF-8";
// The station's code page: what the client puts on the wire for text when
// UTF-8 is not asked for.
inline constexpr const char* KV_CHARSET_SYSTEM = "WINDOWS-1252";

// One direction of conversion. Not shared between threads: each user holds
// its own object (the SSH client uses its converters under its lock).
class TKvCharsetConverter {
 public:
  // Raises EKvCharsetError when iconv does not know either name.
  TKvCharsetConverter(const std::string& FromCharset, const std::string& ToCharset);
  ~TKvCharsetConverter();
  TKvCharsetConverter(const TKvCharsetConverter&) = delete;
  TKvCharsetConverter& operator=(const TKvCharsetConverter&) = delete;

  const std::string& FromCharset() const { return FFrom; }
  const std::string& ToCharset() const { return FTo; }
  // Re-target one end. On an unknown name raises EKvCharsetError and keeps
  // the converter as it was.
  void SetFromCharset(const std::string& Name);
  void SetToCharset(const std::string& Name);

  // The whole input converted, or EKvCharsetError.
  ByteArray Convert(const uint8_t* Data, size_t Size);
  ByteArray Convert(const ByteArray& Data) { return Convert(Data.data(), Data.size()); }
  ByteArray Convert(std::string_view Text) {
    return Convert(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
  }

  // Converts as far as the input is convertible: appends the output to Out
  // and returns the number of input bytes consumed (Size when all of it).
  size_t ConvertPrefix(const uint8_t* Data, size_t Size, ByteArray& Out);

 private:
  void Reopen(const std::string& From, const std::string& To);
  std::string FFrom, FTo;
  void* FHandle = nullptr;  // iconv_t
};

// UTF-8 text to Windows-1252 bytes. Raises EKvCharsetError for a character
// that Windows-1252 cannot hold and for invalid UTF-8. The five bytes that
// Windows-1252 leaves undefined (81, 8D, 8F, 90, 9D) stand for the C1 code
// points of the same value, as on Windows, so the mapping round-trips.
ByteArray KvUTF8ToWindows1252(std::string_view Text);
// Windows-1252 bytes to UTF-8 text. Never fails: every byte has a character.
std::string KvWindows1252ToUTF8(const uint8_t* Data, size_t Size);
inline std::string KvWindows1252ToUTF8(const ByteArray& Data) { return KvWindows1252ToUTF8(Data.data(), Data.size()); }
