#include "platform/KvCharset.h"

#include <gtest/gtest.h>

namespace {

ByteArray B(std::initializer_list<int> v) {
  ByteArray r;
  for (int x : v) r.push_back(uint8_t(x));
  return r;
}

TEST(CharsetConverter, ConvertsBetweenNamedCharsets) {
  TKvCharsetConverter toLatin1("UTF-8", "ISO-8859-1");
  EXPECT_EQ(toLatin1.Convert(std::string_view("a\xC3\xA9")), B({'a', 0xE9}));
  TKvCharsetConverter fromLatin1("ISO-8859-1", "UTF-8");
  EXPECT_EQ(fromLatin1.Convert(B({'a', 0xE9})), B({'a', 0xC3, 0xA9}));
  EXPECT_TRUE(toLatin1.Convert(std::string_view()).empty());
}

TEST(CharsetConverter, FailsWholeConversionInsteadOfReplacing) {
  TKvCharsetConverter c("UTF-8", "ISO-8859-1");
  // U+0100 has no Latin-1 byte; invalid UTF-8; a sequence cut at the end.
  for (std::string_view bad : {std::string_view("ab\xC4\x80"), std::string_view("ab\xFF"), std::string_view("ab\xC3")}) {
    try {
      c.Convert(bad);
      ADD_FAILURE() << "converted";
    } catch (const EKvCharsetError& e) {
      EXPECT_NE(std::string(e.what()).find("at byte 2"), std::string::npos) << e.what();
    }
  }
  ByteArray out;
  EXPECT_EQ(c.ConvertPrefix(reinterpret_cast<const uint8_t*>("ab\xC4\x80" "c"), 5, out), 2u);
  EXPECT_EQ(out, B({'a', 'b'}));
  // The converter is usable again after a failure.
  EXPECT_EQ(c.Convert(std::string_view("\xC3\xA9")), B({0xE9}));
}

TEST(CharsetConverter, GrowsOutputAndFlushesShiftState) {
  // UTF-32 output is four times the ASCII input.
  std::string ascii(100000, 'x');
  TKvCharsetConverter wide("UTF-8", "UTF-32BE");
  EXPECT_EQ(wide.Convert(ascii).size(), 400000u);
  // A stateful charset must end in its initial state (ESC ( B) to round-trip.
  TKvCharsetConverter jis("UTF-8", "ISO-2022-JP");
  ByteArray j = jis.Convert(std::string_view("\xE6\x97\xA5"));  // U+65E5
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(ByteArray(j.end() - 3, j.end()), B({0x1B, '(', 'B'}));
  TKvCharsetConverter back("ISO-2022-JP", "UTF-8");
  EXPECT_EQ(StringOf(back.Convert(j)), "\xE6\x97\xA5");
}

TEST(CharsetConverter, UnknownNamesRaiseAndKeepTheConverter) {
  EXPECT_THROW(TKvCharsetConverter("UTF-8", "NO-SUCH-CHARSET"), EKvCharsetError);
  TKvCharsetConverter c("UTF-8", "ISO-8859-1");
  EXPECT_THROW(c.SetToCharset("NO-SUCH-CHARSET"), EKvCharsetError);
  EXPECT_EQ(c.ToCharset(), "ISO-8859-1");
  EXPECT_EQ(c.Convert(std::string_view("\xC3\xA9")), B({0xE9}));
  c.SetFromCharset("ISO-8859-1");
  EXPECT_EQ(c.Convert(B({0xE9})), B({0xE9}));
}

TEST(Windows1252, EveryByteRoundTrips) {
  ByteArray all;
  for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
  std::string text = KvWindows1252ToUTF8(all);
  EXPECT_EQ(KvUTF8ToWindows1252(text), all);
  // Known points: euro sign, e acute, and an undefined byte kept as U+0081.
  EXPECT_EQ(KvWindows1252ToUTF8(B({0x80, 0xE9, 0x81})), "\xE2\x82\xAC\xC3\xA9\xC2\x81");
}

TEST(Windows1252, UnrepresentableTextFailsWithoutQuotingIt) {
  for (std::string_view bad : {std::string_view("secret\xC4\x80"), std::string_view("secret\xE2\x84\xA2x\xF0\x9F\x98\x80"),
                               std::string_view("secret\xFF")}) {
    try {
      KvUTF8ToWindows1252(bad);
      ADD_FAILURE() << "converted";
    } catch (const EKvCharsetError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  // U+2122 (trade mark) is in Windows-1252 (0x99).
  EXPECT_EQ(KvUTF8ToWindows1252("\xE2\x84\xA2"), B({0x99}));
}

}  // namespace
