// tests/analysis/analysis_robustness_test.cpp: the reader and both tokenizers over a
// few hundred generated messages of real-world shape and worse: nested
// multiparts, attachments, base64 and quoted-printable text, CR LF files,
// truncated files, binary garbage, a 10 MB attachment, 100,000-character
// lines. Whatever the file, the text stays below 16,000 characters, the list
// holds at most 400 distinct tokens of 3 to 30 characters, ReadMessage gives
// the same tokens as a read of the whole file, and (under the sanitizers)
// nothing is touched outside a buffer.

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "host/settings.h"
#include "scoring/score.h"
#include "tests/analysis/analysis_helpers.h"
#include "tests/support/mime_text.h"

namespace {

// Reads in which ReadMessage stopped before the whole file's text ended.
int gCutReads = 0;

// All choices are drawn from one seeded generator, so a run can be repeated with the same seed.
// Adding, removing or reordering a single draw changes everything made after it, in this message
// and in the later ones.
class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : random_(seed) {}

  // Gives 0 to n - 1. n must be above zero, as the remainder by zero is undefined; callers that
  // pass a length therefore add 1, which also makes the full length a possible result.
  int Below(int n) { return (int)(random_() % (uint32_t)n); }

  std::string Word() {
    // The count of entries must stay equal to the 15 drawn below. "a" and "of" lie under the
    // three-character minimum for tokens, and the last two entries put markup into plain text as
    // well.
    static const char* const words[] = {"free",   "money",  "meeting", "invoice", "Viagra",
                                        "urgent", "report", "café",    "CLICK",   "unsubscribe",
                                        "a",      "of",     "the",     "<b>",     "&nbsp;"};
    std::string w = words[Below(15)];
    // One word in twenty becomes a run of 25 to 44 letters, which falls on both sides of the
    // 30-character maximum that CheckTokens holds tokens to.
    if (Below(20) == 0) w = std::string(25 + Below(20), 'x');
    return w;
  }

  // The line brings its own line feed, so callers put it straight after a header name or into a
  // body without adding one.
  std::string TextLine() {
    std::string line;
    int n = 1 + Below(14);
    for (int i = 0; i < n; i++) line += Word() + (Below(8) == 0 ? "\t" : " ");
    return line + "\n";
  }

  std::string Base64(const std::string& bytes) { return qxtest::Base64Lines(bytes); }

  std::string QuotedPrintable(const std::string& text) {
    std::string out;
    int column = 0;
    // The bytes are taken as unsigned so that those from 0x80 up pass the test for above 126 and
    // print as two digits. As a negative char, 0xC3 would widen to FFFFFFC3 and no longer fit the
    // buffer, which has room for "=C3" and its end.
    for (unsigned char c : text) {
      char buffer[4];
      if (c == '\n') {
        out += "\n";
        column = 0;
        continue;
      }
      if (c < 32 || c > 126 || c == '=') {
        snprintf(buffer, sizeof(buffer), "=%02X", c);
        out += buffer;
        column += 3;
      } else {
        out += (char)c;
        column++;
      }
      // The column counts encoded characters. It is at most 70 before a byte and an escape adds
      // three, so a line reaches 73 and, with the soft break's "=", 74 characters, within the 76
      // that quoted-printable allows.
      if (column > 70) {
        out += "=\n";
        column = 0;
      }
    }
    return out;
  }

  std::string Garbage(size_t n) {
    // These are the characters that line, header, tag and delimiter parsing turn on. A third of
    // the garbage comes from here, since evenly spread bytes would seldom hit them. The array
    // includes a zero byte, so the result must be handled by its size and not as a C string.
    static const char specials[] = {'\n', '\r', '-', '<', '>', '=', '"', ';', ' ', '\0'};
    std::string out(n, ' ');
    for (size_t i = 0; i < n; i++)
      out[i] = Below(3) == 0 ? specials[Below(10)] : (char)Below(256);
    return out;
  }

  std::string Boundary() {
    switch (Below(6)) {
      case 0: return "----=_Part_" + std::to_string(random_());
      case 1: return std::string(240 + Below(30), 'B');   // around the 251 bound
      // A nested multipart can draw this boundary while its parent has it too, so that inner and
      // outer delimiters cannot be told apart.
      case 2: return "b";
      default: return "=_" + std::to_string(random_()) + "_";
    }
  }

