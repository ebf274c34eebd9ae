// SERVICES/Library/c_locale.h: numbers written and read as the C locale does.
// Every figure the filter prints, stores or parses uses "." as its decimal
// point, whatever setlocale the host has called. Safe from any thread as
// long as no thread changes the locale at the same moment.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats one double with format, a single printf conversion of the kind
// "%f", "%.2f", "%8.3f", "%e" or "%g" (flags "-+ #0", width and precision as
// digits; nothing else, no other text). Returns what snprintf returns (the
// length the full text needs), or -1 for a format it refuses (destination
// then set to the empty text when size > 0). Always terminated, cut to fit.
int QxFormatDouble(char* destination, size_t size, const char* format, double value);

// strtod in the C locale: leading white space skipped, the longest prefix
// that forms a number taken (decimal with "." and exponent, hexadecimal,
// "inf"/"infinity", "nan"), 0.0 and *end == text when there is none. end may
// be null. errno is set to ERANGE on overflow or underflow, as strtod does.
double QxParseDouble(const char* text, char** end);

// A signed decimal integer as atoi reads one in the C locale: white space
// skipped, one optional sign, then digits up to the first other character
// (or up to end, when end is not null); no digits read as 0. The magnitude
// stops growing at 10,000,000,000, so a longer number still lies past any
// 32-bit bound: the caller applies the range its value needs.
int64_t QxParseDecimal(const char* text, const char* end = nullptr);
