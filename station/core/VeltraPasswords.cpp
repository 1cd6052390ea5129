/*
 * Scrambles and unscrambles stored passwords by a byte shift that depends on position, and checks
 * that a password survives the round trip through the settings file.
 */
#include "station/core/VeltraPasswords.h"

#include "platform/os/KvWin1252.h"
#include "station/core/VeltraText.h"

namespace {
std::string Shift(const std::string& Text, int Sign) {
  std::string B = KvUtf8ToWin1252(VeltraTrim(Text));
  for (size_t I = 0; I < B.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(B[I]);
    if (C == '_' || C == '%') continue;
    const int Pos = static_cast<int>(I + 1);
    // Position 1 moves by 96 + 1 = 97, so 'A' (65) becomes 162; the mask keeps the sum in one
    // byte, and decoding's subtraction wraps back the same way.
    B[I] = static_cast<char>((C + Sign * (kVeltraPassAddend + Pos)) & 0xFF);
  }
  return KvWin1252ToUtf8(B);
}
}  // namespace

std::string encodepass(const std::string& Text) { return Shift(Text, +1); }

std::string decodepass(const std::string& Text) { return Shift(Text, -1); }

bool VeltraPasswordSurvivesStorage(const std::string& Password) {
  const std::string Clear = VeltraTrim(Password);
  bool Lossless = true;
  KvUtf8ToWin1252(Clear, &Lossless);
  if (!Lossless) return false;
  const std::string Stored = encodepass(Clear);
  const std::string Bytes = KvUtf8ToWin1252(Stored);
  if (Bytes.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  // Decoding trims and skips '_' and '%', so a scrambled form that ends in a blank or holds those
  // bytes fails this comparison.
  return decodepass(Stored) == Clear;
}
