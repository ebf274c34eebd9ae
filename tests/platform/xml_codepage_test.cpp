// tests/platform/xml_codepage_test.cpp: the ANSI code page (Windows-1252) and UTF-8.
// Every byte converts and comes back; the five undefined bytes keep their
// own code points; a result that does not fit, or a character Windows-1252
// lacks, is refused whole and never cut.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace {

TEST(XmlCodepage, KnownBytesAndEveryByteRoundTrips) {
  struct Case {
    const char* ansi;
    const char* utf8;
  };
  const Case cases[] = {{"abc", "abc"},
                        {"\x80", "\xE2\x82\xAC"},
                        {"\x81", "\xC2\x81"},
                        {"\x8D\x8F\x90\x9D", "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
                        {"\x8A\x9F", "\xC5\xA0\xC5\xB8"},
                        {"\x99", "\xE2\x84\xA2"},
                        {"\xA0\xE9\xFF", "\xC2\xA0\xC3\xA9\xC3\xBF"},
                        {"", ""}};
  for (const Case& c : cases) {
    char utf8[32];
    char ansi[32];
    EXPECT_EQ(QxAnsiToUtf8(c.ansi, utf8, sizeof(utf8)), (long)strlen(c.utf8));
    EXPECT_STREQ(utf8, c.utf8);
    EXPECT_EQ(QxUtf8ToAnsi(c.utf8, ansi, sizeof(ansi)), (long)strlen(c.ansi));
    EXPECT_STREQ(ansi, c.ansi);
  }
  std::string all;
  for (int b = 1; b < 256; b++) all.push_back((char)b);
  char utf8[1024];
  char back[300];
  ASSERT_GT(QxAnsiToUtf8(all.c_str(), utf8, sizeof(utf8)), 255);
  ASSERT_EQ(QxUtf8ToAnsi(utf8, back, sizeof(back)), 255);
  EXPECT_EQ(std::string(back), all);
}

TEST(XmlCodepage, RefusesWhatCannotBeConvertedOrDoesNotFit) {
  char out[31];
  const char* refused[] = {"\xE4\xB8\xAD",      // a character Windows-1252 lacks
                           "\xC2\x80",          // U+0080 is no Windows-1252 byte
                           "ab\xC3",            // cut sequence
                           "\xC0\xAF",          // overlong form
                           "\xED\xA0\x80",      // surrogate
                           "\xFF"};
  for (const char* text : refused) {
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(QxUtf8ToAnsi(text, out, sizeof(out)), -1) << text;
    EXPECT_EQ(out[0], '\0');
  }
  std::string thirty(30, 'a');
  EXPECT_EQ(QxUtf8ToAnsi(thirty.c_str(), out, sizeof(out)), 30);
  std::string thirtyOne(31, 'a');
  EXPECT_EQ(QxUtf8ToAnsi(thirtyOne.c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(out[0], '\0');
  // "\x80" needs three bytes of UTF-8: two do not hold it with a terminator.
  char small[3];
  EXPECT_EQ(QxAnsiToUtf8("\x80", small, sizeof(small)), -1);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(QxAnsiToUtf8("\x80", out, 4), 3);
}

}  // namespace