  // The result starts with the semicolon and has no line end, as the caller completes the header
  // line. The forms cover an unquoted value, a folded line with another parameter first, an
  // upper-case name with a parameter after it, and the plain quoted form.
  std::string BoundaryParameter(const std::string& boundary) {
    switch (Below(4)) {
      case 0: return "; boundary=" + boundary;
      case 1: return ";\n\tcharset=\"x\"; boundary=\"" + boundary + "\"";
      case 2: return "; BOUNDARY=\"" + boundary + "\"; type=text/plain";
      default: return "; boundary=\"" + boundary + "\"";
    }
  }

  // One MIME entity: its header lines (without the blank line) and body.
  std::string Entity(int depth, std::string* headers) {
    // Kinds 4 to 6 all lead to the multipart case, and past depth 6 only kinds 0 to 3 can be
    // drawn, which ends the recursion. The limit is needed: a multipart has 2.5 parts on average,
    // of which 3 in 7 are multiparts again, about 1.07 each, so the tree could otherwise keep
    // growing.
    int kind = depth > 6 ? Below(4) : Below(7);
    std::string body;
    switch (kind) {
      case 0: {  // plain text, any encoding
        std::string text;
        // The loop runs down to and including zero, so there are 1 to 30 lines and the text is
        // never empty.
        for (int i = Below(30); i >= 0; i--) text += TextLine();
        int enc = Below(3);
        *headers = "Content-Type: text/plain; charset=utf-8\n";
        if (enc == 1) {
          *headers += "Content-Transfer-Encoding: quoted-printable\n";
          body = QuotedPrintable(text);
        } else if (enc == 2) {
          *headers += "Content-Transfer-Encoding: base64\n";
          body = Base64(text);
        } else {
          body = text;
        }
        break;
      }
      case 1: {  // HTML with tags across lines
        *headers = "Content-Type: text/html; charset=\"iso-8859-1\"\n";
        // Only the label varies: the body is written unencoded either way, so under this label the
        // decoder meets equals signs, as in "class=x", that begin no valid escape.
        if (Below(2)) *headers += "Content-Transfer-Encoding: quoted-printable\n";
        body = "<html><head><style>p{}</style></head><body\nclass=x>";
        for (int i = Below(20); i >= 0; i--)
          body += "<p>" + TextLine() + "</p><a href=\"http://x/" + Word() + "\"\n>" + Word() + "</a>\n";
        // One body in three ends inside an open tag, which leaves the tag stripper in that state
        // when the part is over.
        body += Below(3) == 0 ? "<unclosed\n" : "</body></html>\n";
        break;
      }
      case 2: {  // attachment
        *headers = "Content-Type: application/octet-stream; name=\"f.bin\"\n"
                   "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n";
        body = Base64(Garbage(Below(3000)));
        break;
      }
      // The garbage may hold line feeds, so it can split into further header lines or end the
      // header block early.
      case 3: {  // part without Content-Type, or garbage headers
        *headers = Below(2) ? "" : "X-Junk: " + Garbage(40) + "\n";
        body = TextLine();
        break;
      }
      default: {  // multipart
        static const char* const types[] = {"mixed", "alternative", "related", "ALTERNATIVE"};
        std::string boundary = Boundary();
        *headers = std::string("Content-Type: multipart/") + types[Below(4)] +
                   BoundaryParameter(boundary) + "\n";
        body = Below(2) ? "This is a multi-part message in MIME format.\n" : "";
        for (int parts = 1 + Below(4); parts > 0; parts--) {
          std::string childHeaders;
          // This call fills childHeaders, so it has to be a statement of its own before the line
          // that joins the pieces; inside that expression the headers could be read before they
          // are written.
          std::string childBody = Entity(depth + 1, &childHeaders);
          body += "--" + boundary + "\n" + childHeaders + "\n" + childBody;
        }
        // One multipart in five is left without its closing delimiter, so an outer delimiter or
        // the end of the file has to end it.
        if (Below(5)) body += "--" + boundary + "--\n";
        if (Below(3) == 0) body += "Epilogue " + TextLine();
      }
    }
    return body;
  }

  std::string Message() {
    std::string headers;
    // The body is made first because the same call gives the headers that go above it.
    std::string body = Entity(0, &headers);
    std::string top = "From: Someone <a@example.com>\nTo: b@example.com\n";
    if (Below(5)) top += "Subject: " + TextLine();
    if (Below(3) == 0) top += "subject: again " + TextLine();
    return top + "MIME-Version: 1.0\n" + headers + "\n" + body;
  }

 private:
  std::mt19937 random_;
};

