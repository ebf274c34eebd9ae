// tests/support/portable.h: the few POSIX calls the suites use, on Windows, and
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

// Text that a program printed to a file, as a text-mode read gives it: the
// CR LF that standard output writes on Windows is read as LF.
inline std::string QxTextAsRead(const std::string& bytes) {
#if defined(_WIN32)
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
#else
  return bytes;
#endif
}

#if defined(_WIN32)

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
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

// mkstemp with a fresh random name each time; the run-time's own gives
// the same names in every process, and parallel tests then meet.
extern "C" inline int __cdecl qx_mkstemp(char* pattern) {
  size_t n = strlen(pattern);
  if (n < 6 || strcmp(pattern + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static unsigned counter = 0;
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned seed = (unsigned)now.QuadPart ^ (GetCurrentProcessId() << 12) ^ (++counter * 2654435761u);
    for (int i = 0; i < 6; ++i) {
      pattern[n - 6 + i] = digits[seed % 36];
      seed = seed / 36 + 7919 * (i + 1) * (unsigned)now.LowPart;
    }
    int fd = _open(pattern, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}
#define mkstemp qx_mkstemp

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }

// A symbolic link, as the POSIX call makes one (Wine makes a real one).
inline int symlink(const char* target, const char* link) {
  DWORD attributes = GetFileAttributesA(target);
  DWORD flags = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                    ? SYMBOLIC_LINK_FLAG_DIRECTORY
                    : 0;
  return CreateSymbolicLinkA(link, target, flags) ? 0 : -1;
}

#endif
