// tools/corpus_internal.h: helpers shared by the corpus tool files.
// Paths are joined with the platform's separator into a 1,024-byte buffer;
// a path that does not fit names another file, so it is never used cut.
#pragma once

#include <cstddef>
#include <cstdio>

#include "dictionary/dictionary.h"
#include "platform/files.h"

// True for folders (any entry with the directory attribute) and dot names.
bool IsSkippedEntry(const QxDirEntry* entry);
// folder, separator, name into path; false (path unusable) when it does not fit.
bool JoinSamplePath(const char* folder, const char* name, char* path, size_t size);
// The one line for a file whose full path does not fit.
void ReportLongPath(const char* folder, const char* name);
// Text for an XML or HTML page: ASCII only (other bytes become '?', control
// characters blanks) with the five special characters escaped; cut, never
// past size, when it does not fit.
void EscapeMarkupText(const char* text, char* out, size_t size);
// The histogram of ten buckets as one <svg> element, for a file of its own
// or inline in a page. A dashed line stands at the whole percentage marker
// (none outside 0..100), captioned markerLabel; title and caption are plain
// text, escaped here. False when a write failed.
bool WriteHistogramSvg(FILE* out, const long buckets[10], const char* title, int marker,
                       const char* markerLabel);
