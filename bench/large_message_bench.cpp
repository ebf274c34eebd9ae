// bench/large_message_bench.cpp: what a classification's reading costs as a
// message grows. For a few shapes of message, each written at 4 KB, 16 KB,
// 64 KB, 256 KB, 1 MB and 10 MB, times ReadMessage and TokenizeForScoring
// together (the part of a request that depends on the file's size) and
// prints the microseconds per message, the median of five batches, with the
// ratio of the 10 MB message to the 16 KB one. The last shape puts a large
// attachment before the only text part: every line of it has to be read, so
// its cost grows with the file by nature and is shown for contrast (so does
// that of any message whose text stays short of what the tokenizers walk).
// Prints the load average before and after, since the figures mean little on
// a busy machine. With --corpus it writes the same shapes as a corpus for
// bench/outputs instead.
// Usage: large_message_bench [milliseconds per batch, default 40]
//        large_message_bench --corpus DIR

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "host/settings.h"
#include "scoring/score.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kSizes[] = {4096, 16384, 65536, 262144, 1048576, 10485760};

const char* WordAt(size_t i);

std::string Header(const char* contentType) {
  return std::string("From: Sender <s@example.com>\nTo: r@example.com\nSubject: ") + WordAt(7) +
         " " + WordAt(8) + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n" +
         contentType + "\n";
}

// The words of the generated texts: the timing run uses the first list;
// the corpus draws from one list for ham and another for spam, rotated by
// the message's number so that no two messages are alike.
const char* const kHamWords[] = {"meeting", "tomorrow", "invoice",   "attached", "please",
                                 "review",  "the",      "quarterly", "numbers",  "before",
                                 "Friday",  "thanks",   "regards",   "project",  "schedule",
                                 "minutes", "agenda",   "budget",    "draft",    "report"};
const char* const kSpamWords[] = {"free",    "offer",   "limited", "winner",  "casino",
                                  "viagra",  "credit",  "urgent",  "click",   "unsubscribe",
                                  "money",   "bonus",   "prize",   "cheap",   "discount",
                                  "invoice", "attached", "please", "review",  "numbers"};
bool gSpamWords = false;
uint32_t gRotation = 0;

const char* WordAt(size_t i) {
  const char* const* words = gSpamWords ? kSpamWords : kHamWords;
  return words[(i + gRotation) % 20];
}

// Lines of ten words until the text holds at least bytes characters.
std::string Prose(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; i++) {
    for (int w = 0; w < 10; w++) s += std::string(WordAt(i * 7 + w * 3)) + " ";
    s += "\n";
  }
  return s;
}

std::string Html(size_t bytes) {
  std::string s = "<html><body>\n";
  for (size_t i = 0; s.size() < bytes; i++)
    s += std::string("<p style=\"x\">") + WordAt(i) + " <b>" + WordAt(i + 3) +
         "</b> for <a href=\"http://example.com/\">" + WordAt(i + 5) + "</a></p>\n";
  return s + "</body></html>\n";
}

std::string QuotedPrintable(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; i++)
    s += std::string("Caf=C3=A9 ") + WordAt(i) + " for the " + WordAt(i + 1) + ", soft=\nbroken " +
         WordAt(i + 2) + " =3D more\n";
  return s;
}

