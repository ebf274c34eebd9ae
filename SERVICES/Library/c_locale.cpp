// SERVICES/Library/c_locale.cpp: C-locale number formatting and reading.
// The standard snprintf and strtod follow the host's LC_NUMERIC, so a host
// that sets a German locale would turn "98.507462" into "98,507462". Both
// helpers work through the standard calls and translate only the decimal
// point (localeconv()->decimal_point, which may be several bytes): the
// written number gets "." back, and the read number is handed to strtod
// with its "." replaced by the locale's point. Grouping never appears, since
// no conversion here uses the "'" flag. Decimal integers are read by hand,
// byte by byte, and never reach the locale at all. "%f" of an ordinary
// number is worked out here exactly as the C library does it (the six-digit
// decimal nearest the binary value, a tie going to the even one), since
// every request formats four of them; anything else goes to snprintf.
#include <cerrno>
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/text_utils.h"

namespace {

// The locale's decimal point when it is not ".", else null.
const char* ForeignDecimalPoint() {
  const struct lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr) return nullptr;
  const char* point = conventions->decimal_point;
  if (point[0] == 0 || std::strcmp(point, ".") == 0) return nullptr;
  return point;
}

bool IsSpaceC(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// word is written in lower case.
bool StartsNoCase(const char* text, const char* word) {
  for (; *word != 0; text++, word++) {
    if (FoldAsciiCase(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*word))
      return false;
  }
  return true;
}

// True when format is exactly one conversion of a double.
bool IsDoubleConversion(const char* format) {
  if (format == nullptr || *format != '%') return false;
  const char* p = format + 1;
  while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) p++;
  while (IsDigit(*p)) p++;
  if (*p == '.') {
    p++;
    while (IsDigit(*p)) p++;
  }
  if (*p == 0 || std::strchr("fFeEgGaA", *p) == nullptr) return false;
  return p[1] == 0;
}

// Length of the number that starts at p (after white space), in the C
// locale's grammar; 0 when no number starts there.
size_t NumberLength(const char* p) {
  const char* s = p;
  if (*s == '+' || *s == '-') s++;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
      (IsHexDigit(s[2]) || (s[2] == '.' && IsHexDigit(s[3])))) {
    s += 2;
    while (IsHexDigit(*s)) s++;
    if (*s == '.') {
      s++;
      while (IsHexDigit(*s)) s++;
    }
    if ((*s == 'p' || *s == 'P')) {
      const char* e = s + 1;
      if (*e == '+' || *e == '-') e++;
      if (IsDigit(*e)) {
        while (IsDigit(*e)) e++;
        s = e;
      }
    }
    return static_cast<size_t>(s - p);
  }
  if (StartsNoCase(s, "infinity")) return static_cast<size_t>(s + 8 - p);
  if (StartsNoCase(s, "inf")) return static_cast<size_t>(s + 3 - p);
  if (StartsNoCase(s, "nan")) {
    s += 3;
    if (*s == '(') {
      const char* e = s + 1;
      while (IsDigit(*e) || (*e >= 'a' && *e <= 'z') || (*e >= 'A' && *e <= 'Z') || *e == '_')
        e++;
      if (*e == ')') s = e + 1;
    }
    return static_cast<size_t>(s - p);
  }
  size_t digits = 0;
  while (IsDigit(*s)) {
    s++;
    digits++;
  }
  if (*s == '.') {
    const char* f = s + 1;
    size_t fraction = 0;
    while (IsDigit(*f)) {
      f++;
      fraction++;
    }
    if (digits + fraction > 0) {
      s = f;
      digits += fraction;
    }
  }
  if (digits == 0) return 0;
  if (*s == 'e' || *s == 'E') {
    const char* e = s + 1;
    if (*e == '+' || *e == '-') e++;
    if (IsDigit(*e)) {
      while (IsDigit(*e)) e++;
      s = e;
    }
  }
  return static_cast<size_t>(s - p);
}

// "%f" of a finite value of magnitude below 2^64 into out (at least 32
// bytes), with its length; false, and nothing written, for any other value,
// a rounding mode other than to nearest, or a platform without 128-bit
// integers. The value is m * 2^e exactly; m * 10^6 * 2^e is rounded to the
// nearest integer, a tie to the even one, as the library rounds.
bool FormatFixedSix(char* out, double value, size_t* length) {
#if defined(__SIZEOF_INT128__)
  if (!std::isfinite(value) || std::fabs(value) >= 18446744073709551616.0) return false;
  if (std::fegetround() != FE_TONEAREST) return false;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);   // in [0.5, 1)
  const uint64_t mantissa = (uint64_t)std::ldexp(fraction, 53);      // exact
  exponent -= 53;
  unsigned __int128 scaled = (unsigned __int128)mantissa * 1000000u;  // below 2^73
  unsigned __int128 units;   // the value in millionths, rounded
  if (exponent >= 0) {
    units = scaled << exponent;   // below 2^84: the value is below 2^64
  } else if (-exponent >= 100) {
    units = 0;   // below a quarter of a millionth
  } else {
    const int shift = -exponent;
    units = scaled >> shift;
    const unsigned __int128 rest = scaled & (((unsigned __int128)1 << shift) - 1);
    const unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
    if (rest > half || (rest == half && (units & 1) != 0)) units++;
  }
  uint64_t whole = (uint64_t)(units / 1000000u);
  uint32_t millionths = (uint32_t)(units % 1000000u);
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  size_t at = 0;
  if (std::signbit(value)) out[at++] = '-';
  while (count > 0) out[at++] = digits[--count];
  out[at++] = '.';
  for (int place = 5; place >= 0; place--) {
    out[at + place] = (char)('0' + millionths % 10);
    millionths /= 10;
  }
  at += 6;
  out[at] = 0;
  *length = at;
  return true;
