// platform/win32/files.cpp: files as the filter reads and writes them, on Windows.
// Input is read in binary mode through our own buffer with the CR LF to LF
// translation of text mode, so a 0x1A byte ends nothing (the C run-time's
// text mode would end the file there). Replacements go to a temporary file
// created exclusively in the target's folder and take the target's place
// only when whole, in one MoveFileExA rename, after the copy was given the
// target's security descriptor and attributes; a reparse point is never
// marked through.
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
#include <aclapi.h>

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

// ASCII letters in lower case, every other byte as it is.
static unsigned char FoldCase(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Windows reads the whole of the file as it comes, as QxOpenInput does.
QxInput QxOpenInputToSize(const char* path, QxReadMode mode) { return QxOpenInput(path, mode); }

size_t QxReadLineInPlace(QxInput input, char* buffer, size_t size, const char** line) {
  size_t got = QxReadLine(input, buffer, size);
  *line = buffer;
  return got;
}

size_t QxReadLineBeginning(QxInput input, char* buffer, size_t size, const char* prefix,
                           size_t prefixLength, const char** line) {
  *line = buffer;
  for (;;) {
    size_t got = QxReadLine(input, buffer, size);
    if (got == 0) return 0;
    size_t i = 0;
    while (i < prefixLength && i < got && FoldCase(buffer[i]) == FoldCase(prefix[i])) i++;
    if (i == prefixLength) return got;
  }
}

void QxAppendLines(QxInput input, size_t lineSize, char* text, size_t* length, size_t stop) {
  size_t have = *length;
  while (have < stop) {
    size_t got = QxReadLine(input, text + have, lineSize);
    if (got == 0) break;
    have += strnlen(text + have, got);
    text[have] = 0;
  }
  *length = have;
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

namespace {

void FailReplace(QxReplaceFile* file, DWORD err) {
  file->failed = true;
  if (file->error == 0) file->error = err ? err : ERROR_WRITE_FAULT;
}

// Fails the replacement with err and leaves the last-error code at its first failure.
QxReplaceStatus Refuse(QxReplaceFile* file, DWORD err, QxReplaceStatus status = QX_REPLACE_FAILED) {
  FailReplace(file, err);
  SetLastError(file->error);
  return status;
}

void ClearReplace(QxReplaceFile* file) { *file = QxReplaceFile(); }

// The part of path after its last "\" or "/": the name inside the folder.
const char* NameInFolder(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

void CloseOriginal(QxReplaceFile* file) {
  if (file->original != -1) CloseHandle(reinterpret_cast<HANDLE>(file->original));
  file->original = -1;
}

// Closes everything and deletes the temporary file; the error is kept.
void ReleaseReplace(QxReplaceFile* file) {
  if (file->stream != nullptr) fclose(file->stream);
  file->stream = nullptr;
  if (file->tempPath[0]) DeleteFileA(file->tempPath);
  file->tempPath[0] = 0;
  CloseOriginal(file);
}

uint32_t NextTempNumber() {
  static LONG counter = 0;
  uint32_t n = static_cast<uint32_t>(InterlockedIncrement(&counter));
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return n * 2654435761u ^ static_cast<uint32_t>(now.QuadPart) ^ static_cast<uint32_t>(GetCurrentProcessId()) << 16;
}

// Gives the temporary file the target's access list, and its owner and group
// where this account may set them, and the target's attributes. A part that
// cannot be kept leaves the copy with what its folder gave it.
void KeepSecurityAndAttributes(QxReplaceFile* file) {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoA(file->targetPath, SE_FILE_OBJECT, parts, &owner, &group, &dacl, nullptr,
                            &descriptor) == ERROR_SUCCESS) {
    if (SetNamedSecurityInfoA(file->tempPath, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr) != ERROR_SUCCESS)
      SetNamedSecurityInfoA(file->tempPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
    LocalFree(descriptor);
  }
  DWORD attributes = GetFileAttributesA(file->targetPath);
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kept) != 0)
    SetFileAttributesA(file->tempPath, attributes & kept);
}

}  // namespace

QxReplaceStatus QxReplaceOpenExisting(QxReplaceFile* file, const char* path) {
  ClearReplace(file);
  if (path == nullptr || path[0] == 0) return Refuse(file, ERROR_FILE_NOT_FOUND);
  if (strlen(path) >= sizeof file->targetPath) return Refuse(file, ERROR_FILENAME_EXCED_RANGE);
  strcpy(file->targetPath, path);
  // A reparse point (a symbolic link or a junction) is opened itself, not followed.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Refuse(file, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  QxReplaceStatus status = QX_REPLACE_OK;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    status = Refuse(file, ERROR_ACCESS_DENIED);
  } else if (!GetFileInformationByHandle(h, &info)) {
    status = Refuse(file, GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status = Refuse(file, ERROR_CANT_ACCESS_FILE, QX_REPLACE_LINK);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status = Refuse(file, ERROR_ACCESS_DENIED);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    file->readOnly = true;
    status = Refuse(file, ERROR_ACCESS_DENIED, QX_REPLACE_READ_ONLY);
  }
  if (status != QX_REPLACE_OK) {
    CloseHandle(h);
    file->targetPath[0] = 0;
    SetLastError(file->error);
    return status;
  }
  file->hadOriginal = true;
  file->original = reinterpret_cast<intptr_t>(h);
  file->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return QX_REPLACE_OK;
}

bool QxReplaceReadOriginal(QxReplaceFile* file, char* buffer, size_t size, size_t* got) {
  *got = 0;
  if (file->original == -1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD ask = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD read = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file->original), buffer, ask, &read, nullptr)) return false;
  *got = read;
  return true;
}

