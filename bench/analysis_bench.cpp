// bench/analysis_bench.cpp: cost of the message reader and the tokenizers.
// Writes a few message shapes into a temporary folder (plain text, HTML
// alternative, a mixed message with a large attachment, the same with CR LF
// line ends), plus the reader's test fixtures, and reports the time per
// message of ReadMessage, TokenizeForScoring and TokenizeForTraining.
// Usage: analysis_bench [iterations]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "host/settings.h"
#include "scoring/score.h"

namespace {

// Builds filler in the base64 alphabet from a fixed seed, so every run measures the same bytes.
// Whole groups of four characters stand for three bytes each and a remainder is dropped, so no
// padding is needed: 3000 gives 1000 groups, or 4000 characters plus line breaks.
std::string Base64Of(size_t bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t state = 12345;
  for (size_t i = 0; i < bytes / 3; i++) {
    for (int k = 0; k < 4; k++) {
      // Unsigned arithmetic wraps at 32 bits. The character comes from the upper half of the state
      // because the low bits of such a generator repeat after short cycles.
      state = state * 1103515245u + 12345u;
      out += alphabet[(state >> 16) & 63];
    }
    // Nineteen groups of four make a line of 76 characters.
    if (i % 19 == 18) out += "\n";
  }
  // The closing newline puts the boundary that the caller appends at the start of a line.
  return out + "\n";
}

std::string Prose(int lines) {
  static const char* const words[] = {"meeting", "tomorrow", "invoice", "attached", "please",
                                      "review",  "the",      "quarterly", "numbers", "before",
                                      "Friday",  "thanks",   "regards",  "free",    "offer"};
  std::string s;
  for (int i = 0; i < lines; i++) {
    for (int w = 0; w < 10; w++) s += std::string(words[(i * 7 + w * 3) % 15]) + " ";
    s += "\n";
  }
  return s;
}

std::string Html(int lines) {
  std::string s = "<html><body>\n";
  for (int i = 0; i < lines; i++)
    s += "<p style=\"x\">Limited <b>offer</b> for <a href=\"http://example.com/\">you</a></p>\n";
  return s + "</body></html>\n";
}

struct Shape {
  std::string name;
  std::string bytes;
};

// The shared header ends without its blank line, so each shape can add its own content type first.
// The last shape adds only the blank line and so names no content type.
std::vector<Shape> Shapes() {
  std::string header = "From: Sender <s@example.com>\nTo: r@example.com\nSubject: Quarterly numbers\n"
                       "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n";
  std::vector<Shape> shapes;
  shapes.push_back({"plain 4 KB", header + "Content-Type: text/plain\n\n" + Prose(50)});
  shapes.push_back({"alternative 12 KB",
                    header + "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
                             "Content-Type: text/plain\n\n" + Prose(40) +
                        "--alt\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n" +
                        Html(100) + "--alt--\n"});
  std::string mixed = header + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n"
                               "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                      Base64Of(3000) +
                      "--mix\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n" +
                      Base64Of(300000) + "--mix--\n";
  shapes.push_back({"mixed 400 KB attachment", mixed});
  std::string crlf;
  // The same message with a CR before each LF, so its figures can be set beside those of the shape
  // before it.
  for (char c : mixed) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  shapes.push_back({"mixed 400 KB CR LF", crlf});
  shapes.push_back({"single-part 1 MB text", header + "\n" + Prose(12000)});
  return shapes;
}

// Gives the mean per round; count must not be zero.
double MicrosecondsSince(std::chrono::steady_clock::time_point start, int count) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::micro>(elapsed).count() / count;
}

// The order matters: both tokenizer loops work on the text that the last ReadMessage left in the
// list.
void Measure(const std::string& name, const std::string& path, size_t size, int iterations,
             MessageTokenList* list) {
  snprintf(list->path, sizeof(list->path), "%s", path.c_str());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; i++) ReadMessage(list);
  double read = MicrosecondsSince(start, iterations);

  ScoreResult result;
  // Cleared once, outside the timed part; all the scoring rounds share this result.
  memset(&result, 0, sizeof(result));
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; i++) {
    TokenizeForScoring(list, &gTokenizerState, &result);
    // Freed within the timed loop, so the scoring figure includes the release of the tokens.
    FreeMessageTokens(list);
  }
  double scoring = MicrosecondsSince(start, iterations);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; i++) {
    // Each round starts from an empty list, whatever the round before left in the counts.
    list->entriesUsed = 0;
    list->distinctCount = 0;
    TokenizeForTraining(list, &gTokenizerState);
    FreeMessageTokens(list);
  }
  double training = MicrosecondsSince(start, iterations);
  printf("%-28s %9zu bytes  text %5d  read %9.1f us  scoring %7.1f us  training %7.1f us\n",
         name.c_str(), size, list->textLength, read, scoring, training);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 here and is then raised to 1, which keeps the divisions by
  // the round count valid.
  int iterations = argc > 1 ? atoi(argv[1]) : 200;
  if (iterations < 1) iterations = 1;
  ResetFilterSettings();

  std::string pattern = (std::filesystem::temp_directory_path() / "qx_analysis_bench_XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so pattern holds the real folder
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    printf("Cannot create a temporary folder\n");
    return 1;
  }
  std::filesystem::path folder(pattern);

  // One zeroed list serves every measurement.
  MessageTokenList* list = (MessageTokenList*)calloc(1, sizeof(MessageTokenList));
  if (list == nullptr) return 1;
  printf("analysis_bench: %d iterations per message\n", iterations);
  int n = 0;
  for (const Shape& shape : Shapes()) {
    std::filesystem::path path = folder / ("shape" + std::to_string(n++) + ".eml");
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) continue;
    fwrite(shape.bytes.data(), 1, shape.bytes.size(), f);
    fclose(f);
    // Large messages get a tenth of the rounds, rounded up so that it is never zero: 200 becomes
    // 20, and 5 becomes 1.
    int rounds = shape.bytes.size() > 100000 ? (iterations + 9) / 10 : iterations;
    Measure(shape.name, path.string(), shape.bytes.size(), rounds, list);
  }
  std::error_code ignored;
  // With the error code, a fixture folder that cannot be opened yields an empty range instead of
  // an exception, and only the generated shapes are reported.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(QX_TEST_DATA) + "/analysis", ignored)) {
    Measure("fixture " + entry.path().filename().string(), entry.path().string(),
            (size_t)std::filesystem::file_size(entry.path(), ignored), iterations, list);
  }
  // The fixtures were read in place, so only the generated messages are removed.
  std::filesystem::remove_all(folder, ignored);
  free(list);
  return 0;
}
