// tests/analysis/analysis_reader_test.cpp: the message reader over small message files.
// One table of fixtures (tests/data/analysis) with the text each must give,
// read as stored and again with CR LF line ends; generated messages for the
// bounds (append rule, boundary length, nesting depth, long lines); and a
// table of messages whose text runs past what the tokenizers walk, where
// ReadMessage stops early and must give the same tokens as a read to the end.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/reader.h"
#include "host/settings.h"
#include "tests/analysis/analysis_helpers.h"
#include "tests/support/mime_text.h"

namespace {

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFilterSettings();
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
  }
  void TearDown() override {
    temp_.Remove();
    ResetFilterSettings();
  }

  // Reads path; checks the result and that the length matches the text.
  std::string Read(const std::string& path, bool whole = false) {
    auto list = NewTokenList(path);
    EXPECT_EQ(whole ? ReadWholeMessage(list.get()) : ReadMessage(list.get()), 1) << path;
    EXPECT_EQ((size_t)list->textLength, strlen(list->text)) << path;
    EXPECT_LT(list->textLength, 16000);
    return std::string(list->text, strlen(list->text));
  }

  std::string ReadBytesAsMessage(const std::string& name, const std::string& bytes,
                                 bool whole = false) {
    std::string path = folder_ + "/" + name;
    WriteBytes(path, bytes);
    return Read(path, whole);
  }

  qxtest::TempFolder temp_{"qx_analysis"};
  std::string folder_;
};

struct FixtureCase {
  const char* file;
  int processHtml;
  const char* expected;
};

const FixtureCase kFixtures[] = {
    {"hello.eml", 1, "Hello\nWorld\n"},
    {"subject_last.eml", 1, "Second\nBody\n"},
    // The last header line has no line end: it is not examined.
    {"header_no_line_end.eml", 1, ""},
    // Other letter case in header names, media types and delimiters; the
    // epilogue is never read.
    {"other_case.eml", 1, "Case\nInside\n"},
    // A quoted boundary ends at the semicolon.
    {"quoted_semicolon.eml", 1, "Quoted\nKept\n"},
    // Multipart without a boundary: the body is one part, read as it is.
    {"no_boundary.eml", 1, "Nb\n--x\nContent-Type: text/plain\n\nBody\n--x--\n"},
    // Both versions of the alternative; the HTML one stripped, starting
    // inside a tag; the attachment and the epilogue skipped.
    {"mixed_alternative.eml", 1, "Both\nPlain version\n\nHello\nboldface link\n\n"},
    {"mixed_alternative.eml", 0,
     "Both\nPlain version\nBefore any tag\n<html><body>\n<p>Hello</p>\n<b>bold</b>face <a\n"
     "href=\"x\">link</a>\n</body></html>\n"},
    // A part without Content-Type contributes nothing.
    {"no_content_type.eml", 1, "Nct\nLabelled text\n"},
    // Quoted-printable, then base64 (the line starting with a zero byte and
    // the blank line give nothing), then a part taken as it is.
    {"encodings.eml", 1, "Enc\ncaf\xC3\xA9 \nBase sixty-four\nAs is =41\n"},
    // A single-part HTML message keeps its markup.
    {"single_html.eml", 1, "Html\n<p>Marked</p>\n"},
    {"single_qp.eml", 1, "Qp\nsoft\nbreak = done\n"},
    // Part boundaries read as parameters (after another quoted parameter,
    // unquoted); an empty one and another multipart type are skipped.
    {"nested_boundaries.eml", 1, "Nested\nFirst inner\nLast part\n"},
    // What follows a nested alternative's closing delimiter up to the next
    // delimiter of the level is skipped, and so is the top-level epilogue
    // right after a nested close.
    {"nested_epilogue.eml", 1, "Epilogues\nFirst\nMiddle\nLast\n"},
    // The last boundary and the last transfer encoding win; the stripper
    // state goes on from part to part of a level (the last part has no tag
    // yet is kept), while a nested level starts inside a tag again.
    {"html_levels.eml", 1, "Levels\nOne=\nThree\nFour words\n"},
    {"html_levels.eml", 0, "Levels\n<p>One=</p>\nHidden before a tag\n<i>Three</i>\nFour words\n"},
};

TEST_F(ReaderTest, FixturesGiveTheirTextWithLfAndCrLf) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(std::string(c.file) + " html " + std::to_string(c.processHtml));
    gSettings.processHtml = c.processHtml;
    std::string source = std::string(QX_TEST_DATA) + "/analysis/" + c.file;
    EXPECT_EQ(Read(source), c.expected);
    std::string crlf = WithCrLf(ReadBytes(source));
    ASSERT_NE(crlf.find("\r\n"), std::string::npos);
    EXPECT_EQ(ReadBytesAsMessage(std::string("crlf_") + c.file, crlf), c.expected);
  }
}

