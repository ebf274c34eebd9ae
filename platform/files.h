// platform/files.h: files as the filter reads and writes them.
// Reading is buffered and line by line. In text mode a carriage return
// directly before a line feed is read as a line feed, as Windows text mode
// does, and no other byte is special (0x1A included); in binary mode bytes
// arrive as stored. Opening a folder as a file for reading fails, as on
// Windows. Every call sets the last-error code on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef struct QxInputRec* QxInput;

enum QxReadMode { QX_READ_TEXT = 0, QX_READ_BINARY = 1 };

// Null when the file cannot be opened or is not a regular file.
QxInput QxOpenInput(const char* path, QxReadMode mode);
// As fgets: reads at most size - 1 bytes, stopping after a line feed, and
// terminates the buffer. Returns the number of bytes stored (a zero byte
// inside the line counts as a byte); 0 at end of file or on a read error.
size_t QxReadLine(QxInput input, char* buffer, size_t size);
// True when the last QxReadLine reached the end of the file: nothing is left.
bool QxInputAtEnd(QxInput input);
void QxCloseInput(QxInput input);

// Whole-file replacement. A writer creates a temporary file of a unique name
// in the folder of the target (of the target's real file when the path is a
// symbolic link), writes it, and commits: flush, sync, close, give it the old
// file's permission bits and rename it over the target in one step. Any
// failure leaves the target as it was; the temporary file is removed.
struct QxReplaceFile {
  FILE* stream;          // write here; null when begin failed
  char tempPath[1100];
  char targetPath[1100];
  bool failed;           // set by writers when a write fails
  uint32_t error;        // last-error code of the first failure
};
// textMode: on Windows line feeds are written as CR LF; elsewhere as they are.
bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode);
// Commits; false (target untouched, temp removed, error set) on any failure.
bool QxReplaceCommit(QxReplaceFile* file);
void QxReplaceAbort(QxReplaceFile* file);

// Creates path exclusively (never truncating an existing file), for writing
// in binary mode, without following a symbolic link. Null when it exists or
// cannot be made.
FILE* QxCreateExclusive(const char* path);
// Renames from over to in one step (rename / MoveFileExA with replace). On
// POSIX from first takes the permission bits of an existing to.
bool QxReplaceByRename(const char* from, const char* to);
bool QxRemoveFile(const char* path);
// The Windows read-only attribute; on POSIX a file with no write bit.
bool QxIsReadOnly(const char* path);
bool QxFileExists(const char* path);
bool QxIsDirectory(const char* path);
// True when an open stream reads or writes a file on disk (not a pipe, a
// terminal or a device).
bool QxStreamIsDiskFile(FILE* stream);

// Directory search, as FindFirstFileA / FindNextFileA on "folder\*.*", with
// the entries sorted byte-wise by name. On POSIX "." and ".." are listed
// first, as Windows lists them. An entry that is a folder (or a symbolic
// link to one) carries QX_ATTRIBUTE_DIRECTORY.
enum : uint32_t { QX_ATTRIBUTE_DIRECTORY = 16, QX_ATTRIBUTE_NORMAL = 128 };
typedef struct QxDirSearchRec* QxDirSearch;
struct QxDirEntry {
  char name[260];
  uint32_t attributes;
};
// Null when the folder cannot be searched.
QxDirSearch QxDirOpen(const char* folder);
// False when no entry is left.
bool QxDirNext(QxDirSearch search, QxDirEntry* entry);
void QxDirClose(QxDirSearch search);

// The path separator this platform writes between folder and file name.
extern const char QX_PATH_SEPARATOR;
