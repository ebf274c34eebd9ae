// scoring/header_rewrite.h: the line rewriting of the header markup.
// Copies a message from the original of an open replacement into its new
// file with one header line set: every header line of that name in the
// header block is replaced by it (an overlong old line goes whole), or it
// goes before the blank line that ends the header block, or after the last
// line when there is none. Knows nothing of names: scoring/markup.cpp opens,
// replaces and reports.
#pragma once

#include <cstdint>

#include "platform/files.h"

enum RewriteOutcome {
  REWRITE_OK,
  REWRITE_NO_MEMORY,  // nothing was written
  REWRITE_FAILED,     // a read or a write failed; *error holds its last-error code
};

// headerName: "X-Name" or "X-Name:"; the line written is "headerName: value"
// with CR LF, cut to 2,047 bytes. file: opened (its original not handed out)
// and created, nothing written yet.
RewriteOutcome CopyWithHeader(QxReplaceFile* file, const char* headerName, const char* value,
                              uint32_t* error);
