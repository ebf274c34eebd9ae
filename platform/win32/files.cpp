// platform/win32/files.cpp: files as the filter reads and writes them, on Windows.
// Input is read in binary mode through our own buffer with the CR LF to LF
// translation of text mode, so a 0x1A byte ends nothing (the C run-time's
// text mode would end the file there). Replacements go to a unique temporary
// file in the target's folder and are moved over the target only when whole.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/files.h"

const char QX_PATH_SEPARATOR = '\\';

namespace {
const size_t kInputBuffer = 65536;
}

struct QxInputRec {
  HANDLE handle;
  QxReadMode mode;
  unsigned char buffer[kInputBuffer];
  size_t start;
  size_t end;
  bool eof;
};

static bool FillInput(QxInput input) {
  if (input->eof) return false;
  if (input->start < input->end) {
    memmove(input->buffer, input->buffer + input->start, input->end - input->start);
    input->end -= input->start;
  } else {
    input->end = 0;
  }
  input->start = 0;
  DWORD got = 0;
  if (!ReadFile(input->handle, input->buffer + input->end, static_cast<DWORD>(kInputBuffer - input->end),
                &got, nullptr) ||
      got == 0) {
    input->eof = true;
    return false;
  }
  input->end += got;
  return true;
}

QxInput QxOpenInput(const char* path, QxReadMode mode) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, as fopen fails on one.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // A named pipe or a device (CON, COM1) could hold the first read for ever:
  // only a file on disk is read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  QxInput input = new (std::nothrow) QxInputRec;
  if (input == nullptr) {
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  input->handle = h;
  input->mode = mode;
  input->start = input->end = 0;
  input->eof = false;
  return input;
}

size_t QxReadLine(QxInput input, char* buffer, size_t size) {
  if (input == nullptr || buffer == nullptr || size == 0) return 0;
  size_t n = 0;
  while (n + 1 < size) {
    if (input->start >= input->end && !FillInput(input)) break;
    unsigned char c = input->buffer[input->start];
    if (c == '\r' && input->mode == QX_READ_TEXT) {
      // A carriage return directly before a line feed is read as the line feed.
      if (input->start + 1 >= input->end) FillInput(input);
      if (input->start + 1 < input->end && input->buffer[input->start + 1] == '\n') {
        input->start++;
        c = '\n';
      }
    }
    input->start++;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return n;
}

bool QxInputAtEnd(QxInput input) {
  if (input == nullptr) return true;
  if (input->start < input->end) return false;
  return !FillInput(input);
}

void QxCloseInput(QxInput input) {
  if (input == nullptr) return;
  CloseHandle(input->handle);
  delete input;
}

static std::string FolderOf(const char* path) {
  const char* cut = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  if (cut == nullptr) return ".";
  return std::string(path, cut - path + 1);
}

bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode) {
  file->stream = nullptr;
  file->tempPath[0] = 0;
  file->failed = false;
  file->error = 0;
  if (targetPath == nullptr || strlen(targetPath) >= sizeof file->targetPath) {
    file->error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  strcpy(file->targetPath, targetPath);
  DWORD attributes = GetFileAttributesA(targetPath);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    file->error = ERROR_ACCESS_DENIED;
    return false;
  }
  std::string folder = FolderOf(targetPath);
  char temp[MAX_PATH + 16];
  if (folder.size() >= MAX_PATH - 14 || GetTempFileNameA(folder.c_str(), "qx", 0, temp) == 0) {
    file->error = GetLastError();
    return false;
  }
  strncpy(file->tempPath, temp, sizeof file->tempPath - 1);
  file->tempPath[sizeof file->tempPath - 1] = 0;
  file->stream = fopen(file->tempPath, textMode ? "w" : "wb");
  if (file->stream == nullptr) {
    file->error = GetLastError();
    DeleteFileA(file->tempPath);
    return false;
  }
  return true;
}

bool QxReplaceCommit(QxReplaceFile* file) {
  if (file->stream == nullptr) return false;
  bool ok = !file->failed;
  if (fflush(file->stream) != 0 || ferror(file->stream)) ok = false;
  if (ok && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->stream))))) ok = false;
  if (fclose(file->stream) != 0) ok = false;
  file->stream = nullptr;
  if (ok && !MoveFileExA(file->tempPath, file->targetPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ok = false;
  if (!ok) {
    if (file->error == 0) file->error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    DeleteFileA(file->tempPath);
  }
  return ok;
}

void QxReplaceAbort(QxReplaceFile* file) {
  if (file->stream != nullptr) fclose(file->stream);
  file->stream = nullptr;
  if (file->tempPath[0]) DeleteFileA(file->tempPath);
}

FILE* QxCreateExclusive(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);
  return f;
}

bool QxReplaceByRename(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool QxRemoveFile(const char* path) { return DeleteFileA(path) != 0; }

bool QxIsReadOnly(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// Anything of that name, a folder included, as stat finds it on POSIX.
bool QxFileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool QxIsDirectory(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool QxStreamIsDiskFile(FILE* stream) {
  if (stream == nullptr) return false;
  intptr_t handle = _get_osfhandle(_fileno(stream));
  return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK;
}

struct QxDirSearchRec {
  std::vector<QxDirEntry> entries;
  size_t next;
};

QxDirSearch QxDirOpen(const char* folder) {
  std::string pattern = std::string(folder ? folder : "") + "\\*.*";
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  QxDirSearch search = new (std::nothrow) QxDirSearchRec;
  if (search == nullptr) {
    FindClose(h);
    return nullptr;
  }
  search->next = 0;
  do {
    QxDirEntry entry;
    strncpy(entry.name, data.cFileName, sizeof entry.name - 1);
    entry.name[sizeof entry.name - 1] = 0;
    entry.attributes = data.dwFileAttributes;
    search->entries.push_back(entry);
  } while (FindNextFileA(h, &data));
  FindClose(h);
  // Windows lists names without regard to case; runs must be reproducible
  // across platforms, so the order is byte-wise.
  std::sort(search->entries.begin(), search->entries.end(), [](const QxDirEntry& a, const QxDirEntry& b) {
    return strcmp(a.name, b.name) < 0;
  });
  return search;
}

bool QxDirNext(QxDirSearch search, QxDirEntry* entry) {
  if (search == nullptr || search->next >= search->entries.size()) return false;
  *entry = search->entries[search->next++];
  return true;
}

void QxDirClose(QxDirSearch search) { delete search; }
