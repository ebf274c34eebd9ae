// tools/corpus_internal.h: helpers shared by the corpus tool files.
// Paths are joined with the platform's separator into a 1,024-byte buffer;
// a path that does not fit names another file, so it is never used cut.
#pragma once

#include <cstddef>

#include "dictionary/dictionary.h"
#include "platform/files.h"

// True for folders (any entry with the directory attribute) and dot names.
bool IsSkippedEntry(const QxDirEntry* entry);
// folder, separator, name into path; false (path unusable) when it does not fit.
bool JoinSamplePath(const char* folder, const char* name, char* path, size_t size);
// The one line for a file whose full path does not fit.
void ReportLongPath(const char* folder, const char* name);
