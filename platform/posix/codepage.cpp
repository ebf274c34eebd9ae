// platform/posix/codepage.cpp: Windows-1252 <-> UTF-8.
// Interim: no conversion yet; every call reports failure.
#include <cstddef>

#include "platform/codepage.h"

long QxAnsiToUtf8(const char* ansi, char* out, size_t size) {
  (void)ansi;
  if (size > 0) out[0] = '\0';
  return -1;
}

long QxUtf8ToAnsi(const char* utf8, char* out, size_t size) {
  (void)utf8;
  if (size > 0) out[0] = '\0';
  return -1;
}
