/*
 * Wraps an iconv conversion descriptor in TKvCharsetConverter and builds every conversion on
 * ConvertPrefix, which converts as far as the input allows and returns how many bytes it consumed.
 * Convert fails when that count falls short of the input. The two Windows-1252 helpers instead
 * loop over ConvertPrefix, handling by hand the bytes that stopped iconv and resuming after them,
 * so that the undefined bytes map to and from the C1 code points of the same value.
 */
#include "platform/KvCharset.h"

#include <cerrno>
#include <iconv.h>

namespace {

// iconv_open reports failure with this value, not with a null handle.
const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

iconv_t OpenOrThrow(const std::string& From, const std::string& To) {
  iconv_t h = iconv_open(To.c_str(), From.c_str());
  if (h == kInvalid) throw EKvCharsetError("Unknown charset conversion " + From + " to " + To);
  return h;
}

bool IsWindows1252Hole(uint8_t b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

}  // namespace

TKvCharsetConverter::TKvCharsetConverter(const std::string& FromCharset, const std::string& ToCharset) {
  Reopen(FromCharset, ToCharset);
}

TKvCharsetConverter::~TKvCharsetConverter() {
  if (FHandle) iconv_close(static_cast<iconv_t>(FHandle));
}

void TKvCharsetConverter::Reopen(const std::string& From, const std::string& To) {
  // The new descriptor is opened before the old one is closed, so a failing open leaves the
  // converter as it was.
  iconv_t h = OpenOrThrow(From, To);
  if (FHandle) iconv_close(static_cast<iconv_t>(FHandle));
  FHandle = h;
  FFrom = From;
  FTo = To;
}

void TKvCharsetConverter::SetFromCharset(const std::string& Name) { Reopen(Name, FTo); }
void TKvCharsetConverter::SetToCharset(const std::string& Name) { Reopen(FFrom, Name); }

size_t TKvCharsetConverter::ConvertPrefix(const uint8_t* Data, size_t Size, ByteArray& Out) {
  iconv_t h = static_cast<iconv_t>(FHandle);
  // Resets the shift state, so a call never inherits state left by an earlier call that stopped
  // midway.
  iconv(h, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* in = const_cast<char*>(reinterpret_cast<const char*>(Data));
  size_t inLeft = Size;
  size_t used = Out.size();
  // Starts with room for twice the input plus 16 bytes; the E2BIG loop doubles it when that is not
  // enough, and the final resize trims the unused tail.
  Out.resize(used + Size * 2 + 16);
  // Runs one iconv step until it no longer stops for want of output room.
  auto step = [&](bool flush) {
    for (;;) {
      char* out = reinterpret_cast<char*>(Out.data() + used);
      size_t outLeft = Out.size() - used;
      size_t r = flush ? iconv(h, nullptr, nullptr, &out, &outLeft) : iconv(h, &in, &inLeft, &out, &outLeft);
      used = Out.size() - outLeft;
      if (r == size_t(-1) && errno == E2BIG) {
        Out.resize(Out.size() * 2);
        continue;
      }
      return;
    }
  };
  // An invalid or incomplete sequence (EILSEQ, EINVAL) stops the first step
  // in front of it; the flush then ends the output in its initial state.
  step(false);
  // Counted before the flush, which consumes no input.
  size_t consumed = Size - inLeft;
  step(true);
  Out.resize(used);
  return consumed;
}

ByteArray TKvCharsetConverter::Convert(const uint8_t* Data, size_t Size) {
  ByteArray out;
  size_t n = ConvertPrefix(Data, Size, out);
  if (n != Size)
    throw EKvCharsetError("Text cannot be converted from " + FFrom + " to " + FTo + " at byte " + std::to_string(n));
  return out;
}

ByteArray KvUTF8ToWindows1252(std::string_view Text) {
  TKvCharsetConverter conv(KV_CHARSET_UTF8, KV_CHARSET_SYSTEM);
  const auto* p = reinterpret_cast<const uint8_t*>(Text.data());
  size_t n = Text.size(), pos = 0;
  ByteArray out;
  out.reserve(n);
  while (pos < n) {
    pos += conv.ConvertPrefix(p + pos, n - pos, out);
    if (pos == n) break;
    // Example: U+008D arrives as C2 8D, which iconv refuses; it goes out as the single byte 8D.
    if (n - pos >= 2 && p[pos] == 0xC2 && IsWindows1252Hole(p[pos + 1])) {
      out.push_back(p[pos + 1]);
      pos += 2;
      continue;
    }
    throw EKvCharsetError(std::string("Text cannot be converted from ") + KV_CHARSET_UTF8 + " to " +
                          KV_CHARSET_SYSTEM + " at byte " + std::to_string(pos));
  }
  return out;
}

std::string KvWindows1252ToUTF8(const uint8_t* Data, size_t Size) {
  TKvCharsetConverter conv(KV_CHARSET_SYSTEM, KV_CHARSET_UTF8);
  ByteArray out;
  out.reserve(Size + Size / 2);
  size_t pos = 0;
  while (pos < Size) {
    pos += conv.ConvertPrefix(Data + pos, Size - pos, out);
    if (pos == Size) break;
    // Only the undefined bytes stop iconv here; they are the C1 controls.
    uint8_t b = Data[pos++];
    if (b < 0x80) {
      out.push_back(b);
      continue;
    }
    // The byte becomes the two-byte UTF-8 form of the code point of the same value: 0x81 gives C2
    // 81.
    out.push_back(uint8_t(0xC0 | (b >> 6)));
    out.push_back(uint8_t(0x80 | (b & 0x3F)));
  }
  return std::string(out.begin(), out.end());
}
