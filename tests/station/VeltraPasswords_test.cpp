// Password scrambling: known answers for the settings format's addend, and
// the rule deciding which passwords the settings file can keep.
#include <gtest/gtest.h>

#include "platform/os/KvWin1252.h"
#include "station/core/VeltraPasswords.h"

namespace {
std::string Bytes(const std::string& Utf8) { return KvUtf8ToWin1252(Utf8); }
std::string Text(const std::string& Win1252) { return KvWin1252ToUtf8(Win1252); }
}  // namespace

TEST(Passwords, KnownAnswers) {
  static_assert(kVeltraPassAddend == 96);
  struct {
    const char* Clear;
    const char* StoredBytes;  // Windows-1252 bytes in the settings file
  } Cases[] = {
      {"abc", "\xC2\xC4\xC6"},
      {"a_b%", "\xC2_\xC5%"},
      {" Pass 1 ", "\xB1\xC3\xD6\xD7\x85\x97"},
      {"\xC3\xA9t\xC3\xA9", "\x4A\xD6\x4C"},  // "été": é wraps past 255
      {"   ", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(Bytes(encodepass(C.Clear)), C.StoredBytes) << C.Clear;
  EXPECT_EQ(decodepass(Text("\xC2\xC4\xC6")), "abc");
  EXPECT_EQ(decodepass(Text("\xC2_\xC5%")), "a_b%");
  EXPECT_EQ(decodepass(Text("\xB1\xC3\xD6\xD7\x85\x97")), "Pass 1");  // blanks at the ends are lost
  EXPECT_EQ(decodepass(Text("\x4A\xD6\x4C")), "\xC3\xA9t\xC3\xA9");
}

TEST(Passwords, OnlyPasswordsThatComeBackUnchangedAreKept) {
  struct {
    std::string Password;
    bool Kept;
  } Cases[] = {
      {"Secret_2024%", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(33, '~'), true},
      {std::string(34, '~'), false},       // the 34th scrambles to NUL
      {"\xC3\xBE", false},                 // "þ" scrambles to "_", which decoding keeps
      {"\xC3\x84", false},                 // "Ä" scrambles to "%"
      {"\xC2\xA9", false},                 // "©" scrambles to a line feed
      {"\xC2\xAC", false},                 // "¬" to a carriage return
      {"a\xC2\xBE", false},                // "¾" at position 2 scrambles to a blank at the end
      {"\xC5\x81ukasz", false},            // "Ł" is not in the code page
      {"  padded  ", true},                // kept as its trimmed text
  };
  for (const auto& C : Cases) EXPECT_EQ(VeltraPasswordSurvivesStorage(C.Password), C.Kept) << C.Password;
}
