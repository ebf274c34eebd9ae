// tests/platform/platform_readline_test.cpp: QxReadLine against a byte-by-byte model.
// The reader hands out whole runs of its buffer; the model reads one byte at
// a time as fgets would (dropping, in text mode, a carriage return directly
// before a line feed). Files larger than the 64 KB read buffer, thick with
// carriage returns, line feeds and zero bytes, are read with every small
// line size, so runs that end at a carriage return, at the buffer's end or
// at the size limit are all met.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace {

// One line as the byte loop reads it from text at *pos.
std::string ModelLine(const std::string& text, size_t* pos, size_t size, bool textMode) {
  std::string line;
  while (line.size() + 1 < size && *pos < text.size()) {
    char c = text[(*pos)++];
    if (c == '\r' && textMode && *pos < text.size() && text[*pos] == '\n') continue;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::string Scrambled(size_t length, uint32_t seed) {
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\r', '\r', '\n'};
  std::string text;
  uint32_t state = seed;
  for (size_t i = 0; i < length; i++) {
    state = state * 1664525u + 1013904223u;
    text.push_back(alphabet[(state >> 24) % sizeof alphabet]);
  }
  return text;
}

TEST(ReadLine, RunsGiveWhatTheByteLoopGivesInBothModes) {
  char path[] = "/tmp/qxreadline.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A carriage return as the last byte of the first buffer, a line feed as
  // the first of the second.
  std::string text = Scrambled(200000, 7);
  text[65535] = '\r';
  text[65536] = '\n';
  text += "\r";  // and a carriage return at the very end
  FILE* out = fdopen(fd, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), out), text.size());
  ASSERT_EQ(fclose(out), 0);

  for (QxReadMode mode : {QX_READ_TEXT, QX_READ_BINARY}) {
    for (size_t size : {1, 2, 3, 4, 5, 7, 16, 2048}) {
      QxInput input = QxOpenInput(path, mode);
      ASSERT_NE(input, nullptr);
      size_t pos = 0;
      std::vector<char> buffer(size + 8, 'X');
      size_t lines = 0;
      for (;;) {
        std::string expected = ModelLine(text, &pos, size, mode == QX_READ_TEXT);
        size_t got = QxReadLine(input, buffer.data(), size);
        ASSERT_EQ(got, expected.size()) << "mode " << mode << " size " << size << " line " << lines;
        ASSERT_EQ(std::string(buffer.data(), got), expected) << "size " << size << " line " << lines;
        ASSERT_EQ(buffer[got], '\0');
        ASSERT_EQ(buffer[size], 'X');  // nothing written past the buffer
        if (got == 0) break;
        lines++;
        if (size == 1) break;  // room for the terminator only: nothing is ever read
      }
      EXPECT_TRUE(size == 1 || QxInputAtEnd(input));
      QxCloseInput(input);
    }
  }

  // The same lines handed out in place, with plain reads between them (which
  // must find the byte under an in-place terminator put back), through both
  // openers.
  for (bool toSize : {false, true}) {
    for (QxReadMode mode : {QX_READ_TEXT, QX_READ_BINARY}) {
      for (size_t size : {1, 2, 3, 5, 16, 2048}) {
        QxInput input = toSize ? QxOpenInputToSize(path, mode) : QxOpenInput(path, mode);
        ASSERT_NE(input, nullptr);
        size_t pos = 0;
        std::vector<char> buffer(size + 8, 'X');
        for (size_t lines = 0;; lines++) {
          std::string expected = ModelLine(text, &pos, size, mode == QX_READ_TEXT);
          const char* line = nullptr;
          size_t got = lines % 3 == 2 ? QxReadLine(input, buffer.data(), size)
                                      : QxReadLineInPlace(input, buffer.data(), size, &line);
          if (line == nullptr) line = buffer.data();
          ASSERT_EQ(got, expected.size()) << "size " << size << " line " << lines;
          ASSERT_EQ(std::string(line, got), expected) << "size " << size << " line " << lines;
          ASSERT_EQ(line[got], '\0');
          ASSERT_EQ(buffer[size], 'X');
          if (got == 0 || size == 1) break;
        }
        QxCloseInput(input);
      }
    }
  }

  // Lines passed over up to one that begins with a prefix, letter case
  // ignored: as the loop over QxReadLine finds it, with plain reads between.
  for (bool toSize : {false, true}) {
    for (QxReadMode mode : {QX_READ_TEXT, QX_READ_BINARY}) {
      for (size_t size : {1, 2, 3, 16, 2048}) {
        for (const char* prefix : {"", "b", "aB", "bba", "aaaaaa"}) {
          SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size) +
                       " prefix " + prefix + (toSize ? " to size" : ""));
          const size_t prefixLength = strlen(prefix);
          QxInput model = QxOpenInput(path, mode);
          QxInput input = toSize ? QxOpenInputToSize(path, mode) : QxOpenInput(path, mode);
          ASSERT_NE(model, nullptr);
          ASSERT_NE(input, nullptr);
          std::vector<char> expected(size + 1), buffer(size + 8, 'X');
          for (size_t round = 0;; round++) {
            size_t want;
            for (;;) {
              want = QxReadLine(model, expected.data(), size);
              if (want == 0) break;
              size_t i = 0;
              while (i < prefixLength && i < want &&
                     tolower((unsigned char)expected[i]) == tolower((unsigned char)prefix[i]))
                i++;
              if (i == prefixLength) break;
            }
            const char* line = nullptr;
            size_t got = QxReadLineBeginning(input, buffer.data(), size, prefix, prefixLength, &line);
            ASSERT_EQ(got, want) << "round " << round;
            ASSERT_EQ(std::string(line, got), std::string(expected.data(), want)) << round;
            ASSERT_EQ(line[got], '\0');
            ASSERT_EQ(buffer[size], 'X');
            if (got == 0) break;
            // A plain read after every other match.
            if (round % 2 == 1) {
              size_t a = QxReadLine(model, expected.data(), size);
              size_t b = QxReadLine(input, buffer.data(), size);
              ASSERT_EQ(std::string(buffer.data(), b), std::string(expected.data(), a));
            }
          }
          QxCloseInput(model);
          QxCloseInput(input);
        }
      }
    }
  }

  // Lines appended to a text, each up to its first zero byte, until the
  // text reaches a length: as the loop over QxReadLine appends them, from a
  // few lines into the file on.
  for (bool toSize : {false, true}) {
    for (QxReadMode mode : {QX_READ_TEXT, QX_READ_BINARY}) {
      for (size_t size : {1, 2, 3, 16, 2048}) {
        for (size_t stop : {0, 1, 100, 4097, 300000}) {
          SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size) +
                       " stop " + std::to_string(stop) + (toSize ? " to size" : ""));
          QxInput model = QxOpenInput(path, mode);
          QxInput input = toSize ? QxOpenInputToSize(path, mode) : QxOpenInput(path, mode);
          ASSERT_NE(model, nullptr);
          ASSERT_NE(input, nullptr);
          std::vector<char> line(size + 1);
          const char* inPlace = nullptr;
          for (int skip = 0; skip < 3; skip++) {
            QxReadLine(model, line.data(), size);
            QxReadLineInPlace(input, line.data(), size, &inPlace);
          }
          std::string expected = "pre";
          while (expected.size() < stop) {
            size_t got = QxReadLine(model, line.data(), size);
            if (got == 0) break;
            expected += std::string(line.data(), strnlen(line.data(), got));
          }
          const size_t room = std::max(stop, (size_t)3) + size;
          std::vector<char> text(room + 8, 'X');
          memcpy(text.data(), "pre", 4);
          size_t length = 3;
          QxAppendLines(input, size, text.data(), &length, stop);
          ASSERT_EQ(length, expected.size());
          ASSERT_EQ(std::string(text.data(), length), expected);
          ASSERT_EQ(text[length], '\0');
          ASSERT_EQ(text[room], 'X');   // nothing written past the room
          // Both stand at the same place afterwards.
          size_t a = QxReadLine(model, line.data(), size);
          std::string next(line.data(), a);
          size_t b = QxReadLine(input, line.data(), size);
          ASSERT_EQ(std::string(line.data(), b), next);
          QxCloseInput(model);
          QxCloseInput(input);
        }
      }
    }
  }
  remove(path);
}