QxInput QxReplaceOriginalInput(QxReplaceFile* file, QxReadMode mode) {
  if (file->original == -1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  QxInput input = new (std::nothrow) QxInputRec;
  if (input == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  input->handle = reinterpret_cast<HANDLE>(file->original);
  input->mode = mode;
  input->start = input->end = 0;
  input->eof = false;
  file->original = -1;
  return input;
}

QxReplaceStatus QxReplaceCreate(QxReplaceFile* file, const char* tempPath, bool textMode) {
  if (file->targetPath[0] == 0 || file->stream != nullptr || tempPath == nullptr)
    return Refuse(file, ERROR_INVALID_HANDLE);
  // The temporary file lives in the target's folder.
  const char* name = NameInFolder(tempPath);
  size_t folderLength = static_cast<size_t>(NameInFolder(file->targetPath) - file->targetPath);
  if (static_cast<size_t>(name - tempPath) != folderLength || strncmp(tempPath, file->targetPath, folderLength) != 0 ||
      name[0] == 0)
    return Refuse(file, ERROR_INVALID_PARAMETER);
  if (strlen(tempPath) >= sizeof file->tempPath) return Refuse(file, ERROR_FILENAME_EXCED_RANGE);
  HANDLE h = CreateFileA(tempPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return QX_REPLACE_TAKEN;
    return Refuse(file, err);
  }
  strcpy(file->tempPath, tempPath);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | (textMode ? _O_TEXT : _O_BINARY));
  if (fd < 0) {
    CloseHandle(h);
  } else {
    file->stream = _fdopen(fd, textMode ? "w" : "wb");
    if (file->stream == nullptr) _close(fd);
  }
  if (file->stream == nullptr) {
    Refuse(file, ERROR_NOT_ENOUGH_MEMORY);
    DeleteFileA(file->tempPath);
    file->tempPath[0] = 0;
    return QX_REPLACE_FAILED;
  }
  return QX_REPLACE_OK;
}

bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode) {
  ClearReplace(file);
  file->durable = true;
  if (targetPath == nullptr || targetPath[0] == 0) {
    Refuse(file, ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (strlen(targetPath) >= sizeof file->targetPath) {
    Refuse(file, ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  DWORD attributes = GetFileAttributesA(targetPath);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Refuse(file, ERROR_ACCESS_DENIED);
    return false;
  }
  strcpy(file->targetPath, targetPath);
  file->hadOriginal = attributes != INVALID_FILE_ATTRIBUTES;
  const char* base = NameInFolder(targetPath);
  size_t folderLength = static_cast<size_t>(base - targetPath);
  size_t baseLength = std::min<size_t>(strlen(base), 200);
  if (folderLength + baseLength + 32 >= sizeof file->tempPath) {
    Refuse(file, ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  QxReplaceStatus status = QX_REPLACE_TAKEN;
  for (int attempt = 0; attempt < 100 && status == QX_REPLACE_TAKEN; ++attempt) {
    char tempPath[sizeof file->tempPath];
    snprintf(tempPath, sizeof tempPath, "%.*s.%.*s.%08x.tmp", static_cast<int>(folderLength), targetPath,
             static_cast<int>(baseLength), base, NextTempNumber());
    status = QxReplaceCreate(file, tempPath, textMode);
  }
  if (status == QX_REPLACE_OK) return true;
  if (status == QX_REPLACE_TAKEN) Refuse(file, ERROR_FILE_EXISTS);
  ReleaseReplace(file);
  SetLastError(file->error);
  return false;
}

bool QxReplaceSync(QxReplaceFile* file) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, ERROR_INVALID_HANDLE);
    SetLastError(file->error);
    return false;
  }
  if (!file->failed && (fflush(file->stream) != 0 || ferror(file->stream))) FailReplace(file, GetLastError());
  if (!file->failed && file->durable && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->stream)))))
    FailReplace(file, GetLastError());
  file->synced = !file->failed;
  if (file->failed) SetLastError(file->error);
  return !file->failed;
}