#else
  (void)out;
  (void)value;
  (void)length;
  return false;
#endif
}

}  // namespace

int QxFormatDouble(char* destination, size_t size, const char* format, double value) {
  if (!IsDoubleConversion(format)) {
    if (destination != nullptr && size > 0) destination[0] = 0;
    return -1;
  }
  char fixed[32];
  size_t fixedLength = 0;
  if (std::strcmp(format, "%f") == 0 && FormatFixedSix(fixed, value, &fixedLength)) {
    if (destination != nullptr && size > 0) {
      size_t copy = fixedLength < size ? fixedLength : size - 1;
      std::memcpy(destination, fixed, copy);
      destination[copy] = 0;
    }
    return static_cast<int>(fixedLength);
  }
  char local[512];
  char* text = local;
  int needed = std::snprintf(local, sizeof(local), format, value);
  if (needed < 0) {
    if (destination != nullptr && size > 0) destination[0] = 0;
    return -1;
  }
  if (static_cast<size_t>(needed) >= sizeof(local)) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (text == nullptr) {
      if (destination != nullptr && size > 0) destination[0] = 0;
      return -1;
    }
    std::snprintf(text, static_cast<size_t>(needed) + 1, format, value);
  }
  size_t length = static_cast<size_t>(needed);
  const char* point = ForeignDecimalPoint();
  if (point != nullptr) {
    char* at = std::strstr(text, point);
    if (at != nullptr) {
      size_t pointLength = std::strlen(point);
      *at = '.';
      std::memmove(at + 1, at + pointLength, length - static_cast<size_t>(at - text) - pointLength + 1);
      length -= pointLength - 1;
    }
  }
  if (destination != nullptr && size > 0) {
    size_t copy = length < size ? length : size - 1;
    std::memcpy(destination, text, copy);
    destination[copy] = 0;
  }
  if (text != local) std::free(text);
  return static_cast<int>(length);
}

double QxParseDouble(const char* text, char** end) {
  if (end != nullptr) *end = const_cast<char*>(text);
  if (text == nullptr) return 0.0;
  const char* p = text;
  while (IsSpaceC(*p)) p++;
  size_t length = NumberLength(p);
  if (length == 0) return 0.0;

  const char* point = ForeignDecimalPoint();
  size_t pointLength = point != nullptr ? std::strlen(point) : 1;
  // At most one "." is in the number; it may grow into the locale's point.
  size_t bufferSize = length + pointLength + 1;
  char local[256];
  char* buffer = bufferSize <= sizeof(local) ? local : static_cast<char*>(std::malloc(bufferSize));
  if (buffer == nullptr) return 0.0;
  size_t out = 0;
  for (size_t i = 0; i < length; i++) {
    if (p[i] == '.' && point != nullptr) {
      std::memcpy(buffer + out, point, pointLength);
      out += pointLength;
    } else {
      buffer[out++] = p[i];
    }
  }
  buffer[out] = 0;
  char* stop = nullptr;
  errno = 0;
  double value = std::strtod(buffer, &stop);
  int error = errno;
  bool whole = stop == buffer + out;
  if (buffer != local) std::free(buffer);
  // The prefix was checked against the C grammar, so strtod takes all of it.
  if (!whole) {
    errno = 0;
    return 0.0;
  }
  errno = error;
  if (end != nullptr) *end = const_cast<char*>(p + length);
  return value;
}

int64_t QxParseDecimal(const char* text, const char* end) {
  const int64_t kLimit = INT64_C(10000000000);
  const char* p = text;
  auto more = [&]() { return end == nullptr ? *p != '\0' : p < end; };
  while (more() && IsSpaceC(*p)) p++;
  bool negative = false;
  if (more() && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    p++;
  }
  int64_t value = 0;
  while (more() && IsDigit(*p)) {
    if (value < kLimit) value = value * 10 + (*p - '0');
    p++;
  }
  if (value > kLimit) value = kLimit;
  return negative ? -value : value;
}
