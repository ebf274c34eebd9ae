// platform/posix/codepage.cpp: the ANSI code page (Windows-1252) and UTF-8.
// A fixed table, the same on every platform: bytes below 0x80 and from 0xA0
// are their own code points; 0x80-0x9F follow Windows-1252, with the five
// undefined bytes kept as U+0081, U+008D, U+008F, U+0090 and U+009D. Nothing
// here depends on the host's locale or on iconv's idea of the code page.
#include <cstddef>
#include <cstdint>

#include "platform/codepage.h"

namespace {

// Code points of the bytes 0x80 to 0x9F.
const uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t AnsiToCodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

// The byte for a code point, or -1 when Windows-1252 has none.
int CodePointToAnsi(uint32_t codePoint) {
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) return (int)codePoint;
  for (int i = 0; i < 32; i++) {
    if (kHighControls[i] == codePoint) return 0x80 + i;
  }
  return -1;
}

// Decodes one strict UTF-8 sequence (no overlong forms, no surrogates, at
// most U+10FFFF). Returns its length, or 0 when it is malformed.
int DecodeUtf8(const unsigned char* in, uint32_t* codePoint) {
  unsigned char lead = in[0];
  int length;
  uint32_t value;
  uint32_t least;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2; value = lead & 0x1F; least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3; value = lead & 0x0F; least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4; value = lead & 0x07; least = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < length; i++) {
    if ((in[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    value = (value << 6) | (in[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

long Fail(char* out, size_t size) {
  if (size > 0) out[0] = '\0';
  return -1;
}

}  // namespace

long QxAnsiToUtf8(const char* ansi, char* out, size_t size) {
  if (ansi == nullptr || out == nullptr || size == 0) return Fail(out, size);
  size_t used = 0;
  for (const unsigned char* p = (const unsigned char*)ansi; *p; p++) {
    uint32_t cp = AnsiToCodePoint(*p);
    unsigned char bytes[3];
    size_t n;
    if (cp < 0x80) {
      bytes[0] = (unsigned char)cp; n = 1;
    } else if (cp < 0x800) {
      bytes[0] = (unsigned char)(0xC0 | (cp >> 6));
      bytes[1] = (unsigned char)(0x80 | (cp & 0x3F)); n = 2;
    } else {
      bytes[0] = (unsigned char)(0xE0 | (cp >> 12));
      bytes[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = (unsigned char)(0x80 | (cp & 0x3F)); n = 3;
    }
    if (used + n > size - 1) return Fail(out, size);
    for (size_t i = 0; i < n; i++) out[used++] = (char)bytes[i];
  }
  out[used] = '\0';
  return (long)used;
}

long QxUtf8ToAnsi(const char* utf8, char* out, size_t size) {
  if (utf8 == nullptr || out == nullptr || size == 0) return Fail(out, size);
  size_t used = 0;
  const unsigned char* p = (const unsigned char*)utf8;
  while (*p) {
    uint32_t cp;
    int n = DecodeUtf8(p, &cp);
    if (n == 0) return Fail(out, size);
    int byte = CodePointToAnsi(cp);
    if (byte < 0) return Fail(out, size);
    if (used + 1 > size - 1) return Fail(out, size);
    out[used++] = (char)byte;
    p += n;
  }
  out[used] = '\0';
  return (long)used;
}