// Must run before FreeMessageTokens, as it reads the entries' text. A null text ends only this
// function, ahead of the strlen that needs it; the caller goes on and still frees the list.
void CheckTokens(MessageTokenList* list) {
  EXPECT_LE(list->entriesUsed, 400);
  EXPECT_EQ(list->entriesUsed, list->distinctCount);
  std::set<std::string> seen;
  for (int i = 0; i < list->entriesUsed; i++) {
    const char* text = list->entries[i].text;
    ASSERT_NE(text, nullptr);
    size_t n = strlen(text);
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 30u);
    EXPECT_TRUE(seen.insert(text).second) << "duplicate token " << text;
  }
}

// Reads the file and runs both tokenizers over it, in both phrase settings;
// the read that stops early and the read of the whole file must give the
// same tokens.
void ReadAndTokenize(const std::string& path) {
  SCOPED_TRACE(path);
  auto list = NewTokenList(path);
  ASSERT_EQ(ReadMessage(list.get()), 1);
  // Checked before the strlen below, and fatal, so that a list with a bad length is not tokenized.
  ASSERT_LT(list->textLength, 16000);
  ASSERT_EQ((size_t)list->textLength, strlen(list->text));
  auto whole = NewTokenList(path);
  ASSERT_EQ(ReadWholeMessage(whole.get()), 1);
  ASSERT_EQ((size_t)whole->textLength, strlen(whole->text));
  // Only the stretch that the tokenizers walk has to agree, since the early read may lack
  // everything after it.
  EXPECT_EQ(std::string(list->text).substr(0, QX_TOKENIZED_TEXT_LENGTH),
            std::string(whole->text).substr(0, QX_TOKENIZED_TEXT_LENGTH));
  // TokenDigest leaves the text unchanged and frees the tokens it made, so the same list can be
  // tokenized again below.
  ExpectSameDigest(TokenDigest(list.get()), TokenDigest(whole.get()));
  gCutReads += list->textLength < whole->textLength;
  for (int32_t wordsPerToken : {0, 1}) {
    gTokenizerState.wordsPerToken = wordsPerToken;
    // Reset once for each setting, so training goes on from the phrase counter that scoring left.
    // TokenDigest resets it before both, so this loop covers a different starting state.
    gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
    ScoreResult result;
    memset(&result, 0, sizeof(result));
    TokenizeForScoring(list.get(), &gTokenizerState, &result);
    CheckTokens(list.get());
    EXPECT_GE(result.wordCount, list->entriesUsed);
    FreeMessageTokens(list.get());

    list->entriesUsed = 0;
    list->distinctCount = 0;
    list->trainingClass = QX_CLASS_SPAM;
    EXPECT_EQ(TokenizeForTraining(list.get(), &gTokenizerState), 1);
    CheckTokens(list.get());
    FreeMessageTokens(list.get());
  }
  // The tokenizer state is global, so the settings are put back for whatever test runs next.
  gTokenizerState.wordsPerToken = 0;
  gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
}

// The tests change the global processHtml, hence the settings are reset on both sides of each one.
class RobustnessTest : public ::testing::Test {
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
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  qxtest::TempFolder temp_{"qx_analysis"};
  std::string folder_;
};

TEST_F(RobustnessTest, GeneratedMessagesStayWithinBounds) {
  MessageMaker maker(20240611);
  // The counter outlives a test, so it is cleared here for the final check to speak of this loop's
  // reads alone.
  gCutReads = 0;
  for (int i = 0; i < 300; i++) {
    std::string message = maker.Message();
    std::string name = "m" + std::to_string(i);
    switch (i % 5) {
      case 1: message = WithCrLf(message); break;
      case 2: message.resize(maker.Below((int)message.size() + 1)); break;   // truncated
      case 3: {  // garbage spliced in
        size_t at = maker.Below((int)message.size() + 1);
        message.insert(at, maker.Garbage(1 + maker.Below(5000)));
        break;
      }
      default: break;
    }
    // Five and seven share no factor, so every kind of alteration meets both settings: of the
    // messages that keep their HTML, 0 is unaltered, 7 truncated, 21 has CR LF and 28 has garbage.
    gSettings.processHtml = i % 7 == 0 ? 0 : 1;
    ReadAndTokenize(Write(name, message));
    // A fatal failure in a helper leaves only that helper, so the loop has to be stopped here.
    if (HasFatalFailure()) return;
  }
  // Some of them ran past what the tokenizers walk, so the comparison of the
  // two reads met a cut.
  EXPECT_GT(gCutReads, 0);
}