TEST_F(ReaderTest, MissingFileFailsWithEmptyText) {
  auto list = NewTokenList(folder_ + "/absent.eml");
  strcpy(list->text, "stale");
  list->textLength = 5;
  EXPECT_EQ(ReadMessage(list.get()), 0);
  EXPECT_STREQ(list->text, "");
  EXPECT_EQ(list->textLength, 0);
  // A folder is not a message either.
  snprintf(list->path, sizeof(list->path), "%s", folder_.c_str());
  EXPECT_EQ(ReadMessage(list.get()), 0);
}

TEST_F(ReaderTest, AppendRuleDropsPiecesThatWouldReach16000) {
  std::string body;
  for (int i = 0; i < 159; i++) body += std::string(99, 'a') + "\n";  // 15,900
  body += std::string(150, 'x') + "\n";                              // dropped
  body += std::string(98, 'b') + "\n";                               // 15,999
  body += "cc\n";                                                    // dropped
  std::string text = ReadBytesAsMessage("bound.eml", "From: x\n\n" + body, true);
  ASSERT_EQ(text.size(), 15999u);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(text.find('c'), std::string::npos);
  EXPECT_EQ(text.substr(15900), std::string(98, 'b') + "\n");
  // ReadMessage stops after the line that takes the text to 4,097 or more.
  EXPECT_EQ(ReadBytesAsMessage("bound.eml", "From: x\n\n" + body), text.substr(0, 4100));
}

TEST_F(ReaderTest, BoundaryLongerThan251IsNone) {
  for (size_t length : {251u, 252u, 400u}) {
    SCOPED_TRACE(length);
    std::string boundary(length, 'q');
    std::string body = "--" + boundary + "\nContent-Type: text/plain\n\nInner\n--" + boundary + "--\n";
    std::string text = ReadBytesAsMessage(
        "long.eml", "Subject: Long\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                        "\"\n\n" + body);
    if (length <= 251) {
      EXPECT_EQ(text, "Long\nInner\n");
    } else {
      // Read as one part: the delimiter lines are text.
      EXPECT_EQ(text.rfind("Long\n--qqq", 0), 0u);
      EXPECT_NE(text.find("\nInner\n"), std::string::npos);
    }
  }
  // The same in a part: the alternative is skipped, the level goes on.
  std::string inner(252, 'r');
  std::string text = ReadBytesAsMessage(
      "long_part.eml",
      "Subject: Part\nContent-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\n\n"
      "--" + inner + "\nContent-Type: text/plain\n\nHidden\n--" + inner + "--\n"
      "--o\nContent-Type: text/plain\n\nShown\n--o--\n");
  EXPECT_EQ(text, "Part\nShown\n");
}

std::string NestedAlternatives(int levels) {
  std::string s = "Subject: Deep\nContent-Type: multipart/alternative; boundary=b0\n\n";
  for (int k = 0; k < levels; k++)
    s += "--b" + std::to_string(k) + "\nContent-Type: multipart/alternative; boundary=b" +
         std::to_string(k + 1) + "\n\n";
  s += "--b" + std::to_string(levels) + "\nContent-Type: text/plain\n\nDeepest\n";
  // A blank line after each closing delimiter, as mailers write it: the level
  // that returns from a nested walk starts its next part with headers.
  for (int k = levels; k >= 1; k--) s += "--b" + std::to_string(k) + "--\n\n";
  s += "--b0\nContent-Type: text/plain\n\nTop after\n--b0--\n";
  return s;
}

TEST_F(ReaderTest, AlternativesAreEnteredToDepth32) {
  EXPECT_EQ(ReadBytesAsMessage("deep32.eml", NestedAlternatives(32)), "Deep\nDeepest\nTop after\n");
  EXPECT_EQ(ReadBytesAsMessage("deep33.eml", NestedAlternatives(33)), "Deep\nTop after\n");
}

TEST_F(ReaderTest, LongLineArrivesAsSeveralLines) {
  // The Subject line's first 2,047 characters are its first line; the rest
  // is a line of its own, which is not a Subject.
  std::string text = ReadBytesAsMessage(
      "long_subject.eml", "Subject: " + std::string(2100, 's') + "\nFrom: x\n\nBody\n");
  EXPECT_EQ(text, std::string(2038, 's') + "Body\n");
}

