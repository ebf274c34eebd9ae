// scoring/header_rewrite.cpp: the line rewriting of the header markup.
// The message is read in large runs straight from the original (a message
// that fits in one run takes one read) and written as a few parts: the bytes
// up to where the header line goes, the header line, the rest, all in one
// write where the system allows. Only the header block is looked at, line
// by line, and only the first 2,047 bytes of a line may start a header or
// end the block (a longer line is one line all the same); bytes are copied
// as stored, zero bytes included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/text_utils.h"
#include "platform/files.h"
#include "platform/system.h"
#include "scoring/header_rewrite.h"

#define QX_MARKUP_LINE_SIZE 2048
// The most read at once, and the least set aside for a message.
#define QX_MARKUP_RUN_MAX (256 * 1024)
#define QX_MARKUP_RUN_MIN 8192
#define QX_MARKUP_PARTS 64

namespace {

// The parts waiting to be written: runs of the read buffer and header lines.
struct Output {
  QxReplaceFile* file;
  const char* run;      // the read buffer: only its runs join up
  size_t runSize;
  QxBytes parts[QX_MARKUP_PARTS];
  size_t count = 0;

  bool Flush() {
    if (count == 0) return true;
    size_t n = count;
    count = 0;
    return QxReplaceWrite(file, parts, n);
  }
  bool Add(const char* bytes, size_t length) {
    if (length == 0) return true;
    QxBytes* last = count > 0 ? &parts[count - 1] : nullptr;
    uintptr_t at = (uintptr_t)bytes, start = (uintptr_t)run;
    if (last != nullptr && at >= start && at < start + runSize && last->bytes + last->length == bytes) {
      last->length += length;
      return true;
    }
    if (count == QX_MARKUP_PARTS && !Flush()) return false;
    parts[count++] = QxBytes{bytes, length};
    return true;
  }
};

// Where the reading stands in the message.
enum Place {
  LINE_START,   // a header line begins here
  COPIED_LINE,  // inside a header line that is kept
  DROPPED_LINE, // inside an old header line of the name, replaced
  BODY,         // the blank line that ends the header block, and all after it
};

}  // namespace

RewriteOutcome CopyWithHeader(QxReplaceFile* file, const char* headerName, const char* value,
                              uint32_t* error) {
  *error = 0;
  // The header prefix: the name, with ":" unless it holds a colon already.
  size_t nameLength = strlen(headerName);
  char* prefix = (char*)malloc(nameLength + 2);
  if (prefix == nullptr) return REWRITE_NO_MEMORY;
  memcpy(prefix, headerName, nameLength + 1);
  if (strchr(headerName, ':') == nullptr) {
    prefix[nameLength] = ':';
    prefix[nameLength + 1] = '\0';
  }
  size_t prefixLength = strlen(prefix);
  // A line's first 2,047 bytes must hold the whole prefix.
  bool canMatch = prefixLength > 0 && prefixLength < QX_MARKUP_LINE_SIZE;

  // The new header line, cut to the line size if the value is huge.
  char headerLine[QX_MARKUP_LINE_SIZE];
  int headerLength = snprintf(headerLine, sizeof headerLine, "%s: %s\r\n", headerName, value);
  if (headerLength < 0) headerLength = 0;
  if (headerLength >= (int)sizeof headerLine) {
    headerLength = (int)sizeof headerLine - 1;
    headerLine[headerLength - 2] = '\r';
    headerLine[headerLength - 1] = '\n';
  }

  // Room for the whole message and one byte more, so that the read that
  // brings all of it also shows its end, within the bounds of a run.
  uint64_t want = file->size + 1;
  size_t room = want > QX_MARKUP_RUN_MAX ? QX_MARKUP_RUN_MAX
                : want < QX_MARKUP_RUN_MIN ? QX_MARKUP_RUN_MIN
                                           : (size_t)want;
  if (file->size == 0) room = 65536;   // empty, or a size that says nothing
  char* buffer = (char*)malloc(room);
  if (buffer == nullptr) {
    free(prefix);
    return REWRITE_NO_MEMORY;
  }

  Output out;
  out.file = file;
  out.run = buffer;
  out.runSize = room;
  bool ok = true;
  bool headerWritten = false;
  bool atEnd = false;
  Place place = LINE_START;
  uint64_t total = 0;
  char lastByte = '\n';
  size_t have = 0;   // bytes in the buffer: a line start carried over, then the run read
  while (ok && !atEnd) {
    size_t ask = room - have;
    size_t got = 0;
    if (!QxReplaceReadOriginal(file, buffer + have, ask, &got)) {
      *error = QxLastError();
      ok = false;
      break;
    }
    if (got == 0) {
      atEnd = true;
    } else {
      total += got;
      lastByte = buffer[have + got - 1];
      // A short read that takes the message to the size it had when it was
      // opened is its end.
      if (file->size != 0 && total >= file->size && got < ask) atEnd = true;
    }
    have += got;

    size_t at = 0;
    bool undecided = false;
    while (ok && at < have && !undecided) {
      switch (place) {
        case BODY:
          ok = out.Add(buffer + at, have - at);
          at = have;
          break;
        case COPIED_LINE:
        case DROPPED_LINE: {
          const char* lineFeed = (const char*)memchr(buffer + at, '\n', have - at);
          size_t stop = lineFeed != nullptr ? (size_t)(lineFeed - buffer) + 1 : have;
          if (place == COPIED_LINE) ok = out.Add(buffer + at, stop - at);
          at = stop;
          if (lineFeed != nullptr) place = LINE_START;
          break;
        }
        case LINE_START: {
          char first = buffer[at];
          if (first == '\r' || first == '\n') {
            // The blank line that ends the headers.
            if (!headerWritten) ok = out.Add(headerLine, (size_t)headerLength);
            headerWritten = true;
            place = BODY;
            break;
          }
          // The line, or as much of it as this run holds.
          const char* lineFeed = (const char*)memchr(buffer + at, '\n', have - at);
          size_t stop = lineFeed != nullptr ? (size_t)(lineFeed - buffer) + 1 : have;
          size_t length = stop - at;
          if (canMatch && length < prefixLength && lineFeed == nullptr && !atEnd) {
            // Too short yet to tell: the rest comes with the next run.
            undecided = true;
            break;
          }
          bool old = canMatch && length >= prefixLength && EqualNoCase(buffer + at, prefix, prefixLength);
          if (old) {
            ok = out.Add(headerLine, (size_t)headerLength);
            headerWritten = true;
          } else {
            ok = out.Add(buffer + at, length);
          }
          at = stop;
          if (lineFeed == nullptr) place = old ? DROPPED_LINE : COPIED_LINE;
          break;
        }
      }
    }
    if (ok && atEnd && !headerWritten) {
      // No blank line: the header goes after the last line, on a line of its own.
      if (total > 0 && lastByte != '\n') ok = out.Add("\r\n", 2);
      if (ok) ok = out.Add(headerLine, (size_t)headerLength);
    }
    // The parts point into the buffer: written before it is read into again.
    if (ok && !out.Flush()) ok = false;
    if (!ok && *error == 0) *error = file->error != 0 ? file->error : QxLastError();
    // A line start too short to tell goes before the next run.
    if (ok && at < have) memmove(buffer, buffer + at, have - at);
    have = ok ? have - at : 0;
  }
  free(buffer);
  free(prefix);
  if (!ok && *error == 0) *error = QxLastError();
  return ok ? REWRITE_OK : REWRITE_FAILED;
}