TEST_F(RobustnessTest, HostileShapes) {
  MessageMaker maker(7);
  std::string longLine(100000, 'L');
  std::string tagLine;
  while (tagLine.size() < 100000) tagLine += "<b>word</b>";
  std::string wordLine;
  while (wordLine.size() < 100000) wordLine += "longword ";
  std::string deep = "Subject: Deep\nContent-Type: multipart/alternative; boundary=d0\n\n";
  // No level is ever closed, and 200 levels go far past the depth of 32 to which alternatives are
  // entered. Some delimiters also begin others, as "--d1" does "--d10".
  for (int k = 0; k < 200; k++)
    deep += "--d" + std::to_string(k) + "\nContent-Type: multipart/alternative; boundary=d" +
            std::to_string(k + 1) + "\n\n";
  deep += "--d200\nContent-Type: text/html\n\n<p>inner</p>\n";

  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"empty", ""},
      {"blank", "\n"},
      {"carriage_returns", std::string(5000, '\r')},
      {"headers_only", "Subject: Only headers\nFrom: x\n"},
      {"zero_bytes", std::string("Subject: a\0b\n\n\0\0body\n", 20)},
      {"garbage", maker.Garbage(200000)},
      {"long_subject", "Subject: " + longLine + "\n\n" + wordLine + "\n"},
      {"long_header_type", "Content-Type: multipart/mixed; boundary=\"" + longLine + "\"\n\n" +
                               wordLine + "\n"},
      {"long_part_header", "Content-Type: multipart/mixed; boundary=p\n\n--p\nContent-Type: text/" +
                               longLine + "\n\nx\n--p\nContent-Type: text/plain; boundary=" +
                               longLine + "\n\n" + wordLine + "\n--p--\n"},
      {"long_html", "Content-Type: multipart/alternative; boundary=h\n\n--h\n"
                    "Content-Type: text/html\n\n" + tagLine + "\n<a " + longLine + "\n" + tagLine +
                    "\n--h--\n"},
      {"long_qp", "Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: text/plain\n"
                  "Content-Transfer-Encoding: quoted-printable\n\n" +
                  std::string(100000, '=') + "\n" + wordLine + "=\n--q--\n"},
      {"long_base64", "Content-Transfer-Encoding: base64\n\n" +
                          maker.Base64(std::string(75000, 'w')).substr(0, 100000) + "\n"},
      {"long_delimiter_lines", "Content-Type: multipart/mixed; boundary=z\n\n--z" + longLine +
                                   "\nContent-Type: text/plain\n\n--z" + longLine + "--\n"},
      {"deep", deep},
      {"full_of_lines", "Subject: lines\n\n" + [] {
         std::string s;
         // The text that the tokenizers walk, some 4,096 characters, holds about 700 of these
         // different words, so the list of 400 tokens has to fill up and turn the rest away.
         for (int i = 0; i < 20000; i++) s += "w" + std::to_string(i) + "x\n";
         return s;
       }()},
  };
  for (const auto& shape : shapes) {
    ReadAndTokenize(Write(shape.first, shape.second));
    ReadAndTokenize(Write(shape.first + "_crlf", WithCrLf(shape.second)));
    if (HasFatalFailure()) return;
  }
}

TEST_F(RobustnessTest, TenMegabyteAttachment) {
  MessageMaker maker(11);
  std::string message =
      "Subject: Big\nContent-Type: multipart/mixed; boundary=\"big\"\n\n--big\n"
      "Content-Type: application/zip\nContent-Transfer-Encoding: base64\n\n";
  // Base64 makes four characters of three bytes, so 7,500,000 bytes give 10,000,000 characters
  // before line ends, enough for the size check below.
  message += maker.Base64(maker.Garbage(7500000));
  message += "--big\nContent-Type: text/plain\n\nAfter the attachment\n--big--\n";
  ASSERT_GT(message.size(), 10000000u);
  std::string path = Write("big.eml", message);
  auto list = NewTokenList(path);
  ASSERT_EQ(ReadMessage(list.get()), 1);
  // The attachment adds nothing to the text, so the limit is not reached and the reader has to get
  // through all of it to find the last part.
  EXPECT_STREQ(list->text, "Big\nAfter the attachment\n");
  ReadAndTokenize(path);

  // The same bytes as a single-part body: read through, the text full.
  std::string single = "Subject: Big\nContent-Transfer-Encoding: base64\n\n" +
                       maker.Base64(maker.Garbage(7500000));
  ReadAndTokenize(Write("big_single.eml", single));
}

}  // namespace
