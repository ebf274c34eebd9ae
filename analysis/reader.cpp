// analysis/reader.cpp: a message file turned into the text the tokenizers cut.
// The text is the Subject value followed by the decoded body: the whole body
// of a single-part message, or the text/plain and text/html parts of a
// multipart one (multipart/alternative entered to a depth of 32). Every piece
// goes through the append rule, so the text stays below 16,000 characters
// whatever the file holds; lines are read in text mode, at most 2,047 bytes
// at a time (so a longer line arrives as several lines), where they lie in
// the input's buffer when they lie there whole, and are only read, never
// changed. The file is read as far as the size it had when opened.
// Reading stops as soon as the text holds the 4,097 characters that the
// tokenizers walk. That cut changes nothing: past the header pass the text
// only grows at its end, so those characters are settled once they are
// there; no piece (at most 2,047 characters) can meet the 16,000 bound
// before it, so every earlier piece went in as in a read to the end; and the
// reader has no other effect (it prints nothing, and its answer says only
// whether the file could be opened). Any new use of the text beyond those
// characters, or of anything else the file holds, must read the whole file.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/text_utils.h"
#include "analysis/html_strip.h"
#include "analysis/reader.h"
#include "platform/files.h"

#define QX_LINE_SIZE 2048
#define QX_DELIMITER_SIZE 256
#define QX_BOUNDARY_SIZE 256
#define QX_BOUNDARY_MAX 251          // "--", the boundary and "--" fit 255
#define QX_PART_TYPE_SIZE 256
#define QX_NESTED_BOUNDARY_SIZE 2048
#define QX_ALTERNATIVE_DEPTH 32

