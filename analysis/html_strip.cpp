// analysis/html_strip.cpp: the HTML stripper of the message reader.
// Tags are dropped without putting anything in their place, so words on both
// sides of a tag run together; each run of text between tags is one piece of
// at most 2,047 characters for the append rule. Character references are left
// as they are.

#include <cstring>

#include "analysis/html_strip.h"
#include "analysis/reader.h"

#define QX_TEXT_PIECE_MAX 2047

namespace {

// A run from cursor to end; a cursor standing on the ">" that closed a tag
// skips it.
void AppendRun(MessageTokenList* list, const char* cursor, const char* end) {
  if (cursor < end && *cursor == '>') cursor++;
  size_t length = (size_t)(end - cursor);
  if (length > QX_TEXT_PIECE_MAX) length = QX_TEXT_PIECE_MAX;
  AppendMessageText(list, cursor, length);
}

}  // namespace

void StripHtmlLine(const char* line, int* insideTag, MessageTokenList* list) {
  const char* cursor = line;
  if (*insideTag) {
    cursor = strchr(line, '>');
    if (cursor == nullptr) return;
    *insideTag = 0;
  }
  for (;;) {
    const char* open = strchr(cursor, '<');
    if (open == nullptr) {
      AppendRun(list, cursor, cursor + strlen(cursor));
      return;
    }
    if (open != cursor) AppendRun(list, cursor, open);
    cursor = strchr(open + 1, '>');
    if (cursor == nullptr) {
      *insideTag = 1;
      return;
    }
  }
}