bool QxReplaceWrite(QxReplaceFile* file, const QxBytes* parts, size_t count) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, ERROR_INVALID_HANDLE);
    SetLastError(file->error);
    return false;
  }
  if (file->failed) return false;
  for (size_t i = 0; i < count; i++) {
    if (parts[i].length != 0 && fwrite(parts[i].bytes, 1, parts[i].length, file->stream) != parts[i].length) {
      FailReplace(file, GetLastError());
      return false;
    }
  }
  return true;
}

bool QxReplaceCommit(QxReplaceFile* file) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, ERROR_INVALID_HANDLE);
    ReleaseReplace(file);
    SetLastError(file->error);
    return false;
  }
  if (!file->synced) QxReplaceSync(file);
  FILE* stream = file->stream;
  file->stream = nullptr;
  if (fclose(stream) != 0 && !file->failed) FailReplace(file, GetLastError());
  // The original must not be held open while it is replaced.
  CloseOriginal(file);
  if (!file->failed) {
    // The copy takes the old file's place in one rename, so that a reader
    // finds the old file or the new one, never none (ReplaceFileA is a
    // sequence of renames: Wine's leaves the name missing for a while). The
    // old file's security descriptor and attributes are given to the copy
    // first; with no old file there is nothing to keep.
    if (GetFileAttributesA(file->targetPath) != INVALID_FILE_ATTRIBUTES) KeepSecurityAndAttributes(file);
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (file->durable ? MOVEFILE_WRITE_THROUGH : 0);
    BOOL moved = MoveFileExA(file->tempPath, file->targetPath, flags);
    if (!moved) FailReplace(file, GetLastError());
  }
  if (file->failed) {
    ReleaseReplace(file);
    SetLastError(file->error);
    return false;
  }
  file->tempPath[0] = 0;
  ReleaseReplace(file);
  return true;
}

void QxReplaceAbort(QxReplaceFile* file) { ReleaseReplace(file); }

bool QxRemoveFile(const char* path) { return DeleteFileA(path) != 0; }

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
