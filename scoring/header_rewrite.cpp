// scoring/header_rewrite.cpp: the line rewriting of the header markup.
// Lines are copied by the byte counts actually read, zero bytes included; a
// line longer than the buffer arrives in pieces, and only the first piece of
// a line may start a header or end the header block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/text_utils.h"
#include "platform/files.h"
#include "platform/system.h"
#include "scoring/header_rewrite.h"

#define QX_MARKUP_LINE_SIZE 2048

static bool WriteBytes(FILE* file, const char* bytes, size_t length) {
  if (length == 0) return true;
  return fwrite(bytes, 1, length, file) == length;
}

RewriteOutcome CopyWithHeader(QxInput input, FILE* output, const char* headerName,
                              const char* value, uint32_t* error) {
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

  // The new header line, cut to the line size if the value is huge.
  char headerLine[QX_MARKUP_LINE_SIZE];
  int headerLength = snprintf(headerLine, sizeof headerLine, "%s: %s\r\n", headerName, value);
  if (headerLength < 0) headerLength = 0;
  if (headerLength >= (int)sizeof headerLine) {
    headerLength = (int)sizeof headerLine - 1;
    headerLine[headerLength - 2] = '\r';
    headerLine[headerLength - 1] = '\n';
  }

  bool ok = true;
  bool headerWritten = false;
  bool inHeaders = true;
  bool atLineStart = true;   // a line longer than the buffer comes in pieces
  char lastByte = '\n';      // last byte copied; an empty copy counts as ended
  bool copiedAny = false;
  char line[QX_MARKUP_LINE_SIZE];
  size_t length;
  while (ok && (length = QxReadLine(input, line, sizeof line)) > 0) {
    bool startsLine = atLineStart;
    atLineStart = (line[length - 1] == '\n');
    if (inHeaders && startsLine) {
      if (line[0] == '\r' || line[0] == '\n') {
        // The blank line that ends the headers.
        if (!headerWritten) {
          ok = WriteBytes(output, headerLine, (size_t)headerLength);
          headerWritten = true;
        }
        inHeaders = false;
      } else if (length >= prefixLength && prefixLength > 0 &&
                 FindNoCase(line, prefix, (long)prefixLength, -1) == line) {
        ok = WriteBytes(output, headerLine, (size_t)headerLength);
        headerWritten = true;
        lastByte = '\n';
        copiedAny = true;
        // The rest of an overlong old header line goes with it.
        while (ok && !atLineStart) {
          length = QxReadLine(input, line, sizeof line);
          if (length == 0) break;
          atLineStart = (line[length - 1] == '\n');
        }
        continue;
      }
    }
    if (ok) ok = WriteBytes(output, line, length);
    lastByte = line[length - 1];
    copiedAny = true;
  }
  free(prefix);
  if (ok && !QxInputAtEnd(input)) {
    ok = false;
    *error = QxLastError();
  }

  if (ok && !headerWritten) {
    // No blank line: the header goes after the last line, on a line of its own.
    if (copiedAny && lastByte != '\n') ok = WriteBytes(output, "\r\n", 2);
    if (ok) ok = WriteBytes(output, headerLine, (size_t)headerLength);
  }
  if (!ok && *error == 0) *error = QxLastError();
  return ok ? REWRITE_OK : REWRITE_FAILED;
}
