// tests/analysis/analysis_decode_test.cpp: line decoders, the header parameter and the
// HTML stripper, each against a table of lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/html_strip.h"
#include "analysis/reader.h"
#include "tests/analysis/analysis_helpers.h"

namespace {

TEST(DecodeQuotedPrintable, Lines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"caf=C3=A9 =\n", "caf\xC3\xA9 \n"},   // soft line break keeps the line end
      {"=41=62c=3d\n", "Abc=\n"},             // both cases of hex digits
      {"a=4g=\n", "a4g\n"},                   // "=" without two hex digits is dropped
      {"plain", "plain"},
      {"=", "="},                             // the last character is copied as it is
      {"x=\n", "x\n"},
      {"==41\n", "A\n"},                     // a lone "=" right before an escape
      {"x=41", "x41"},                        // an escape may not take the last character
      {"ab=4", "ab4"},
  };
  for (const Case& c : cases) {
    char out[64];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(DecodeQuotedPrintableLine(c.in, out), 1);
    EXPECT_STREQ(out, c.out) << "input: " << c.in;
  }
}

TEST(DecodeBase64, Lines) {
  struct Case {
    const char* in;
    size_t size;
    int result;
    const char* bytes;
  } cases[] = {
      {"SGVsbG8=\n", 64, 5, "Hello"},
      {"SGVs bG8=\r\n", 64, 5, "Hello"},      // white space anywhere is skipped
      {"SGVsbA==", 64, 4, "Hell"},
      {"SGU=", 64, 2, "He"},
      {"SGVsbG8h", 64, 6, "Hello!"},
      {" \t\n", 64, 0, ""},
      {"", 64, 0, ""},
      {"SGVsbG8", 64, -1, ""},                // ends inside a group
      {"SGVsbG9=", 64, -1, ""},               // unused bits not zero
      {"SGVsbB==", 64, -1, ""},
      {"SGVsbA==QQ==", 64, -1, ""},           // only white space after padding
      {"SGVsbA=", 64, -1, ""},                // group of two needs "=="
      {"S===", 64, -1, ""},
      {"SGVs-G8=", 64, -1, ""},               // URL-safe alphabet is not taken
      {"SGVsbG8=", 5, 5, "Hello"},
      {"SGVsbG8=", 4, -1, ""},                // would not fit
      {"SGVsbG8h", 5, -1, ""},
  };
  for (const Case& c : cases) {
    unsigned char out[64];
    memset(out, 0xEE, sizeof(out));
    int got = DecodeBase64Line(c.in, out, c.size);
    EXPECT_EQ(got, c.result) << "input: " << c.in;
    if (got > 0) {
      EXPECT_EQ(std::string((char*)out, got), c.bytes) << "input: " << c.in;
    }
    // Never a byte beyond the size given.
    for (size_t i = c.size; i < sizeof(out); i++) ASSERT_EQ(out[i], 0xEE) << "input: " << c.in;
  }
}

TEST(GetHeaderParameter, Values) {
  struct Case {
    const char* line;
    size_t size;
    int result;
    const char* value;
  } cases[] = {
      {"Content-Type: multipart/mixed; boundary=\"a b;c\"\n", 256, 1, "a b"},
      {"Content-Type: multipart/mixed; BOUNDARY=  abc def ; x=1\n", 256, 1, "abc def "},
      {"\tboundary=\"quoted\"\r\n", 256, 1, "quoted"},
      {"boundary=\"unterminated\n", 256, 1, "unterminated"},
      {"boundary=\"\"\n", 256, 1, ""},
      {"boundary=abcdef\n", 4, 1, "abc"},
      {"Content-Type: multipart/mixed\n", 256, 0, "untouched"},
      {"x; boundary=", 256, 0, "untouched"},
  };
  for (const Case& c : cases) {
    char out[256] = "untouched";
    EXPECT_EQ(GetHeaderParameter(c.line, "boundary=", out, c.size), c.result) << c.line;
    EXPECT_STREQ(out, c.value) << c.line;
  }
}

TEST(HtmlStripper, StateCarriedAcrossLinesStartingInsideATag) {
  struct Case {
    std::vector<const char*> lines;
    const char* text;
    int insideAfter;
  } cases[] = {
      // Before the first ">" nothing counts.
      {{"no tag here\n", "still> after\n", "<p>Hello</p>\n"}, " after\nHello\n", 0},
      // A tag left open at a line end swallows text up to its ">".
      {{">", "<a\n", "href=x>tail\n", "two<b>words</b>\n"}, "tail\ntwowords\n", 0},
      {{">", "text <unclosed\n", "more text\n"}, "text ", 1},
      {{">", "&amp; <br> &lt;\n"}, "&amp;  &lt;\n", 0},
  };
  for (const Case& c : cases) {
    auto list = NewTokenList();
    int inside = 1;
    for (const char* line : c.lines) StripHtmlLine(line, &inside, list.get());
    EXPECT_STREQ(list->text, c.text);
    EXPECT_EQ(list->textLength, (int32_t)strlen(c.text));
    EXPECT_EQ(inside, c.insideAfter);
  }
}

TEST(AppendMessageText, PieceReachingTheBoundIsDroppedWhole) {
  auto list = NewTokenList();
  std::string piece(15990, 'p');
  EXPECT_EQ(AppendMessageText(list.get(), piece.data(), piece.size()), 1);
  EXPECT_EQ(AppendMessageText(list.get(), "0123456789", 10), 0);   // would be 16,000
  EXPECT_EQ(AppendMessageText(list.get(), "012345678", 9), 1);     // 15,999
  EXPECT_EQ(list->textLength, 15999);
  EXPECT_EQ(strlen(list->text), 15999u);
  EXPECT_EQ(AppendMessageText(list.get(), "x", 1), 0);
}

}  // namespace
