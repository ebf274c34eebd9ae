// tests/portable.h: the few POSIX calls the suites use, on Windows, and
// what a text-mode file holds on each platform.
// Included into every test program of the Windows build (by the compiler's
// -include), so a suite that only needs setenv, mkdtemp or a two-argument
// mkdir builds there unchanged. Anything that needs fork, signals or
// POSIX-only objects is kept out of the Windows build in the suite itself,
// with the reason printed by a skip.
#pragma once

#include <string>

// The bytes a text-mode write of text leaves in a file: lines end with
// CR LF on Windows, LF elsewhere.
inline std::string QxTextOnDisk(const std::string& text) {
#if defined(_WIN32)
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

#if defined(_WIN32)

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing XXXXXX with a fresh name and makes the folder.
inline char* mkdtemp(char* pattern) {
  size_t n = strlen(pattern);
  if (n < 6 || strcmp(pattern + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static unsigned counter = 0;
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned seed = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ (++counter * 2654435761u);
    for (int i = 0; i < 6; ++i) {
      pattern[n - 6 + i] = digits[seed % 36];
      seed = seed / 36 + 7919 * (i + 1);
    }
    if (CreateDirectoryA(pattern, nullptr)) return pattern;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  errno = EEXIST;
  return nullptr;
}

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }

#endif
