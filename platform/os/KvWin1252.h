#pragma once
// Windows-1252 text as the station's files hold it, converted to and from
// UTF-8 (the station's in-memory text). The five bytes the code page leaves
// undefined map to the C1 code points of the same value, so every byte
// sequence survives a decode followed by an encode unchanged.
#include <string>

// Bytes of Windows-1252 text -> UTF-8.
std::string KvWin1252ToUtf8(const std::string& Bytes);

// UTF-8 -> Windows-1252 bytes. A character the code page cannot hold (or a
// malformed UTF-8 sequence) becomes "?"; Lossless, when given, tells whether
// that happened.
std::string KvUtf8ToWin1252(const std::string& Utf8, bool* Lossless = nullptr);

// One code point <-> one Windows-1252 byte; -1 when it has no byte.
int KvWin1252ByteOf(char32_t CodePoint);
char32_t KvWin1252CodePointOf(unsigned char Byte);

// UTF-8 helpers shared by the text routines.
std::u32string KvUtf8ToCodePoints(const std::string& Utf8);
std::string KvCodePointsToUtf8(const std::u32string& CodePoints);
