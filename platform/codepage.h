// platform/codepage.h: the ANSI code page (Windows-1252) and UTF-8.
// The five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) map to U+0081, U+008D, U+008F, U+0090 and U+009D and back, as Windows
// converts them, so every byte string converts and comes back unchanged.
#pragma once

#include <cstddef>

// Each returns the length written (without the terminator), or -1 when the
// result does not fit in size - 1 bytes or the input cannot be converted.
// The output is always terminated when size > 0.
long QxAnsiToUtf8(const char* ansi, char* out, size_t size);
long QxUtf8ToAnsi(const char* utf8, char* out, size_t size);
