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
#include <process.h>
#include <windows.h>

#include "platform/registry_admin.h"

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

// The words of a command written as for sh: blanks separate words, single
// or double quotes keep blanks (and each other) inside one.
inline std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0; else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// One argument quoted for a Windows command line (the rules of CommandLineToArgvW).
inline std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// The Windows command line for a command written for the POSIX build: the
// programs of the build get their .exe name; qxreg, which speaks reg.exe's
// syntax, becomes Wine's own reg.exe, with HKLM mapped to the private test
// key that QX_REGISTRY selects (made first, so the library finds it).
inline std::string WindowsCommandLine(const std::string& commandLine) {
  std::vector<std::string> words = ShellWords(commandLine);
  if (words.empty()) return "";
  std::string& program = words[0];
  bool registryTool = program.size() >= 6 && program.compare(program.size() - 6, 6, "/qxreg") == 0;
  if (registryTool) {
    program = "reg";
    QxRegKeyExists("SOFTWARE");
    const char* env = getenv("QX_REGISTRY");
    std::string name;
    for (const char* p = env ? env : ""; *p; ++p) name += (*p == '/' || *p == '\\' || *p == ':') ? '_' : *p;
    if (name.size() > 200) name = name.substr(name.size() - 200);
    for (size_t i = 1; i < words.size(); ++i) {
      if (env != nullptr && words[i].compare(0, 5, "HKLM\\") == 0)
        words[i] = "HKCU\\Software\\QxbayesTest\\" + name + "\\" + words[i].substr(5);
    }
  } else if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) {
    program += ".exe";
  }
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + QuoteArgument(word);
  return line;
}

inline HANDLE InheritableFile(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.empty() ? "NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the command with the given standard handles; null on failure.
inline HANDLE StartProgram(const std::string& commandLine, HANDLE input, HANDLE output,
                           HANDLE error = nullptr) {
  std::string line = WindowsCommandLine(commandLine);
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back(0);
  STARTUPINFOA start;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = input;
  start.hStdOutput = output;
  start.hStdError = error ? error : output;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

inline int WaitForProgram(HANDLE process) {
  if (process == nullptr) return 127;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 128;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return (int)code;
}

// Runs a command written for sh (program and arguments, quoted as sh
// quotes them) with standard input from inputPath (empty: none) and the
// output into outputPath, errors into errorPath (empty: with the output).
// Returns the exit status, 127 when it cannot be started.
inline int QxRunCommand(const std::string& commandLine, const std::string& inputPath,
                        const std::string& outputPath, const std::string& errorPath = "") {
  HANDLE input = InheritableFile(inputPath, false);
  HANDLE output = InheritableFile(outputPath, true);
  HANDLE error = errorPath.empty() ? nullptr : InheritableFile(errorPath, true);
  int status = WaitForProgram(StartProgram(commandLine, input, output, error));
  CloseHandle(input);
  CloseHandle(output);
  if (error) CloseHandle(error);
  return status;
}

// A symbolic link, as the POSIX call makes one (Wine makes a real one).
inline int symlink(const char* target, const char* link) {
  DWORD attributes = GetFileAttributesA(target);
  DWORD flags = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                    ? SYMBOLIC_LINK_FLAG_DIRECTORY
                    : 0;
  return CreateSymbolicLinkA(link, target, flags) ? 0 : -1;
}

#endif
