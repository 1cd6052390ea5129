/*
 * Checks the code page conversion both ways: each of the 256 byte values survives a trip through
 * UTF-8 with the lossless flag set, chosen bytes give fixed UTF-8 sequences and back, and
 * characters the code page lacks turn into '?' with the flag cleared.
 */
#include "platform/os/KvWin1252.h"

#include <gtest/gtest.h>

TEST(Win1252, EveryByteSurvivesDecodeAndEncode) {
  std::string All;
  for (int B = 0; B < 256; ++B) All += static_cast<char>(B);
  const std::string Utf8 = KvWin1252ToUtf8(All);
  // Starts false, so the check below shows that the call set it.
  bool Lossless = false;
  EXPECT_EQ(KvUtf8ToWin1252(Utf8, &Lossless), All);
  EXPECT_TRUE(Lossless);
}

TEST(Win1252, MapsTheCodePageCharacters) {
  struct {
    unsigned char Byte;
    const char* Utf8;
  } Cases[] = {{0x41, "A"},           {0x80, "\xE2\x82\xAC"}, {0xE9, "\xC3\xA9"}, {0xFA, "\xC3\xBA"},
               {0x9C, "\xC5\x93"},    {0x81, "\xC2\x81"},     {0x8D, "\xC2\x8D"}, {0xFF, "\xC3\xBF"},
               {0x92, "\xE2\x80\x99"}};
  for (const auto& C : Cases) {
    EXPECT_EQ(KvWin1252ToUtf8(std::string(1, static_cast<char>(C.Byte))), C.Utf8) << int(C.Byte);
    EXPECT_EQ(KvUtf8ToWin1252(C.Utf8), std::string(1, static_cast<char>(C.Byte))) << int(C.Byte);
  }
}

TEST(Win1252, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  bool Lossless = true;
  // "Ł" (U+0141), a C1 control the code page uses for "€", and a broken sequence.
  EXPECT_EQ(KvUtf8ToWin1252("a\xC5\x81" "b\xC2\x80" "c\xC3", &Lossless), "a?b?c?");
  EXPECT_FALSE(Lossless);
}
