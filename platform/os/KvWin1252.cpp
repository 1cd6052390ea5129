/*
 * Converts between Windows-1252 bytes and UTF-8. Each byte becomes a code point through
 * KvWin1252CodePointOf, and AppendUtf8 writes that code point out. In the other direction,
 * NextCodePoint reads one UTF-8 sequence and KvWin1252ByteOf turns it back into a byte, or '?'
 * when there is none. Only bytes 0x80..0x9F go through the kHigh table; every other byte is its
 * own code point. The same reader and writer also serve two helpers that turn whole strings into
 * code points and back.
 */
#include "platform/os/KvWin1252.h"

namespace {

// 0x80..0x9F; undefined positions keep their own value.
const char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Picks one to four bytes by the value's range. For example, 0xE9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// Decodes one UTF-8 sequence at I; returns U+FFFD-like sentinel 0xFFFFFFFF
// for a malformed one and advances by one byte then.
char32_t NextCodePoint(const std::string& S, size_t& I) {
  const unsigned char B0 = static_cast<unsigned char>(S[I]);
  if (B0 < 0x80) {
    ++I;
    return B0;
  }
  int Len = 0;
  char32_t C = 0;
  if ((B0 & 0xE0) == 0xC0) {
    Len = 2;
    C = B0 & 0x1F;
  } else if ((B0 & 0xF0) == 0xE0) {
    Len = 3;
    C = B0 & 0x0F;
  } else if ((B0 & 0xF8) == 0xF0) {
    Len = 4;
    C = B0 & 0x07;
  } else {
    ++I;
    return 0xFFFFFFFF;
  }
  // A sequence cut off by the end of S counts as malformed. Only its lead byte is skipped, so the
  // next byte gets its own try.
  if (I + Len > S.size()) {
    ++I;
    return 0xFFFFFFFF;
  }
  for (int K = 1; K < Len; ++K) {
    const unsigned char B = static_cast<unsigned char>(S[I + K]);
    if ((B & 0xC0) != 0x80) {
      ++I;
      return 0xFFFFFFFF;
    }
    C = (C << 6) | (B & 0x3F);
  }
  // Min[Len] rejects overlong forms: a two-byte sequence that decodes below 0x80 fails. Surrogates
  // and values past U+10FFFF fail too.
  const char32_t Min[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (C < Min[Len] || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) {
    ++I;
    return 0xFFFFFFFF;
  }
  I += Len;
  return C;
}

}  // namespace

char32_t KvWin1252CodePointOf(unsigned char Byte) {
  if (Byte >= 0x80 && Byte < 0xA0) return kHigh[Byte - 0x80];
  return Byte;
}

int KvWin1252ByteOf(char32_t C) {
  // Bytes below 0x80 and from 0xA0 up stand for themselves. Only the other code points search
  // kHigh, where a match at index K gives the byte 0x80 + K.
  if (C < 0x80 || (C >= 0xA0 && C <= 0xFF)) return static_cast<int>(C);
  for (int K = 0; K < 32; ++K)
    if (kHigh[K] == C) return 0x80 + K;
  return -1;
}

std::string KvWin1252ToUtf8(const std::string& Bytes) {
  std::string Out;
  // Leaves room for about a quarter of the bytes to grow into multi-byte UTF-8 sequences.
  Out.reserve(Bytes.size() + Bytes.size() / 4);
  for (unsigned char B : Bytes) AppendUtf8(Out, KvWin1252CodePointOf(B));
  return Out;
}

std::string KvUtf8ToWin1252(const std::string& Utf8, bool* Lossless) {
  std::string Out;
  Out.reserve(Utf8.size());
  bool Ok = true;
  size_t I = 0;
  while (I < Utf8.size()) {
    const char32_t C = NextCodePoint(Utf8, I);
    // The sentinel maps to -1, so malformed UTF-8 also becomes '?' and clears Lossless.
    const int B = C == 0xFFFFFFFF ? -1 : KvWin1252ByteOf(C);
    if (B < 0) {
      Ok = false;
      Out += '?';
    } else {
      Out += static_cast<char>(B);
    }
  }
  if (Lossless) *Lossless = Ok;
  return Out;
}

std::u32string KvUtf8ToCodePoints(const std::string& Utf8) {
  std::u32string Out;
  size_t I = 0;
  while (I < Utf8.size()) {
    const char32_t C = NextCodePoint(Utf8, I);
    Out += C == 0xFFFFFFFF ? char32_t(0xFFFD) : C;
  }
  return Out;
}

std::string KvCodePointsToUtf8(const std::u32string& CodePoints) {
  std::string Out;
  for (char32_t C : CodePoints) AppendUtf8(Out, C);
  return Out;
}
