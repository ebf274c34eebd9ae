// SERVICES/Library/text_utils.h: operations on NUL-terminated 8-bit texts.
// Tag extraction, case-insensitive search, delimited fields and address
// matching. None allocates; each writes only into the destination its caller
// passes (size counts the terminator); all are safe from any thread.
// Letter case is folded for the 26 ASCII letters only.
#pragma once

#include <cstddef>

// The one ASCII case fold of the filter: the 26 upper-case letters become
// lower-case, every other byte stays itself whatever the host's locale.
inline unsigned char FoldAsciiCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Value between the first openTag and the first closeTag after it. Returns a
// pointer just past closeTag, or null (destination untouched). A value that
// does not fit in size - 1 characters counts as absent (null, untouched).
const char* ExtractTag(const char* text, const char* openTag, const char* closeTag,
                       char* destination, size_t size);
// As ExtractTag, but closeTag is searched from the second character of openTag
// and a value too long is cut to size - 1 characters.
const char* ExtractTagTruncated(const char* text, const char* openTag,
                                const char* closeTag, char* destination, size_t size);
// First place of needle in the first textLength characters of text, ignoring
// ASCII case; a length of -1 means the string length. Null when absent.
const char* FindNoCase(const char* text, const char* needle, long textLength,
                       long needleLength);
// True when the first length characters of a equal those of b, ignoring
// ASCII case. Stops at a mismatch or where both end, so a text that ends
// sooner never compares equal and neither is read past its terminator.
bool EqualNoCase(const char* a, const char* b, size_t length);
// Number of fields of text cut at separator (0 for an empty text or separator).
int CountFields(const char* text, const char* separator);
// Field n (1 first) of text cut at separator, into destination; see the
// source for the exact rules. 1 when copied, 0 otherwise.
int GetField(const char* text, const char* separator, int n, char* destination,
             size_t size, char escape);
// 1 when address text matches one address-list entry (wildcards *, and "**"
// for a plain substring); separators is a set of single characters.
int MatchAddressPattern(const char* address, const char* entry, const char* separators);
