// platform/win32/codepage.cpp: the system's ANSI code page and UTF-8 on Windows.
// Through UTF-16 with MultiByteToWideChar / WideCharToMultiByte on CP_ACP; a
// character the code page cannot hold fails the conversion (no best-fit
// substitution), so a token is never stored garbled.
#include <cstring>
#include <vector>

#include <windows.h>

#include "platform/codepage.h"

namespace {

long Convert(const char* in, UINT from, UINT to, char* out, size_t size) {
  if (size == 0) return -1;
  out[0] = 0;
  if (in == nullptr) return -1;
  if (in[0] == 0) return 0;
  int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, -1, nullptr, 0);
  if (wide <= 0) return -1;
  std::vector<wchar_t> buffer(static_cast<size_t>(wide));
  if (MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, -1, buffer.data(), wide) <= 0) return -1;
  BOOL lossy = FALSE;
  DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(to, flags, buffer.data(), -1, nullptr, 0, nullptr, to == CP_UTF8 ? nullptr : &lossy);
  if (n <= 0 || lossy || static_cast<size_t>(n) > size) return -1;
  WideCharToMultiByte(to, flags, buffer.data(), -1, out, n, nullptr, nullptr);
  return static_cast<long>(n - 1);
}

}  // namespace

long QxAnsiToUtf8(const char* ansi, char* out, size_t size) { return Convert(ansi, CP_ACP, CP_UTF8, out, size); }

long QxUtf8ToAnsi(const char* utf8, char* out, size_t size) { return Convert(utf8, CP_UTF8, CP_ACP, out, size); }
