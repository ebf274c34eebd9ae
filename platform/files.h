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
// QxOpenInput for a file that is read once from start to end (a message):
// the file is read only as far as the size it had when it was opened, so a
// file that fits the input's buffer takes one read and none more to find its
// end. Bytes added to the file while it is read are not seen; a file whose
// size says nothing (0, as many system files give) is read to its end.
QxInput QxOpenInputToSize(const char* path, QxReadMode mode);
// QxReadLine without the copy where it can do without: *line receives the
// bytes that QxReadLine(input, buffer, size) would have stored in buffer,
// terminated, either where they lie in the input's own buffer or, when they
// do not lie there whole, copied into buffer. They stay valid, and must not
// be changed, until the next call on the input.
size_t QxReadLineInPlace(QxInput input, char* buffer, size_t size, const char** line);
// Reads past the lines, as QxReadLine(input, buffer, size) gives them, that
// do not begin with the prefixLength bytes at prefix (ASCII letter case
// ignored), and hands out the first one that does as QxReadLineInPlace does;
// 0 when the file ends first. The prefix holds no line feed, carriage
// return or zero byte.
size_t QxReadLineBeginning(QxInput input, char* buffer, size_t size, const char* prefix,
                           size_t prefixLength, const char** line);
// The lines that QxReadLine(input, line, lineSize) gives one after another,
// each one's bytes up to its first zero byte appended at text + *length
// (*length grows and text stays terminated), until *length reaches stop or
// the file ends: the line that takes *length to stop or past it is the last
// one read. text must have room for stop + lineSize bytes.
void QxAppendLines(QxInput input, size_t lineSize, char* text, size_t* length, size_t stop);
// True when the last QxReadLine reached the end of the file: nothing is left.
bool QxInputAtEnd(QxInput input);
void QxCloseInput(QxInput input);

// Whole-file replacement, for files in folders that other accounts may
// control. The original is opened once, without following a symbolic link,
// and must be a regular file; its mode, owner and group come from that open
// file. The temporary file is created exclusively in the target's folder,
// through the folder itself, with mode 0600, and is given the original's
// owner, group and mode through its own descriptor before anything is written
// into it. The commit flushes and syncs the data, renames the temporary file
// over the target through the folder, and syncs the folder. No call after the
// create follows a name. Any failure leaves the target as it was; the
// temporary file is removed.
//
// Where the owner (or the group) cannot be kept, because the process may not
// give a file to another account, the replacement goes ahead only when the
// original's "other" bits already give all that the lost owner and group bits
// gave; otherwise nothing is replaced (QX_REPLACE_OWNER_LOST, error EPERM).
// A set-user-id or set-group-id bit is never given to a file whose owner or
// group could not be kept. On Windows the copy is given the original's
// security descriptor and attributes, then renamed over it in one step
// (MoveFileExA).
struct QxReplaceFile {
  // A fresh record (QxReplaceFile()) holds nothing open.
  FILE* stream = nullptr;       // write here; null when begin failed
  char tempPath[1100] = {};
  char targetPath[1100] = {};
  bool failed = false;          // set by writers when a write fails
  uint32_t error = 0;           // last-error code of the first failure
  // Kept by the platform between the calls.
  intptr_t folder = -1;         // the target's folder (POSIX), -1 when not open
  intptr_t original = -1;       // the original, open for reading; -1 when none or handed out
  bool hadOriginal = false;     // the target existed when it was opened
  bool readOnly = false;        // the original has no write bit / the read-only attribute
  bool durable = false;         // the data and the rename are synced to disk (dictionary saves)
  bool synced = false;          // the data has been flushed (and synced when durable)
  uint32_t mode = 0;            // the original's mode, owner and group (POSIX)
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t size = 0;            // the original's size when it was opened (0: none, or empty)
  uint64_t tempDevice = 0;      // tells at commit that the temporary name is still ours
  uint64_t tempInode = 0;
};

enum QxReplaceStatus {
  QX_REPLACE_OK = 0,
  QX_REPLACE_FAILED,      // error (and the last-error code) says why
  QX_REPLACE_TAKEN,       // the temporary name is taken: the caller may try another
  QX_REPLACE_LINK,        // the name is a symbolic link (a reparse point on Windows)
  QX_REPLACE_READ_ONLY,   // the original may not be written
  QX_REPLACE_OWNER_LOST,  // the owner or group could not be kept and a reader would be cut off
};

// Dictionary saves: one call opens the target (through a symbolic link the
// real file is replaced, not the link; a missing target is made) and creates
// a temporary file of a unique name (".NAME.xxxxxxxx.tmp") beside it. False
// (error set, nothing left open) when that cannot be done.
// textMode: on Windows line feeds are written as CR LF; elsewhere as they are.
bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode);

// Message files, step by step. Opens an existing regular file that is not a
// symbolic link, and its folder; read-only files are refused. Any status but
// OK leaves nothing open.
QxReplaceStatus QxReplaceOpenExisting(QxReplaceFile* file, const char* path);
// The original, for reading, from the descriptor that was checked; the
// caller closes it. Null when there is none (or it was handed out before).
QxInput QxReplaceOriginalInput(QxReplaceFile* file, QxReadMode mode);
// The original's next bytes as stored, from the descriptor that was checked,
// in one read of the file: at most size bytes into buffer, *got receiving
// how many (0 at the end of the file). False (error and the last-error code
// set) on a read error, or when the original was handed out or is not open.
// The original stays open for the commit to close.
bool QxReplaceReadOriginal(QxReplaceFile* file, char* buffer, size_t size, size_t* got);
// Creates the temporary file under tempPath, which must name a file in the
// target's folder. On TAKEN, OWNER_LOST and FAILED no temporary file is
// left, and the replacement stays open for another name or QxReplaceAbort.
QxReplaceStatus QxReplaceCreate(QxReplaceFile* file, const char* tempPath, bool textMode);

// A run of bytes to write.
struct QxBytes {
  const char* bytes;
  size_t length;
};
// Writes the parts one after another after what was written before, in as
// few writes of the file as the system allows (what the stream holds goes
// first); false (failed and error set) when they are not all written.
bool QxReplaceWrite(QxReplaceFile* file, const QxBytes* parts, size_t count);

// Flushes the data, and for a durable replacement (a dictionary save) syncs it
// to disk; false (error set) when it is not all written. A message file is not
// synced, as it never was: the mail server's queue owns its durability, and a
// sync per message would cost more than all the rest of its markup. The
// replacement stays open for QxReplaceAbort.
bool QxReplaceSync(QxReplaceFile* file);
// Commits (flushing first when not yet done; a durable one also syncs the
// folder after the rename); false (target untouched, temp
// removed, error set) on any failure. Either way nothing is left open.
bool QxReplaceCommit(QxReplaceFile* file);
void QxReplaceAbort(QxReplaceFile* file);

bool QxRemoveFile(const char* path);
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
