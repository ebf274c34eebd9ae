// SERVICES/Library/text_utils.cpp: tags, case-insensitive search, fields and
// address patterns over NUL-terminated 8-bit texts.
// Nothing here allocates or keeps state, and nothing writes past the size a
// caller passes (size counts the terminator). Only the 26 ASCII letters fold;
// bytes above 127 compare as themselves whatever the host's locale.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "SERVICES/Library/text_utils.h"

namespace {

// Longest middle segment of an address pattern, terminator included.
const size_t kSegmentSize = 1024;
// CountFields stops counting here.
const int kFieldLimit = 1000000;

inline bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSeparator(char c, const char* separators) {
  if (c == 0 || separators == nullptr) return false;
  return std::strchr(separators, c) != nullptr;
}

void CopyBounded(char* destination, const char* from, size_t length) {
  std::memcpy(destination, from, length);
  destination[length] = 0;
}

// The next separator at or after from in a text that ends at its terminator,
// skipping occurrences preceded by the escape character (except at the
// field's first character, fieldStart).
const char* NextSeparator(const char* from, const char* fieldStart, const char* separator,
                          char escape) {
  const char* p = from;
  for (;;) {
    const char* found = FindNoCase(p, separator, static_cast<long>(std::strlen(p)), -1);
    if (found == nullptr) return nullptr;
    if (escape != 0 && found != fieldStart && found[-1] == escape) {
      p = found + std::strlen(separator);
      continue;
    }
    return found;
  }
}

}  // namespace

bool EqualNoCase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (FoldAsciiCase(ca) != FoldAsciiCase(cb)) return false;
    if (ca == 0) return false;  // both ended before length characters
  }
  return true;
}


const char* ExtractTag(const char* text, const char* openTag, const char* closeTag,
                       char* destination, size_t size) {
  if (text == nullptr || openTag == nullptr || closeTag == nullptr || destination == nullptr)
    return nullptr;
  const char* start = text;
  if (*openTag != 0) {
    const char* open = std::strstr(text, openTag);
    if (open == nullptr) return nullptr;
    start = open + std::strlen(openTag);
  }
  const char* close = std::strstr(start, closeTag);
  if (close == nullptr) return nullptr;
  size_t length = static_cast<size_t>(close - start);
  // A value cut short would name something else (a different file), so a
  // value that does not fit counts as absent.
  if (length >= size) return nullptr;
  CopyBounded(destination, start, length);
  return close + std::strlen(closeTag);
}

const char* ExtractTagTruncated(const char* text, const char* openTag,
                                const char* closeTag, char* destination, size_t size) {
  if (text == nullptr || openTag == nullptr || closeTag == nullptr || destination == nullptr)
    return nullptr;
  if (size == 0) return nullptr;  // no room even for the terminator
  const char* start = text;
  const char* searchFrom = text;
  if (*openTag != 0) {
    const char* open = std::strstr(text, openTag);
    if (open == nullptr) return nullptr;
    start = open + std::strlen(openTag);
    searchFrom = open + 1;
  }
  const char* close = std::strstr(searchFrom, closeTag);
  if (close == nullptr) return nullptr;
  // A closing tag that begins inside the opening tag is no end of the value:
  // look for the first one after the opening tag instead.
  if (close < start) {
    close = std::strstr(start, closeTag);
    if (close == nullptr) return nullptr;
  }
  size_t length = static_cast<size_t>(close - start);
  if (length >= size) length = size - 1;
  CopyBounded(destination, start, length);
  return close + std::strlen(closeTag);
}

const char* FindNoCase(const char* text, const char* needle, long textLength,
                       long needleLength) {
  if (text == nullptr || needle == nullptr) return nullptr;
  // -1 (or any other negative length) means the string's own length.
  size_t textCount = textLength < 0 ? std::strlen(text) : static_cast<size_t>(textLength);
  size_t needleCount = needleLength < 0 ? std::strlen(needle) : static_cast<size_t>(needleLength);
  if (*needle == 0) return nullptr;
  const unsigned char first = FoldAsciiCase(static_cast<unsigned char>(*needle));
  // Candidates run while at least needleCount characters of the searched part
  // remain; the text itself ends at its terminator, so none lies beyond it.
  for (size_t i = 0; i <= textCount && textCount - i >= needleCount && text[i] != 0; i++) {
    if (FoldAsciiCase(static_cast<unsigned char>(text[i])) != first) continue;
    // The comparison runs over the whole needle; a mismatch (the text's
    // terminator included) ends it.
    const char* t = text + i;
    const char* n = needle;
    while (*n != 0 && FoldAsciiCase(static_cast<unsigned char>(*t)) ==
                          FoldAsciiCase(static_cast<unsigned char>(*n))) {
      t++;
      n++;
    }
    if (*n == 0) return text + i;
  }
  return nullptr;
}