#if !defined(_WIN32)
// Read to its size, a file is read as it was at the open; a file whose size
// says nothing is read to its end. (Windows reads every file to its end.)
TEST(ReadLine, ToSizeReadsTheFileAsOpenedAndASizelessOneWhole) {
  char path[] = "/tmp/qxreadsize.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* out = fdopen(fd, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_GE(fputs("one\ntwo", out), 0);
  ASSERT_EQ(fflush(out), 0);
  QxInput input = QxOpenInputToSize(path, QX_READ_TEXT);
  ASSERT_NE(input, nullptr);
  ASSERT_GE(fputs(" more\n", out), 0);
  ASSERT_EQ(fclose(out), 0);
  char buffer[64];
  const char* line = nullptr;
  ASSERT_EQ(QxReadLineInPlace(input, buffer, sizeof buffer, &line), 4u);
  EXPECT_STREQ(line, "one\n");
  ASSERT_EQ(QxReadLineInPlace(input, buffer, sizeof buffer, &line), 3u);
  EXPECT_STREQ(line, "two");
  EXPECT_EQ(QxReadLineInPlace(input, buffer, sizeof buffer, &line), 0u);
  EXPECT_TRUE(QxInputAtEnd(input));
  QxCloseInput(input);
  remove(path);

  // /proc files give the size 0 and yet hold lines.
  input = QxOpenInputToSize("/proc/self/status", QX_READ_TEXT);
  ASSERT_NE(input, nullptr);
  size_t lines = 0;
  while (QxReadLineInPlace(input, buffer, sizeof buffer, &line) != 0) lines++;
  EXPECT_GT(lines, 5u);
  QxCloseInput(input);
}
#endif

}  // namespace
