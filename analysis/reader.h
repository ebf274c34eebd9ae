// analysis/reader.h: the message reader with MIME decoding.
// Turns a message file into the Subject value followed by the decoded text of
// its text parts (text/plain, text/html; multipart/alternative entered to a
// depth of 32), never more than 15,999 characters. Files are read in text
// mode (CR LF as LF).
#pragma once

#include <cstddef>

#include "analysis/token_list.h"
#include "platform/files.h"

int ReadMessage(MessageTokenList* list);
int WalkMultipart(QxInput input, MessageTokenList* list, const char* delimiter);
int GetHeaderParameter(const char* line, const char* name, char* out, size_t size);
int DecodeQuotedPrintableLine(const char* input, char* output);
int DecodeBase64Line(const char* input, unsigned char* output, size_t size);
// The append rule: the piece of length characters is appended only when the
// text length plus length stays below 16,000; otherwise it is dropped whole.
// 1 when appended.
int AppendMessageText(MessageTokenList* list, const char* piece, size_t length);
