// Text rules and the process-wide date formats.
#include <gtest/gtest.h>

#include "station/core/VeltraFormat.h"
#include "station/core/VeltraText.h"

// Only the letters a to z are upper-cased, so accented names compare as different bytes.
TEST(VeltraText, NamesCompareAfterUpperCasingAToZOnly) {
  EXPECT_EQ(VeltraUpperAscii("jean-\xC3\xA9lie"), "JEAN-\xC3\xA9LIE");  // é stays é
  EXPECT_TRUE(VeltraSameText("Urlmaj", "URLMAJ"));
  EXPECT_FALSE(VeltraSameText("\xC3\xA9", "\xC3\x89"));  // é vs É
  EXPECT_EQ(VeltraTrim(" \t jean \r\n"), "jean");
  EXPECT_EQ(VeltraTrim("   "), "");
}

// Positions count from 1 and a count past the end is clipped: position 11 is the blank after
// "2024.05.17", and only 9 characters remain. A two-byte é counts as one character.
TEST(VeltraText, CopyCountsCharactersNotBytes) {
  EXPECT_EQ(VeltraCopy("2024.05.17 08:30:05", 11, 10), " 08:30:05");
  EXPECT_EQ(VeltraCopy("\xC3\xA9t\xC3\xA9", 2, 2), "t\xC3\xA9");
  EXPECT_EQ(VeltraCopy("abc", 11, 10), "");
}

// Surrounding blanks and a sign are accepted; any other stray character, a lone sign, or
// 99999999999 (past the 32-bit range) gives no value.
TEST(VeltraText, NumbersParseStrictly) {
  struct {
    const char* Text;
    std::optional<long> Value;
  } Cases[] = {{"3", 3}, {" 12 ", 12}, {"-1", -1}, {"+4", 4}, {"", std::nullopt}, {"x", std::nullopt},
               {"1a", std::nullopt}, {"1.5", std::nullopt}, {"99999999999", std::nullopt}, {"-", std::nullopt}};
  for (const auto& C : Cases) EXPECT_EQ(VeltraParseInt(C.Text), C.Value) << C.Text;
}

// Blanks are trimmed first, so a separator hidden behind a blank is still cut.
TEST(VeltraText, TrailingSeparatorsAreCutAsLongAsTheTrimmedTextEndsWithOne) {
  EXPECT_EQ(VeltraCutTrailingSeparators("/srv/scans//"), "/srv/scans");
  EXPECT_EQ(VeltraCutTrailingSeparators("/srv/scans/ "), "/srv/scans");  // the blank goes first
  EXPECT_EQ(VeltraCutTrailingSeparators("/srv/scans"), "/srv/scans");
}

// The formats are process-wide and must be set before VeltraFormats is read; "zzz" gives the
// three-digit milliseconds, 123 here.
TEST(VeltraFormat, DatesUseTheProcessFormats) {
  VeltraSetProcessFormats();
  const TVeltra_FormatSettings& F = VeltraFormats();
  const TKvDateTime D{2024, 5, 17, 8, 30, 5, 123, 5};
  EXPECT_EQ(VeltraFormatDateTime(F.ShortDateFormat, D), "2024.05.17");
  EXPECT_EQ(VeltraFormatDateTime(F.ShortTimeFormat, D), "08:30:05");
  EXPECT_EQ(VeltraFormatDateTime(F.LongDateFormat, D), "vendredi 17 mai 2024");
  EXPECT_EQ(VeltraFormatDateTime("yyyy.mm.dd hh:nn:ss", D), "2024.05.17 08:30:05");
  EXPECT_EQ(VeltraFormatDateTime("yyyymmdd_hhnnsszzz", D), "20240517_083005123");
  EXPECT_EQ(VeltraFormatDateTime("ddd d mmm", TKvDateTime{2024, 2, 4, 0, 0, 0, 0, 0}), "dim.  4 f\xC3\xA9v.");
}

// Each rejected text breaks one rule: a wrong separator, month 13, 30 February, hour 25, or no
// date at all.
TEST(VeltraFormat, UpdateDatesParseWithTheProcessFormats) {
  VeltraSetProcessFormats();
  TKvDateTime D;
  ASSERT_TRUE(VeltraTryStrToDateTime("2024.05.17 08:30:00", D));
  EXPECT_EQ(D.Year, 2024);
  EXPECT_EQ(D.Month, 5);
  EXPECT_EQ(D.Day, 17);
  EXPECT_EQ(D.Hour, 8);
  EXPECT_EQ(D.Minute, 30);
  EXPECT_EQ(D.Second, 0);
  for (const char* Bad : {"2024/05/17 08:30:00", "2024.13.01", "2024.02.30 00:00:00", "2024.05.17 25:00:00", "", "abc"})
    EXPECT_FALSE(VeltraTryStrToDateTime(Bad, D)) << Bad;
}