namespace {

enum { kEncodingNone = 0, kEncodingQuotedPrintable = 1, kEncodingBase64 = 2 };

const char kSubject[] = "Subject: ";
const char kContentType[] = "Content-Type: ";
const char kContentTypeMultipart[] = "Content-Type: multipart";
const char kTransferEncoding[] = "Content-Transfer-Encoding: ";
const char kBoundary[] = "boundary=";

// Buffers shared by every level of one multipart walk: only one line is in
// hand at a time, so the recursion carries just its own delimiters.
struct WalkBuffers {
  int32_t enough;   // the text length at which reading stops
  char line[QX_LINE_SIZE];
  char decoded[QX_LINE_SIZE];
  char nestedBoundary[QX_NESTED_BOUNDARY_SIZE];
};

bool EqualsNoCase(const char* text, const char* other) {
  size_t length = strlen(other);
  return EqualNoCase(text, other, length) && text[length] == '\0';
}

// Nothing later in the file can change what the text gives.
bool HasEnough(const MessageTokenList* list, int32_t enough) {
  return list->textLength >= enough;
}

int EncodingOf(const char* line) {
  if (FindNoCase(line, "quoted-printable", -1, -1)) return kEncodingQuotedPrintable;
  if (FindNoCase(line, "base64", -1, -1)) return kEncodingBase64;
  return kEncodingNone;
}

// "--" and the boundary; empty when the boundary is empty or too long.
void FormDelimiter(char* delimiter, const char* boundary) {
  size_t length = strlen(boundary);
  if (length == 0 || length > QX_BOUNDARY_MAX) {
    delimiter[0] = '\0';
    return;
  }
  delimiter[0] = '-';
  delimiter[1] = '-';
  memcpy(delimiter + 2, boundary, length + 1);
}

// The rest of a Content-Type line, at most 255 characters, without its last
// character (the line end), cut at the first semicolon, CR or LF.
void TakePartType(const char* line, char* partType) {
  const char* rest = line + sizeof(kContentType) - 1;
  size_t length = strnlen(rest, QX_PART_TYPE_SIZE - 1);
  if (length > 0) length--;
  memcpy(partType, rest, length);
  partType[length] = '\0';
  partType[strcspn(partType, ";\r\n")] = '\0';
}

// One line decoded with the encoding and appended, through the stripper when
// insideTag is given.
void AppendLine(MessageTokenList* list, const char* line, int encoding, char* decoded,
                int* insideTag) {
  // Once the text is full no piece can be added any more.
  if (list->textLength >= QX_MESSAGE_TEXT_LIMIT - 1) return;
  const char* text = line;
  if (encoding == kEncodingQuotedPrintable) {
    DecodeQuotedPrintableLine(line, decoded);
    text = decoded;
  } else if (encoding == kEncodingBase64) {
    int produced = DecodeBase64Line(line, (unsigned char*)decoded, QX_LINE_SIZE - 1);
    if (produced <= 0) return;
    decoded[produced] = '\0';  // the bytes up to the first zero byte count
    text = decoded;
  }
  if (insideTag != nullptr)
    StripHtmlLine(text, insideTag, list);
  else
    AppendMessageText(list, text, strlen(text));
}

int WalkLevel(WalkBuffers* work, QxInput input, MessageTokenList* list, const char* delimiter,
              int depth) {
  const size_t delimiterLength = strnlen(delimiter, QX_DELIMITER_SIZE);
  if (delimiterLength == 0 || delimiterLength + 2 >= QX_DELIMITER_SIZE) return 1;
  char closing[QX_DELIMITER_SIZE];
  memcpy(closing, delimiter, delimiterLength);
  closing[delimiterLength] = '-';
  closing[delimiterLength + 1] = '-';
  closing[delimiterLength + 2] = '\0';
  const size_t closingLength = delimiterLength + 2;
  // A delimiter made by FormDelimiter never holds a line end; one handed to
  // WalkMultipart might, and is then looked for line by line.
  const bool lineFree = strcspn(delimiter, "\r\n") == delimiterLength;
  const char* line = work->line;
  int insideTag = 1;  // one stripper state per level, starting inside a tag

  // Preamble, up to the first delimiter line.
  if (lineFree) {
    if (QxReadLineBeginning(input, work->line, QX_LINE_SIZE, delimiter, delimiterLength, &line) ==
        0)
      return 1;
  } else {
    for (;;) {
      if (QxReadLineInPlace(input, work->line, QX_LINE_SIZE, &line) == 0) return 1;
      if (EqualNoCase(line, delimiter, delimiterLength)) break;
    }
  }

  for (;;) {
    char partType[QX_PART_TYPE_SIZE] = "";
    char nestedDelimiter[QX_DELIMITER_SIZE] = "";
    int encoding = kEncodingNone;

    // Part headers, up to the blank line.
    for (;;) {
      if (QxReadLineInPlace(input, work->line, QX_LINE_SIZE, &line) == 0) return 1;
      if (EqualNoCase(line, kContentType, sizeof(kContentType) - 1)) TakePartType(line, partType);
      if (EqualNoCase(line, kTransferEncoding, sizeof(kTransferEncoding) - 1))
        encoding = EncodingOf(line);
      if (FindNoCase(line, kBoundary, -1, -1) &&
          GetHeaderParameter(line, kBoundary, work->nestedBoundary, QX_NESTED_BOUNDARY_SIZE))
        FormDelimiter(nestedDelimiter, work->nestedBoundary);
      if (line[0] == '\r' || line[0] == '\n') break;
    }

    // A nested alternative is walked to its own closing delimiter; what
    // follows it up to this level's next delimiter is its epilogue, skipped
    // below like the body of a part that is not text.
    const bool nested = EqualsNoCase(partType, "multipart/alternative") &&
                        nestedDelimiter[0] != '\0' && depth < QX_ALTERNATIVE_DEPTH;
    if (nested) {
      WalkLevel(work, input, list, nestedDelimiter, depth + 1);
      if (HasEnough(list, work->enough)) return 1;
    }

    const bool text =
        !nested && (EqualsNoCase(partType, "text/plain") || EqualsNoCase(partType, "text/html"));
    const bool strip =
        text && gSettings.processHtml == 1 && FindNoCase(partType, "html", -1, -1) != nullptr;

    // Body (kept for a text part, skipped otherwise), up to this level's next
    // delimiter line.
    for (;;) {
      // The closing delimiter begins with the delimiter: the lines of a part
      // that is not kept are passed over up to the next line that begins
      // with it.
      size_t got = text || !lineFree
                       ? QxReadLineInPlace(input, work->line, QX_LINE_SIZE, &line)
                       : QxReadLineBeginning(input, work->line, QX_LINE_SIZE, delimiter,
                                             delimiterLength, &line);
      if (got == 0) return 1;
      if (EqualNoCase(line, closing, closingLength)) return 1;
      if (EqualNoCase(line, delimiter, delimiterLength)) break;
      if (text) {
        AppendLine(list, line, encoding, work->decoded, strip ? &insideTag : nullptr);
        if (HasEnough(list, work->enough)) return 1;
      }
    }
  }
}

}  // namespace

int AppendMessageText(MessageTokenList* list, const char* piece, size_t length) {
  size_t have = list->textLength < 0 ? 0 : (size_t)list->textLength;
  if (have + length >= QX_MESSAGE_TEXT_LIMIT) return 0;
  memcpy(list->text + have, piece, length);
  list->text[have + length] = '\0';
  list->textLength = (int32_t)(have + length);
  return 1;
}

int GetHeaderParameter(const char* line, const char* name, char* out, size_t size) {
  const char* found = FindNoCase(line, name, -1, -1);
  if (found == nullptr || size == 0) return 0;
  const char* p = found + strlen(name);
  if (*p == '\0') return 0;
  while (*p == ' ' || *p == '\t') p++;
  const char* stops = ";\r\n";
  if (*p == '"') {
    p++;
    stops = "\";\r\n";
  }
  size_t length = strcspn(p, stops);
  if (length > size - 1) length = size - 1;
  memcpy(out, p, length);
  out[length] = '\0';
  return 1;
}

