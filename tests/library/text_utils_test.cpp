// tests/library/text_utils_test.cpp: tag extraction, case-insensitive search, fields,
// address patterns and the C-locale number helpers.
// Destinations are pre-filled with a marker so that "untouched" is checked,
// and guarded by canaries so that a write past the size shows.
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/text_utils.h"

namespace {

// A destination of a given size between two canary areas.
struct Guarded {
  char memory[4096 + 32];
  size_t size;
  explicit Guarded(size_t s) : size(s) {
    std::memset(memory, '#', sizeof(memory));
    std::memcpy(dest(), "MARK", size >= 5 ? 5 : 0);
  }
  char* dest() { return memory + 16; }
  bool canariesIntact() const {
    for (size_t i = 0; i < 16; i++)
      if (memory[i] != '#') return false;
    for (size_t i = 16 + size; i < sizeof(memory); i++)
      if (memory[i] != '#') return false;
    return true;
  }
  std::string value() { return std::string(dest()); }
};

TEST(ExtractTag, FindsValueAndReturnsPastClosingTag) {
  const char* text = "<ACTION>TRAIN-HAM</ACTION><FILENAME>c:\\m.eml</FILENAME>";
  Guarded g(1024);
  const char* rest = ExtractTag(text, "<ACTION>", "</ACTION>", g.dest(), g.size);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(g.value(), "TRAIN-HAM");
  EXPECT_STREQ(rest, "<FILENAME>c:\\m.eml</FILENAME>");
  EXPECT_TRUE(g.canariesIntact());
}

TEST(ExtractTag, Cases) {
  struct Case {
    const char* text;
    const char* open;
    const char* close;
    size_t size;
    bool found;
    const char* value;  // expected destination (MARK when untouched)
  } cases[] = {
      {"<ACTION></ACTION>", "<ACTION>", "</ACTION>", 1024, true, ""},
      {"<ACTION>x", "<ACTION>", "</ACTION>", 1024, false, "MARK"},
      {"</ACTION>x<ACTION>", "<ACTION>", "</ACTION>", 1024, false, "MARK"},
      {"<action>x</action>", "<ACTION>", "</ACTION>", 1024, false, "MARK"},  // exact case
      {"abc</A>", "", "</A>", 1024, true, "abc"},                          // empty open tag
      {"<A>12345</A>", "<A>", "</A>", 6, true, "12345"},                   // exactly fits
      {"<A>123456</A>", "<A>", "</A>", 6, false, "MARK"},                  // too long: absent
      {"<A>x</A>", "<A>", "</A>", 0, false, "MARK"},
  };
  for (const Case& c : cases) {
    Guarded g(c.size < 5 ? 5 : c.size);
    const char* r = ExtractTag(c.text, c.open, c.close, g.dest(), c.size);
    EXPECT_EQ(r != nullptr, c.found) << c.text;
    EXPECT_EQ(g.value(), c.value) << c.text;
    EXPECT_TRUE(g.canariesIntact()) << c.text;
  }
}

TEST(ExtractTagTruncated, CutsLongValueToSizeMinusOne) {
  std::string value(2000, 'v');
  value[1022] = 'L';
  value[1023] = 'X';
  std::string text = "<SP>" + value + "</SP>tail";
  Guarded g(1024);
  const char* r = ExtractTagTruncated(text.c_str(), "<SP>", "</SP>", g.dest(), 1024);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "tail");
  EXPECT_EQ(g.value().size(), 1023u);
  EXPECT_EQ(g.value().back(), 'L');
  EXPECT_TRUE(g.canariesIntact());
}