// Base64 lines of 76 characters for about bytes characters of output.
std::string Base64(size_t bytes, const std::string& source = "") {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t state = 12345;
  size_t at = 0;
  while (out.size() < bytes) {
    for (int group = 0; group < 19; group++) {
      uint32_t v = 0;
      for (int k = 0; k < 3; k++) {
        unsigned char c;
        if (!source.empty()) {
          c = (unsigned char)source[at++ % source.size()];
        } else {
          state = state * 1103515245u + 12345u;
          c = (unsigned char)(state >> 16);
        }
        v = (v << 8) | c;
      }
      for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    out += "\n";
  }
  return out;
}

struct Shape {
  const char* name;
  int processHtml;
  std::string (*make)(size_t size);
};

std::string SinglePlain(size_t size) {
  std::string head = Header("Content-Type: text/plain");
  return head + "\n" + Prose(size - head.size());
}

std::string SingleQuotedPrintable(size_t size) {
  std::string head =
      Header("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable");
  return head + "\n" + QuotedPrintable(size - head.size());
}

std::string Alternative(size_t size) {
  std::string head = Header("Content-Type: multipart/alternative; boundary=\"alt\"");
  size_t half = (size - head.size()) / 2;
  return head + "\n--alt\nContent-Type: text/plain\n\n" + Prose(half) +
         "--alt\nContent-Type: text/html\n\n" + Html(half) + "--alt--\n";
}

// A base64 text part of 6 KB, then a base64 attachment to the size.
std::string TextThenAttachment(size_t size) {
  std::string head = Header("Content-Type: multipart/mixed; boundary=\"mix\"");
  std::string text = "--mix\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                     Base64(8192, Prose(6144)) +
                     "--mix\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n";
  size_t used = head.size() + 1 + text.size() + 8;
  return head + "\n" + text + Base64(size > used ? size - used : 0) + "--mix--\n";
}

// An alternative of text and HTML inside a mixed message, then an attachment
// to the size: the usual shape of a large mail, with more text than the
// tokenizers walk (with less, the rest has to be read: a text part could
// follow the attachment).
std::string AlternativeThenAttachment(size_t size) {
  std::string head = Header("Content-Type: multipart/mixed; boundary=\"mix\"");
  std::string text = "--mix\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
                     "--alt\nContent-Type: text/plain\n\n" + Prose(3000) +
                     "--alt\nContent-Type: text/html\n\n" + Html(12000) + "--alt--\n\n"
                     "--mix\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n";
  size_t used = head.size() + 1 + text.size() + 8;
  return head + "\n" + text + Base64(size > used ? size - used : 0) + "--mix--\n";
}

std::string AttachmentThenText(size_t size) {
  std::string head = Header("Content-Type: multipart/mixed; boundary=\"mix\"");
  std::string text = "--mix\nContent-Type: text/plain\n\n" + Prose(2048) + "--mix--\n";
  std::string attachment = "--mix\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n";
  size_t used = head.size() + 1 + attachment.size() + text.size();
  return head + "\n" + attachment + Base64(size > used ? size - used : 0) + text;
}

// A text part of 3,000 to 6,000 characters, then an attachment: some of
// these end short of what the tokenizers walk, some go past it.
std::string TextNearTheLimitThenAttachment(size_t size) {
  std::string head = Header("Content-Type: multipart/mixed; boundary=\"mix\"");
  std::string text = "--mix\nContent-Type: text/plain\n\n" + Prose(3000 + gRotation * 397 % 3000) +
                     "--mix\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n";
  size_t used = head.size() + 1 + text.size() + 8;
  return head + "\n" + text + Base64(size > used ? size - used : 0) + "--mix--\n";
}

const Shape kShapes[] = {
    {"single-part text", 1, SinglePlain},
    {"single-part quoted-printable", 1, SingleQuotedPrintable},
    {"alternative text + HTML", 1, Alternative},
    {"base64 text, then attachment", 1, TextThenAttachment},
    {"alternative, then attachment", 1, AlternativeThenAttachment},
    {"attachment, then text", 1, AttachmentThenText},
};

const Shape kNearTheLimit = {"text near the limit, then attachment", 1,
                             TextNearTheLimitThenAttachment};

MessageTokenList gList;

// One classification's reading of the file.
void ReadOnce(const std::string& path) {
  MessageTokenList* list = &gList;
  list->text[0] = '\0';
  list->textLength = 0;
  list->distinctCount = 0;
  list->entriesUsed = 0;
  list->trainingClass = QX_CLASS_HAM;
  snprintf(list->path, sizeof list->path, "%s", path.c_str());
  ScoreResult score;
  memset(&score, 0, sizeof score);
  ReadMessage(list);
  TokenizeForScoring(list, &gTokenizerState, &score);
  FreeMessageTokens(list);
}

// Median over five batches of at least milliseconds each, in microseconds
// per message.
double MicrosecondsPerMessage(const std::string& path, int milliseconds) {
  for (int i = 0; i < 3; i++) ReadOnce(path);
  std::vector<double> batches;
  for (int batch = 0; batch < 5; batch++) {
    Clock::time_point start = Clock::now();
    long count = 0;
    double elapsed = 0;
    do {
      ReadOnce(path);
      count++;
      elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    } while (elapsed < milliseconds * 1000.0 || count < 3);
    batches.push_back(elapsed / (double)count);
  }
  std::sort(batches.begin(), batches.end());
  return batches[2];
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && written;
}

// Every shape at 4 KB to 1 MB (and the single-part text at 10 MB) into each
// of DIR/{train,test}/{spam,ham}, every other one with CR LF line ends: a
// corpus for bench/outputs, so that two builds can be compared over large
// messages as over the SpamAssassin halves.
int WriteCorpus(const std::filesystem::path& root) {
  std::vector<const Shape*> shapes;
  for (const Shape& shape : kShapes) shapes.push_back(&shape);
  shapes.push_back(&kNearTheLimit);
  int written = 0;
  for (const char* half : {"train", "test"}) {
    for (bool spam : {true, false}) {
      std::filesystem::path folder = root / half / (spam ? "spam" : "ham");
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      gSpamWords = spam;
      for (const Shape* shape : shapes) {
        for (size_t size : kSizes) {
          if (size > 1048576 && shape != &kShapes[0]) continue;
          gRotation++;
          std::string bytes = shape->make(size);
          if (gRotation % 2 == 1) {
            std::string crlf;
            crlf.reserve(bytes.size() + bytes.size() / 16);
            for (char c : bytes) {
              if (c == '\n') crlf += '\r';
              crlf += c;
            }
            bytes.swap(crlf);
          }
          char name[32];
          snprintf(name, sizeof name, "%04u.eml", gRotation);
          if (!WriteFile(folder / name, bytes)) {
            printf("Cannot write %s\n", (folder / name).c_str());
            return 1;
          }
          written++;
        }
      }
    }
  }
  printf("large_message_bench: %d messages in %s\n", written, root.c_str());
  return 0;
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "--corpus") == 0) return WriteCorpus(argv[2]);
  int milliseconds = argc > 1 ? atoi(argv[1]) : 40;
  if (milliseconds < 1) milliseconds = 1;
  ResetFilterSettings();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qx_large_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    printf("Cannot create a temporary folder\n");
    return 1;
  }
  std::filesystem::path folder(pattern);

  PrintLoad("before");
  printf("%-30s", "us per message (read + tokenize)");
  for (size_t size : kSizes) printf(" %8zuK", size / 1024);
  printf("   10M/16K\n");
  for (const Shape& shape : kShapes) {
    gSettings.processHtml = shape.processHtml;
    printf("%-30s", shape.name);
    double small = 0, large = 0;
    for (size_t size : kSizes) {
      std::string bytes = shape.make(size);
      std::filesystem::path path = folder / "message.eml";
      if (!WriteFile(path, bytes)) return 1;
      double us = MicrosecondsPerMessage(path.string(), milliseconds);
      if (size == 16384) small = us;
      if (size == 10485760) large = us;
      printf(" %9.1f", us);
      fflush(stdout);
    }
    printf("   %7.2f\n", small > 0 ? large / small : 0.0);
  }
  PrintLoad("after");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