int WalkMultipart(QxInput input, MessageTokenList* list, const char* delimiter) {
  WalkBuffers work;
  work.enough = QX_TOKENIZED_TEXT_LENGTH;
  return WalkLevel(&work, input, list, delimiter, 0);
}

namespace {

// The reader proper: reads until the text holds enough characters or the
// file (or the top level) ends.
int ReadMessageText(MessageTokenList* list, int32_t enough, HeaderLineSink headerLine = nullptr,
                    void* context = nullptr) {
  list->text[0] = '\0';
  list->textLength = 0;
  if (memchr(list->path, '\0', sizeof(list->path)) == nullptr) return 0;
  QxInput input = QxOpenInputToSize(list->path, QX_READ_TEXT);
  if (input == nullptr) return 0;

  char lineCopy[QX_LINE_SIZE];
  const char* line = lineCopy;
  char decoded[QX_LINE_SIZE];
  char boundary[QX_BOUNDARY_SIZE] = "";
  char delimiter[QX_DELIMITER_SIZE] = "";
  bool multipart = false;
  int encoding = kEncodingNone;

  // Header pass: up to the blank line; a last line without a line end is
  // not examined.
  for (;;) {
    size_t got = QxReadLineInPlace(input, lineCopy, sizeof(lineCopy), &line);
    if (got == 0) break;
    if (line[0] == '\r' || line[0] == '\n') break;
    if (headerLine != nullptr) headerLine(context, line, got);
    if (got < sizeof(lineCopy) - 1 && line[got - 1] != '\n') break;

    if (EqualNoCase(line, kSubject, sizeof(kSubject) - 1)) {
      const char* rest = line + sizeof(kSubject) - 1;
      size_t length = strlen(rest);
      memcpy(list->text, rest, length + 1);
      list->textLength = (int32_t)length;
    }
    if (EqualNoCase(line, kContentTypeMultipart, sizeof(kContentTypeMultipart) - 1))
      multipart = true;
    if (EqualNoCase(line, kTransferEncoding, sizeof(kTransferEncoding) - 1))
      encoding = EncodingOf(line);
    if (multipart && FindNoCase(line, kBoundary, -1, -1) &&
        GetHeaderParameter(line, kBoundary, boundary, sizeof(boundary))) {
      // A boundary too long for the delimiters counts as none.
      if (strlen(boundary) > QX_BOUNDARY_MAX) boundary[0] = '\0';
      FormDelimiter(delimiter, boundary);
    }
  }

  // The Subject alone (at most 2,038 characters) never fills the text.
  if (boundary[0] == '\0') multipart = false;
  if (multipart) {
    WalkBuffers work;
    work.enough = enough;
    WalkLevel(&work, input, list, delimiter, 0);
  } else if (encoding == kEncodingNone) {
    // Every line goes in as it is, and none can meet the 16,000 bound while
    // the text holds fewer than 16,000 - 2,048 characters: up to there (or
    // to enough, when that comes first) the lines are copied straight into
    // the text, and any after that go through the append rule.
    size_t length = (size_t)list->textLength;
    const int32_t straight = enough + QX_LINE_SIZE < QX_MESSAGE_TEXT_LIMIT
                                 ? enough
                                 : QX_MESSAGE_TEXT_LIMIT - QX_LINE_SIZE;
    QxAppendLines(input, QX_LINE_SIZE, list->text, &length, (size_t)straight);
    list->textLength = (int32_t)length;
    while (!HasEnough(list, enough) &&
           QxReadLineInPlace(input, lineCopy, sizeof(lineCopy), &line) != 0)
      AppendLine(list, line, encoding, decoded, nullptr);
  } else {
    while (!HasEnough(list, enough) &&
           QxReadLineInPlace(input, lineCopy, sizeof(lineCopy), &line) != 0)
      AppendLine(list, line, encoding, decoded, nullptr);
  }
  QxCloseInput(input);
  return 1;
}

}  // namespace

int ReadMessage(MessageTokenList* list) {
  return ReadMessageText(list, QX_TOKENIZED_TEXT_LENGTH);
}

int ReadWholeMessage(MessageTokenList* list) {
  // The text never reaches 16,000 characters, so this never stops early.
  return ReadMessageText(list, QX_MESSAGE_TEXT_LIMIT);
}

int ReadWholeMessageWithHeader(MessageTokenList* list, HeaderLineSink headerLine, void* context) {
  return ReadMessageText(list, QX_MESSAGE_TEXT_LIMIT, headerLine, context);
}