int CountFields(const char* text, const char* separator) {
  if (text == nullptr || *text == 0) return 0;
  // An empty separator would stand at every position: no fields to count.
  if (separator == nullptr || *separator == 0) return 0;
  // The length is taken once: a search that measured the rest of the text at
  // every step would cost the square of its length on a long list.
  const std::string_view whole(text);
  int count = 1;
  size_t position = 0;
  while (count < kFieldLimit) {
    size_t found = whole.find(separator, position + 1);
    if (found == std::string_view::npos) break;
    count++;
    position = found;
  }
  return count;
}

int GetField(const char* text, const char* separator, int n, char* destination,
             size_t size, char escape) {
  if (text == nullptr || separator == nullptr || destination == nullptr) return 0;
  size_t separatorLength = std::strlen(separator);
  const char* first = NextSeparator(text, text, separator, escape);
  if (first == nullptr) {
    if (n > 1) return 0;
    size_t length = std::strlen(text);
    if (length < size) {
      CopyBounded(destination, text, length);
      return 1;
    }
    if (size > 0) destination[0] = 0;
    return 0;
  }
  const char* start = text;
  const char* end = first;
  // Walk to field n; when the separators run out the field is the last one.
  for (int k = 1; k < n; k++) {
    const char* next = start == text ? first : NextSeparator(start, start, separator, escape);
    if (next == nullptr) break;
    start = next + separatorLength;
  }
  end = (n <= 1) ? first : NextSeparator(start, start, separator, escape);
  if (end == nullptr) end = start + std::strlen(start);
  size_t length = static_cast<size_t>(end - start);
  if (length < size) {
    CopyBounded(destination, start, length);
    return 1;
  }
  if (size > 0) destination[0] = 0;
  return 0;
}

int MatchAddressPattern(const char* address, const char* entry, const char* separators) {
  if (entry == nullptr || *entry == 0) return 0;
  if (address == nullptr) address = "";

  if (std::strstr(entry, "**") != nullptr)
    return FindNoCase(address, entry, -1, -1) != nullptr ? 1 : 0;

  const char* star = std::strchr(entry, '*');
  if (star == nullptr) {
    const char* found = FindNoCase(address, entry, -1, -1);
    if (found == nullptr) return 0;
    size_t length = std::strlen(entry);
    bool startOk = found == address || IsSeparator(found[-1], separators);
    bool endOk = found[length] == 0 || IsSeparator(found[length], separators);
    return (startOk && endOk) ? 1 : 0;
  }

  // Head: the characters before the first asterisk must open the text.
  size_t headLength = static_cast<size_t>(star - entry);
  if (!EqualNoCase(address, entry, headLength)) return 0;

  const char* current = address;
  const char* segment = star + 1;
  char buffer[kSegmentSize];
  for (;;) {
    const char* nextStar = std::strchr(segment, '*');
    const char* wanted = segment;
    size_t length;
    if (nextStar != nullptr) {
      length = static_cast<size_t>(nextStar - segment);
      if (length >= sizeof(buffer)) return 0;  // a segment this long never matches
      CopyBounded(buffer, segment, length);
      wanted = buffer;
    } else {
      length = std::strlen(segment);
      if (length == 0) return 1;  // a trailing asterisk takes the rest
    }
    // The search starts where the previous segment began, so segments may
    // overlap.
    const char* found = FindNoCase(current, wanted, -1, -1);
    if (found != nullptr) {
      current = found;
    } else {
      unsigned char c = static_cast<unsigned char>(wanted[0]);
      if (!IsAsciiLetter(c)) return 0;
      char opposite = static_cast<char>(c ^ 0x20);
      const char* place = std::strchr(address, opposite);
      if (place == nullptr) return 0;
      current = place;
    }
    if (!EqualNoCase(current, wanted, length)) return 0;
    if (nextStar == nullptr) {
      char after = current[length];
      return (after == 0 || IsSeparator(after, separators)) ? 1 : 0;
    }
    segment = nextStar + 1;
  }
}
