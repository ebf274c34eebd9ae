// analysis/reader.h: the message reader with MIME decoding.
// Turns a message file into the Subject value followed by the decoded text of
// its text parts (text/plain, text/html; multipart/alternative entered to a
// depth of 32), never more than 15,999 characters. Files are read in text
// mode (CR LF as LF). ReadMessage stops reading once the text holds the
// characters the tokenizers walk, since nothing after them can change a
// token; ReadWholeMessage reads on to the end of the file.
#pragma once

#include <cstddef>

#include "analysis/token_list.h"
#include "platform/files.h"

// The tokenizers walk the first 4,097 characters of a message text (indices
// 0 to 4,096) and no more; the tokenizer's walk and this bound go together.
#define QX_TOKENIZED_TEXT_LENGTH 4097

// 1 when the file could be opened, 0 otherwise. The text holds at least the
// first QX_TOKENIZED_TEXT_LENGTH characters of what the whole file gives
// (all of it when it is shorter), and may hold a little more.
int ReadMessage(MessageTokenList* list);
// The same read carried on to the end of the file: the text the whole
// message gives, up to the 16,000-character bound.
int ReadWholeMessage(MessageTokenList* list);
// The whole read, handing every line of the header block (up to the blank
// line, as read: at most 2,047 characters, its line end included) to
// headerLine before the text is read.
typedef void (*HeaderLineSink)(void* context, const char* line, size_t length);
int ReadWholeMessageWithHeader(MessageTokenList* list, HeaderLineSink headerLine, void* context);
// One multipart level and the levels nested in it, up to its closing
// delimiter, the end of the file, or the point where ReadMessage stops.
int WalkMultipart(QxInput input, MessageTokenList* list, const char* delimiter);
int GetHeaderParameter(const char* line, const char* name, char* out, size_t size);
int DecodeQuotedPrintableLine(const char* input, char* output);
int DecodeBase64Line(const char* input, unsigned char* output, size_t size);
// The append rule: the piece of length characters is appended only when the
// text length plus length stays below 16,000; otherwise it is dropped whole.
// 1 when appended.
int AppendMessageText(MessageTokenList* list, const char* piece, size_t length);