TEST(ExtractTagTruncated, Cases) {
  Guarded g(64);
  EXPECT_NE(ExtractTagTruncated("<SP>98</SP>", "<SP>", "</SP>", g.dest(), 64), nullptr);
  EXPECT_EQ(g.value(), "98");
  Guarded h(64);
  EXPECT_EQ(ExtractTagTruncated("<SP>98", "<SP>", "</SP>", h.dest(), 64), nullptr);
  EXPECT_EQ(h.value(), "MARK");
  // A closing tag that could begin inside the opening tag is taken after it.
  Guarded k(64);
  const char* r = ExtractTagTruncated("<AA>val A>rest", "<AA>", "A>", k.dest(), 64);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "rest");
  EXPECT_EQ(k.value(), "val ");
  EXPECT_TRUE(k.canariesIntact());
  Guarded z(8);
  EXPECT_EQ(ExtractTagTruncated("<SP>1</SP>", "<SP>", "</SP>", z.dest(), 0), nullptr);
  EXPECT_EQ(z.value(), "MARK");
}

TEST(FindNoCase, Cases) {
  const char* text = "file_HAM.eml";
  EXPECT_EQ(FindNoCase(text, "_ham", -1, -1), text + 4);
  EXPECT_EQ(FindNoCase(text, "_HAM", -1, -1), text + 4);
  EXPECT_EQ(FindNoCase(text, "ham_", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(text, "", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, "a", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(text, nullptr, -1, -1), nullptr);
  EXPECT_EQ(FindNoCase("", "a", -1, -1), nullptr);
  // A text length of 3: "de" at the fourth character is outside, "bc" inside.
  const char* abc = "abcdef";
  EXPECT_EQ(FindNoCase(abc, "de", 3, -1), nullptr);
  EXPECT_EQ(FindNoCase(abc, "d", 3, -1), nullptr);
  EXPECT_EQ(FindNoCase(abc, "bc", 3, -1), abc + 1);
  EXPECT_EQ(FindNoCase(abc, "BC", 3, 2), abc + 1);
  // The needle length only limits the candidates; the whole needle compares.
  EXPECT_EQ(FindNoCase(abc, "cdef", -1, 1), abc + 2);
  EXPECT_EQ(FindNoCase(abc, "cdeX", -1, 1), nullptr);
  // A length beyond the text's end never reads past its terminator.
  EXPECT_EQ(FindNoCase("ab", "x", 100, -1), nullptr);
  // The last possible candidate is tried.
  EXPECT_EQ(FindNoCase(abc, "EF", -1, -1), abc + 4);
}

TEST(FindNoCase, BytesAbove127CompareAsThemselves) {
  const char text[] = "caf\xE9 CAF\xC9";
  EXPECT_EQ(FindNoCase(text, "\xC9", -1, -1), text + 8);
  EXPECT_EQ(FindNoCase(text, "\xE9", -1, -1), text + 3);
  EXPECT_EQ(FindNoCase("\xE0", "\xC0", -1, -1), nullptr);
  // Even with a locale that knows Latin-1 letters, only ASCII folds.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  if (std::setlocale(LC_ALL, "de_DE.ISO-8859-1") || std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    EXPECT_EQ(FindNoCase("\xE0", "\xC0", -1, -1), nullptr);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(FoldAsciiCase, OnlyTheUpperCaseAsciiLettersChange) {
  for (int c = 0; c < 256; c++) {
    int expected = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(FoldAsciiCase(static_cast<unsigned char>(c)), expected) << c;
  }
}

TEST(CountFields, Cases) {
  struct Case {
    const char* text;
    const char* separator;
    int count;
  } cases[] = {
      {"", ",", 0},        {"abc", ",", 1},      {"a,b,,d", ",", 4}, {",abc", ",", 1},
      {",", ",", 1},       {"a,", ",", 2},       {"abc", "", 0},     {"aaaa", "aa", 3},
      {"a;;b", ";;", 2},   {"A,B", "b", 1},      {nullptr, ",", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountFields(c.text, c.separator), c.count) << (c.text ? c.text : "(null)")
                                                          << " / " << c.separator;
}

TEST(CountFields, StopsAtOneMillion) {
  std::string text(1000010, ',');
  EXPECT_EQ(CountFields(text.c_str(), ","), 1000000);
  std::string fewer(999998, ',');  // the leading comma is not counted
  EXPECT_EQ(CountFields(fewer.c_str(), ","), 999998);
}

TEST(GetField, Cases) {
  struct Case {
    const char* text;
    const char* separator;
    int n;
    size_t size;
    char escape;
    int result;
    const char* value;
  } cases[] = {
      {"one,two", ",", 1, 64, 0, 1, "one"},
      {"one,two", ",", 2, 64, 0, 1, "two"},
      {"one,two", ",", 3, 64, 0, 1, "two"},  // past the last field: the last one
      {"one,two,three", ",", 9, 64, 0, 1, "three"},
      {"one,two", ",", 0, 64, 0, 1, "one"},  // below 1: the first
      {"one,two", ",", -5, 64, 0, 1, "one"},
      {"one", ",", 2, 64, 0, 0, "MARK"},   // no separator, n > 1: untouched
      {"one", ",", 1, 64, 0, 1, "one"},
      {"", ",", 1, 64, 0, 1, ""},
      {"abcd", ",", 1, 5, 0, 1, "abcd"},
      {"abcde", ",", 1, 5, 0, 0, ""},      // no separator, too long: emptied
      {"a,,c", ",", 2, 64, 0, 1, ""},      // empty field
      {"a,,c", ",", 3, 64, 0, 1, "c"},
      {"a,bcdef,g", ",", 2, 5, 0, 0, ""},  // field as long as the size: emptied
      {"a,bcde,g", ",", 2, 5, 0, 1, "bcde"},
      {"xSEPySEPz", "sep", 2, 64, 0, 1, "y"},  // separators found ignoring case
      {"a\\,b,c", ",", 1, 64, '\\', 1, "a\\,b"},  // escaped separator skipped, kept
      {"a\\,b,c", ",", 2, 64, '\\', 1, "c"},
      {"a,\\,c", ",", 2, 64, '\\', 1, "\\,c"},
      {"a,,c", ",", 2, 64, '\\', 1, ""},
  };
  for (const Case& c : cases) {
    Guarded g(c.size < 5 ? 5 : c.size);
    int r = GetField(c.text, c.separator, c.n, g.dest(), c.size, c.escape);
    EXPECT_EQ(r, c.result) << c.text << " n=" << c.n;
    EXPECT_EQ(g.value(), c.value) << c.text << " n=" << c.n;
    EXPECT_TRUE(g.canariesIntact()) << c.text;
  }
}

TEST(MatchAddressPattern, Cases) {
  std::string longSegment(1024, 'q');
  std::string longEntry = "*" + longSegment + "*";
  std::string longText = "a" + longSegment + "b";
  std::string fitSegment(1023, 'q');
  std::string fitEntry = "*" + fitSegment + "*";
  std::string fitText = "a" + fitSegment + "b";
  struct Case {
    const char* address;
    const char* entry;
    int match;
  } cases[] = {
      {"anyone@example.com", "*", 1},
      {"", "*", 1},
      {"anyone@example.com", "", 0},
      // literal entries
      {"Bob@Example.COM", "bob@example.com", 1},
      {"bob@example.com,eve@x.org", "bob@example.com", 1},
      {"eve@x.org,bob@example.com", "bob@example.com", 1},
      {"eve@x.org, bob@example.com ;z", "bob@example.com", 1},
      {"jimbob@example.com", "bob@example.com", 0},
      {"bob@example.community", "bob@example.com", 0},
      // only the first occurrence counts, even if a later one stands alone
      {"jimbob@example.com,bob@example.com", "bob@example.com", 0},
      // prefix and domain wildcards
      {"sales@example.com", "sales*", 1},
      {"marketing@example.com", "sales*", 0},
      {"x@spam.example", "*@spam.example", 1},
      {"x@SPAM.example,y@other.org", "*@spam.example", 1},
      {"x@spam.examples", "*@spam.example", 0},
      {"x@spam.example.org", "*@spam.example", 0},
      {"x@spam.example y", "*@spam.example", 1},
      // the search for a segment starts where the previous segment began
      {"abc", "abc*c", 1},
      {"abd", "abc*c", 0},
      {"ab@mid.example.com", "ab*mid*com", 1},
      {"ab@mid.example.org", "ab*mid*com", 0},
      {"xx@example.com", "*le*", 1},
      {"xx@nothing.org", "*le*", 0},
      // "**" is a plain substring search, asterisks included
      {"a**b", "a**b", 1},
      {"xa**by", "a**b", 1},
      {"ab", "a**b", 0},
      {"A**B", "a**b", 1},
      // a middle segment that does not fit its buffer never matches
      {longText.c_str(), longEntry.c_str(), 0},
      {fitText.c_str(), fitEntry.c_str(), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchAddressPattern(c.address, c.entry, ",; "), c.match)
        << "'" << std::string(c.address).substr(0, 60) << "' vs '"
        << std::string(c.entry).substr(0, 60) << "'";
}

TEST(MatchAddressPattern, SegmentNotFoundFallsBackToOppositeCaseLetter) {
  // The tail "b" is not found from where "a" began, so the position moves to
  // the first "B" (the opposite case) of the whole text and is compared there.
  EXPECT_EQ(MatchAddressPattern("B,a", "*a*b", ","), 1);
  EXPECT_EQ(MatchAddressPattern("Bxa", "*a*b", ","), 0);  // no separator after it
  EXPECT_EQ(MatchAddressPattern("b,a", "*a*b", ","), 0);  // no opposite-case letter
  EXPECT_EQ(MatchAddressPattern("#,a", "*a*#", ","), 0);  // no letter: no way out
}

// The one decimal reader: atoi's shape, an optional end, and a magnitude
// that stops past every 32-bit bound so callers' ranges hold.
TEST(CLocaleNumbers, ParseDecimal) {
  struct Case {
    const char* text;
    int length;   // -1: read up to the terminating zero
    int64_t value;
  } cases[] = {
      {"42", -1, 42},
      {" \t\n\v\f\r-17x", -1, -17},
      {"+8", -1, 8},
      {"", -1, 0},
      {"abc", -1, 0},
      {"-", -1, 0},
      {"+-3", -1, 0},
      {"- 3", -1, 0},
      {"12 34", -1, 12},
      {"2147483647", -1, 2147483647},
      {"2147483648", -1, INT64_C(2147483648)},
      {"-2147483649", -1, INT64_C(-2147483649)},
      {"99999999999999999999999", -1, INT64_C(10000000000)},
      {"-99999999999999999999999", -1, INT64_C(-10000000000)},
      {"12345\t99", 3, 123},
      {"  7", 2, 0},
      {"5", 0, 0},
  };
  for (const Case& c : cases) {
    const char* end = c.length < 0 ? nullptr : c.text + c.length;
    EXPECT_EQ(QxParseDecimal(c.text, end), c.value) << c.text;
  }
}

TEST(CLocaleNumbers, FormatAndParse) {
  char text[64];
  EXPECT_EQ(QxFormatDouble(text, sizeof(text), "%f", 98.5074626), 9);
  EXPECT_STREQ(text, "98.507463");
  EXPECT_EQ(QxFormatDouble(text, sizeof(text), "%.2f", 0.125), 4);
  EXPECT_STREQ(text, "0.12");
  EXPECT_EQ(QxFormatDouble(text, sizeof(text), "%f %f", 1.0), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(QxFormatDouble(text, sizeof(text), "%d", 1.0), -1);
  EXPECT_EQ(QxFormatDouble(text, 4, "%f", 12.5), 9);  // cut to fit, terminated
  EXPECT_STREQ(text, "12.");

  char* end = nullptr;
  const char* input = "  0.01xyz";
  EXPECT_DOUBLE_EQ(QxParseDouble(input, &end), 0.01);
  EXPECT_EQ(end, input + 6);
  input = "abc";
  EXPECT_EQ(QxParseDouble(input, &end), 0.0);
  EXPECT_EQ(end, input);
  EXPECT_DOUBLE_EQ(QxParseDouble("-1.5e3,", nullptr), -1500.0);
  EXPECT_DOUBLE_EQ(QxParseDouble(".5", nullptr), 0.5);
  EXPECT_DOUBLE_EQ(QxParseDouble("5.", nullptr), 5.0);
  EXPECT_DOUBLE_EQ(QxParseDouble("1e", nullptr), 1.0);
  EXPECT_EQ(QxParseDouble(".", nullptr), 0.0);
  EXPECT_DOUBLE_EQ(QxParseDouble("0x1.8p1", nullptr), 3.0);
}

// "%f" gives what the C library's snprintf gives, digit for digit: ties
// (every odd multiple of 1/128 is one), values either side of a rounding
// step, signed zeros, the smallest and the largest magnitudes, and values
// of random bits; also in another rounding mode.
TEST(CLocaleNumbers, SixDigitsAsTheLibraryWritesThem) {
  std::vector<double> values = {0.0, -0.0, 0.5e-6, 0.4999999e-6, 0.5000001e-6, 1e-6, -1e-9,
                                5e-324, -5e-324, 0.9999995, 99.9999995, 98.5074626, 0.4, 0.01,
                                0.99, 100.0, 1e15 + 0.5, 4503599627370495.5, 9007199254740993.0,
                                9223372036854775808.0, 18446744073709549568.0,
                                18446744073709551616.0, 1e300, -1e300, INFINITY, -INFINITY, NAN};
  for (int k = -400; k <= 400; k += 1) values.push_back(k / 128.0);
  for (int k = 1; k < 200; k += 2) values.push_back(k / 16777216.0);
  std::mt19937_64 random(77);
  for (int i = 0; i < 20000; i++) {
    uint64_t bits = random();
    // Exponents from about 2^-40 to 2^70, where the digits are all shown.
    bits = (bits & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(983 + random() % 110) << 52);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  char text[512], expected[512];
  for (int mode : {FE_TONEAREST, FE_UPWARD}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (double value : values) {
      int length = QxFormatDouble(text, sizeof text, "%f", value);
      int wanted = std::snprintf(expected, sizeof expected, "%f", value);
      ASSERT_EQ(length, wanted) << expected;
      ASSERT_STREQ(text, expected);
    }
  }
  std::fesetround(FE_TONEAREST);
}

TEST(CLocaleNumbers, IgnoreTheHostLocale) {
  // Locales whose decimal point is not "." (ps_AF's is two bytes).
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ps_AF.UTF-8",
                              "German_Germany.1252"};
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  int tried = 0;
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    tried++;
    char text[64];
    EXPECT_EQ(QxFormatDouble(text, sizeof(text), "%f", 98.5074626), 9) << name;
    EXPECT_STREQ(text, "98.507463") << name;
    QxFormatDouble(text, sizeof(text), "%.1e", -2500.0);
    EXPECT_STREQ(text, "-2.5e+03") << name;
    char* end = nullptr;
    const char* input = "0.0005";
    EXPECT_DOUBLE_EQ(QxParseDouble(input, &end), 0.0005) << name;
    EXPECT_EQ(end, input + 6) << name;
    input = "1,5";
    EXPECT_DOUBLE_EQ(QxParseDouble(input, &end), 1.0) << name;
    EXPECT_EQ(end, input + 1) << name;
  }
  std::setlocale(LC_ALL, saved.c_str());
  if (tried == 0) {
    std::printf("no locale with a decimal comma is installed (de_DE.UTF-8): case skipped\n");
    GTEST_SKIP() << "no locale with another decimal point available";
  }
}

}  // namespace