TEST_F(ReaderTest, HeaderBlocksEndAtACarriageReturnOrAnEmptyRest) {
  // A line beginning with a lone CR ends the header block, top level and
  // part alike; what follows is body.
  EXPECT_EQ(ReadBytesAsMessage("cr.eml", "Subject: A\n\rX-Gone: 1\nSubject: B\n"), "A\nSubject: B\n");
  EXPECT_EQ(ReadBytesAsMessage("cr_part.eml",
                               "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                               "Content-Type: text/plain\n\r\nPart body\n--b--\n"),
            "Part body\n");
  // A part type line with nothing after the name, at the end of the file.
  EXPECT_EQ(ReadBytesAsMessage("empty_type.eml",
                               "Subject: E\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                               "Content-Type: "),
            "E\n");
}

TEST_F(ReaderTest, Base64SinglePartAppendsBytesUpToTheFirstZero) {
  // "Hi\0there" and then "World\n".
  std::string text = ReadBytesAsMessage(
      "b64.eml",
      "Subject: B\nContent-Transfer-Encoding: base64\n\nSGkAdGhlcmU=\nnot base64!\nV29ybGQK\n");
  EXPECT_EQ(text, "B\nHiWorld\n");
}

// Exactly count characters of words, ten to a line, the last line cut short
// so that the run ends with a line feed at count. 250 words come round in
// turn, so that the list of 400 tokens is never full and every word near the
// end of the tokenized text still counts.
std::string WordText(size_t count, int first = 0) {
  std::string s;
  for (int n = 0; s.size() < count; n++) {
    s += "word" + std::to_string(first + n % 250);
    s += n % 10 == 9 ? "\n" : " ";
  }
  s.resize(count - 1);
  return s + "\n";
}

using qxtest::Base64Lines;

// Lines of quoted-printable text with escapes, lone "=" and soft line breaks.
std::string QuotedPrintableText(size_t count) {
  std::string s;
  for (int n = 0; s.size() < count; n++)
    s += "caf=C3=A9 price" + std::to_string(n) + " =3D total" + std::to_string(n) +
         (n % 3 == 0 ? " bro=\nken" : " = plain") + "\n";
  return s;
}

std::string HtmlText(size_t count) {
  std::string s = "<html><body>\n";
  for (int n = 0; s.size() < count; n++) {
    s += "<p>para" + std::to_string(n) + " <b>bold" + std::to_string(n) + "</b>face</p>\n";
    if (n % 4 == 0) s += "<a\nhref=\"x" + std::to_string(n) + "\">link" + std::to_string(n) + "</a>\n";
  }
  return s + "</body></html>\n";
}

std::string HeaderLines(int count) {
  std::string s;
  for (int n = 0; n < count; n++) s += "X-Filler-" + std::to_string(n) + ": some value here\n";
  return s;
}

const std::string kMixed = "Content-Type: multipart/mixed; boundary=\"b\"\n";

struct CutCase {
  const char* name;
  std::string bytes;
  int processHtml;
  bool cut;            // ReadMessage stops before the end of the text
  int32_t cutLength;   // the text ReadMessage gives, when known; -1 otherwise
};

std::vector<CutCase> CutCases() {
  const std::string subject = "Subject: Cut\n";   // "Cut\n": 4 characters of text
  const std::string tail = WordText(5000, 5000);
  return {
      {"text ends exactly at the limit", subject + "\n" + WordText(4093), 1, false, 4097},
      {"limit reached at a line end", subject + "\n" + WordText(4093) + tail, 1, true, 4097},
      {"one character over", subject + "\n" + WordText(4094) + tail, 1, true, 4098},
      {"one character under, then a blank line",
       subject + "\n" + WordText(4092) + "\n" + tail, 1, true, 4097},
      {"a word across the limit",
       subject + "\n" + WordText(4086) + "acrosstheline rest\n" + tail, 1, true, -1},
      {"a line longer than the buffer across the limit",
       subject + "\n" + WordText(3000) + [] {
         std::string line = WordText(6000, 900);
         for (char& c : line) if (c == '\n') c = ' ';
         return line + "\n";
       }() + tail, 1, true, -1},
      // Lines that end the text at 4,096 characters in the middle of a word
      // that the next line goes on with: the word is still open where the
      // tokenizers stop, so it must not be offered.
      {"a word split at the limit by a tag across lines",
       subject + kMixed + "\n--b\nContent-Type: text/html\n\n<html>\n" + WordText(4085) +
           "abcdef<a\nhref=\"x\">ghijkl more words\n" + tail + "--b--\n", 1, true, 4114},
      {"a word split at the limit by base64 lines",
       subject + "Content-Transfer-Encoding: base64\n\n" +
           Base64Lines(WordText(4086) + "abcdef") + Base64Lines("ghijkl more\n" + tail), 1, true,
       4153},
      {"single-part base64 across the limit",
       subject + "Content-Transfer-Encoding: base64\n\n" + Base64Lines(WordText(9000)), 1, true, -1},
      {"single-part quoted-printable across the limit",
       subject + "Content-Transfer-Encoding: quoted-printable\n\n" + QuotedPrintableText(9000), 1,
       true, -1},
      {"a long header block, then a long body",
       HeaderLines(20000) + subject + kMixed + "\n--b\nContent-Type: text/plain\n\n" +
           WordText(4000) + tail + "--b--\n", 1, true, -1},
      {"a long header block, then a short body",
       subject + HeaderLines(20000) + "Subject: Later\n\nShort body\n", 1, false, -1},
      {"no blank line", subject + HeaderLines(20000), 1, false, 4},
      {"no blank line, a Subject last without a line end",
       HeaderLines(20000) + "Subject: Unseen", 1, false, 0},
      {"base64 part across the limit, then an HTML part",
       subject + kMixed + "\n--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
           Base64Lines(WordText(6000)) + "--b\nContent-Type: text/html\n\n" + HtmlText(3000) +
           "--b--\n", 1, true, -1},
      {"quoted-printable part across the limit, then a plain part",
       subject + kMixed +
           "\n--b\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n" +
           QuotedPrintableText(6000) + "--b\nContent-Type: text/plain\n\n" + tail + "--b--\n", 1,
       true, -1},
      {"HTML part across the limit, stripped",
       subject + kMixed + "\n--b\nContent-Type: text/html\n\n" + HtmlText(12000) +
           "--b\nContent-Type: text/html\n\n" + HtmlText(3000) + "--b--\n", 1, true, -1},
      {"HTML part across the limit, kept",
       subject + kMixed + "\n--b\nContent-Type: text/html\n\n" + HtmlText(12000) + "--b--\n", 0,
       true, -1},
      {"nested alternative across the limit, then a part of the outer level",
       subject + kMixed + "\n--b\nContent-Type: multipart/alternative; boundary=\"in\"\n\n"
           "--in\nContent-Type: text/plain\n\n" + WordText(3000) +
           "--in\nContent-Type: text/html\n\n" + HtmlText(3000) + "--in--\n\n"
           "--b\nContent-Type: text/plain\n\n" + tail + "--b--\n", 1, true, -1},
      {"a delimiter right after the line that reaches the limit",
       subject + kMixed + "\n--b\nContent-Type: text/plain\n\n" + WordText(4093) +
           "--b\nContent-Type: text/plain\n\n" + tail + "--b--\nepilogue\n", 1, true, 4097},
      {"an attachment before the text",
       subject + kMixed + "\n--b\nContent-Type: application/zip\nContent-Transfer-Encoding: base64\n\n" +
           Base64Lines(std::string(200000, '\x7f')) + "--b\nContent-Type: text/plain\n\n" +
           WordText(6000) + "--b--\n", 1, true, -1},
  };
}

TEST_F(ReaderTest, StoppingAtTheTokenizedTextGivesWhatTheWholeFileGives) {
  for (const CutCase& c : CutCases()) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (crlf ? " (CR LF)" : ""));
      gSettings.processHtml = c.processHtml;
      std::string path = folder_ + "/cut.eml";
      WriteBytes(path, crlf ? WithCrLf(c.bytes) : c.bytes);
      auto cut = NewTokenList(path);
      auto whole = NewTokenList(path);
      ASSERT_EQ(ReadMessage(cut.get()), 1);
      ASSERT_EQ(ReadWholeMessage(whole.get()), 1);
      std::string cutText(cut->text, strlen(cut->text));
      std::string wholeText(whole->text, strlen(whole->text));
      EXPECT_EQ((size_t)cut->textLength, cutText.size());
      EXPECT_EQ(cutText.substr(0, QX_TOKENIZED_TEXT_LENGTH),
                wholeText.substr(0, QX_TOKENIZED_TEXT_LENGTH));
      if (c.cut) {
        // Stopped right after the line that took the text there.
        EXPECT_GE(cutText.size(), (size_t)QX_TOKENIZED_TEXT_LENGTH);
        EXPECT_LT(cutText.size(), (size_t)QX_TOKENIZED_TEXT_LENGTH + 2047);
        EXPECT_LT(cutText.size(), wholeText.size());
      } else {
        EXPECT_EQ(cutText, wholeText);
      }
      if (c.cutLength >= 0) {
        EXPECT_EQ(cut->textLength, c.cutLength);
      }
      ExpectSameDigest(TokenDigest(cut.get()), TokenDigest(whole.get()));
    }
  }
}

}  // namespace
