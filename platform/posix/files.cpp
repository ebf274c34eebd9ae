// platform/posix/files.cpp: files as the filter reads and writes them.
// Input is read(2) through one 64 KB buffer per open file and handed out a
// run at a time (memchr for the line end, memcpy for the bytes); text mode
// turns a carriage return directly before a line feed into nothing, and no
// other byte is special. A replacement works through descriptors only: the
// folder is opened once, the original is opened in it without following a
// link, and the temporary file is created in it (0600, exclusive), given the
// original's owner and mode by its own descriptor, synced and renamed over
// the target through the folder. Every name is looked up once; the folder's
// owner may swap names at any moment, so nothing may be done by name twice.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/posix/regular_file.h"

extern const char QX_PATH_SEPARATOR = '/';

#define QX_INPUT_BUFFER 65536
#define QX_NO_RESTORE SIZE_MAX

struct QxInputRec {
  int fd;
  QxReadMode mode;
  bool eof;       // read(2) has returned 0 (or failed), or the size to read is read
  size_t pos;
  size_t len;
  uint64_t left;  // bytes still to read before the end is taken as reached; 0: no bound
  uint64_t fills; // reads that brought bytes in
  // A line handed out in place is terminated in the buffer; the byte its
  // terminator covers goes back before anything else is read.
  size_t restoreAt;
  unsigned char restoreByte;
  unsigned char buffer[QX_INPUT_BUFFER + 1];   // one more for the terminator after a full buffer
};

namespace {

// Refills the buffer when it is used up; false when no byte is left.
bool Fill(QxInputRec* in) {
  if (in->pos < in->len) return true;
  if (in->eof) return false;
  in->pos = 0;
  in->len = 0;
  size_t ask = QX_INPUT_BUFFER;
  if (in->left != 0 && in->left < ask) ask = static_cast<size_t>(in->left);
  for (;;) {
    ssize_t got = read(in->fd, in->buffer, ask);
    if (got > 0) {
      in->len = static_cast<size_t>(got);
      in->fills++;
      if (in->left != 0) {
        // Once the size the file had when opened is read, nothing more is asked.
        in->left -= in->len;
        if (in->left == 0) in->eof = true;
      }
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    in->eof = true;
    return false;
  }
}

void Restore(QxInputRec* in) {
  if (in->restoreAt == QX_NO_RESTORE) return;
  in->buffer[in->restoreAt] = in->restoreByte;
  in->restoreAt = QX_NO_RESTORE;
}

// An input over an open descriptor, which it then owns; null (errno set) when
// there is no memory for it.
QxInput NewInput(int fd, QxReadMode mode) {
  QxInputRec* in = static_cast<QxInputRec*>(malloc(sizeof(QxInputRec)));
  if (in == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  in->fd = fd;
  in->mode = mode;
  in->eof = false;
  in->pos = 0;
  in->len = 0;
  in->left = 0;
  in->fills = 0;
  in->restoreAt = QX_NO_RESTORE;
  in->restoreByte = 0;
  return in;
}

QxInput OpenInput(const char* path, QxReadMode mode, uint64_t* size) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool notRegular;
  int fd = QxOpenRegularFile(path, &notRegular, size);
  if (fd < 0) return nullptr;
  QxInput in = NewInput(fd, mode);
  if (in == nullptr) close(fd);
  return in;
}

}  // namespace

QxInput QxOpenInput(const char* path, QxReadMode mode) {
  return OpenInput(path, mode, nullptr);
}

QxInput QxOpenInputToSize(const char* path, QxReadMode mode) {
  uint64_t size = 0;
  QxInput in = OpenInput(path, mode, &size);
  if (in != nullptr) in->left = size;
  return in;
}

namespace {

// The next line as it lies in the buffer from its position, for a room of
// size bytes (the buffer must hold a byte there: Fill). through is the
// bytes QxReadLine would take for it: up to its line feed within the room,
// or the room's worth of bytes, or the last bytes of the file, with no
// carriage return at the end of the run that a line feed in the next read
// could take away; 0 when the line does not lie there whole, and only
// QxReadLine can read it. crlf: text mode turns its last two bytes into one
// line feed.
struct BufferedLine {
  unsigned char* run;
  size_t through;
  bool crlf;
};

BufferedLine NextLine(QxInput input, size_t size) {
  const bool text = input->mode == QX_READ_TEXT;
  BufferedLine next;
  next.run = input->buffer + input->pos;
  size_t window = input->len - input->pos;
  const bool roomFull = window >= size - 1;
  if (roomFull) window = size - 1;
  const unsigned char* lineFeed = static_cast<const unsigned char*>(memchr(next.run, '\n', window));
  next.crlf = false;
  if (lineFeed != nullptr) {
    next.through = static_cast<size_t>(lineFeed - next.run) + 1;
    next.crlf = text && next.through >= 2 && next.run[next.through - 2] == '\r';
  } else if ((roomFull || input->eof) && !(text && next.run[window - 1] == '\r')) {
    next.through = window;
  } else {
    next.through = 0;
  }
  return next;
}

}  // namespace

// The line as QxReadLine would store it, left in the buffer when it lies
// there whole: up to a line feed within the room, or the room's worth of
// bytes, or the last bytes of the file, with no carriage return at the end
// of the run that a line feed in the next read could take away. Anything
// else is copied by QxReadLine.
size_t QxReadLineInPlace(QxInput input, char* buffer, size_t size, const char** line) {
  *line = buffer;
  if (input == nullptr || buffer == nullptr || size == 0) return QxReadLine(input, buffer, size);
  Restore(input);
  if (size < 2 || !Fill(input)) return QxReadLine(input, buffer, size);
  const BufferedLine next = NextLine(input, size);
  if (next.through == 0) return QxReadLine(input, buffer, size);
  unsigned char* run = next.run;
  input->pos += next.through;
  if (next.crlf) {
    // The carriage return becomes the line feed, the line feed the
    // terminator: both bytes are used up, so neither is restored.
    run[next.through - 2] = '\n';
    run[next.through - 1] = 0;
    *line = reinterpret_cast<const char*>(run);
    return next.through - 1;
  }
  const size_t kept = next.through;
  input->restoreAt = static_cast<size_t>(run + kept - input->buffer);
  input->restoreByte = run[kept];
  run[kept] = 0;
  *line = reinterpret_cast<const char*>(run);
  return kept;
}

// Copies whole runs out of the buffer: up to the line feed, or as much as
// the buffer and the room allow. In text mode the one carriage return that
// can vanish is the one just before a line feed, so only a carriage return
// at the end of a run needs a look at the byte after it.
size_t QxReadLine(QxInput input, char* buffer, size_t size) {
  if (input == nullptr || buffer == nullptr || size == 0) return 0;
  Restore(input);
  const bool text = input->mode == QX_READ_TEXT;
  size_t stored = 0;
  while (stored + 1 < size) {
    if (!Fill(input)) break;
    const unsigned char* run = input->buffer + input->pos;
    size_t window = input->len - input->pos;
    if (window > size - 1 - stored) window = size - 1 - stored;
    const unsigned char* lineFeed = static_cast<const unsigned char*>(memchr(run, '\n', window));
    if (lineFeed != nullptr) {
      size_t through = static_cast<size_t>(lineFeed - run) + 1;
      size_t kept = through;
      if (text && through >= 2 && run[through - 2] == '\r') {
        kept = through - 1;
        memcpy(buffer + stored, run, kept - 1);
        buffer[stored + kept - 1] = '\n';
      } else {
        memcpy(buffer + stored, run, through);
      }
      stored += kept;
      input->pos += through;
      break;
    }
    size_t plain = window;
    if (text && run[window - 1] == '\r') plain = window - 1;
    memcpy(buffer + stored, run, plain);
    stored += plain;
    input->pos += plain;
    if (plain == window) continue;
    // A carriage return at the end of the run: dropped when a line feed
    // follows it (which then ends the line), kept otherwise.
    input->pos++;
    if (Fill(input) && input->buffer[input->pos] == '\n') continue;
    buffer[stored++] = '\r';
  }
  buffer[stored] = 0;
  return stored;
}

// ASCII letters in lower case, every other byte as it is.
inline unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The first length bytes begin with the prefix, ASCII letter case ignored.
inline bool BeginsFolded(const unsigned char* bytes, size_t length, const unsigned char* prefix,
                         size_t prefixLength) {
  size_t i = 0;
  while (i < prefixLength && i < length && FoldCase(bytes[i]) == FoldCase(prefix[i])) i++;
  return i == prefixLength;
}

// Lines are looked at where they lie in the buffer: the prefix holds none of
// the bytes that text mode or the terminator change, so the bytes as stored
// tell a match as well as the line handed out would. A line that does not
// lie there whole is read (and looked at) as QxReadLine reads it; the line
// that matches is handed out by QxReadLineInPlace.
size_t QxReadLineBeginning(QxInput input, char* buffer, size_t size, const char* prefix,
                           size_t prefixLength, const char** line) {
  *line = buffer;
  const unsigned char* wanted = reinterpret_cast<const unsigned char*>(prefix);
  const unsigned char* copied = reinterpret_cast<const unsigned char*>(buffer);
  if (input == nullptr || buffer == nullptr || size < 2) {
    for (;;) {
      size_t got = QxReadLine(input, buffer, size);
      if (got == 0) return 0;
      if (BeginsFolded(copied, got, wanted, prefixLength)) return got;
    }
  }
  for (;;) {
    Restore(input);
    if (!Fill(input)) {
      buffer[0] = 0;
      return 0;
    }
    const BufferedLine next = NextLine(input, size);
    if (next.through == 0) {
      size_t got = QxReadLine(input, buffer, size);
      if (got == 0) return 0;
      if (BeginsFolded(copied, got, wanted, prefixLength)) return got;
      continue;
    }
    if (BeginsFolded(next.run, next.through, wanted, prefixLength)) {
      return QxReadLineInPlace(input, buffer, size, line);
    }
    input->pos += next.through;
  }
}

// Copies each line straight from the buffer into the text. A zero byte is
// looked for once per buffer and then only in the lines that hold one;
// whatever QxReadLineInPlace would copy goes through QxReadLine, into the
// text itself.
void QxAppendLines(QxInput input, size_t lineSize, char* text, size_t* length, size_t stop) {
  size_t have = *length;
  if (input == nullptr || lineSize < 2) return;
  Restore(input);
  uint64_t scanned = 0;   // the read whose bytes were last looked through for a zero
  size_t zeroAt = 0;      // the first zero at or after pos in them (len: none)
  while (have < stop) {
    if (!Fill(input)) break;
    if (scanned != input->fills || zeroAt < input->pos) {
      // New bytes, or the zero found is behind: the next one from here.
      const void* zero = memchr(input->buffer + input->pos, 0, input->len - input->pos);
      zeroAt = zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(zero) -
                                                     input->buffer)
                               : input->len;
      scanned = input->fills;
    }
    const BufferedLine next = NextLine(input, lineSize);
    if (next.through == 0) {
      // A line that goes on in the next read, or a carriage return at the
      // end of the run: read as QxReadLine reads it.
      size_t got = QxReadLine(input, text + have, lineSize);
      if (got == 0) break;
      have += strnlen(text + have, got);
      text[have] = 0;
      continue;
    }
    const unsigned char* run = next.run;
    const size_t through = next.through;   // bytes taken from the buffer
    const bool crlf = next.crlf;
    const size_t kept = crlf ? through - 1 : through;   // bytes of the line
    size_t take = kept;
    if (zeroAt < input->pos + through) take = zeroAt - input->pos;   // cut at the zero
    if (crlf && take == kept) {
      memcpy(text + have, run, kept - 1);
      text[have + kept - 1] = '\n';
    } else {
      memcpy(text + have, run, take);
    }
    have += take;
    text[have] = 0;
    input->pos += through;
  }
  *length = have;
}

bool QxInputAtEnd(QxInput input) {
  if (input == nullptr) return true;
  Restore(input);
  return !Fill(input);
}

void QxCloseInput(QxInput input) {
  if (input == nullptr) return;
  close(input->fd);
  free(input);
}

namespace {

void FailReplace(QxReplaceFile* file, int err) {
  file->failed = true;
  if (file->error == 0) file->error = static_cast<uint32_t>(err);
}

// Fails the replacement with err and leaves errno at its first failure.
QxReplaceStatus Refuse(QxReplaceFile* file, int err, QxReplaceStatus status = QX_REPLACE_FAILED) {
  FailReplace(file, err);
  errno = static_cast<int>(file->error);
  return status;
}

void CloseDescriptor(intptr_t* fd) {
  if (*fd >= 0) close(static_cast<int>(*fd));
  *fd = -1;
}

void ClearReplace(QxReplaceFile* file) { *file = QxReplaceFile(); }

// The part of path after its last "/": the name inside the folder.
const char* NameInFolder(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

uint32_t NextTempNumber() {
  static uint32_t counter = 0;
  uint32_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return n * 2654435761u ^ static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16;
}

// The process's file mode creation mask, read without changing it (umask(2)
// would change it for every thread for a moment).
mode_t CurrentUmask() {
  mode_t mask = 022;
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char text[4096];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return mask;
  text[got] = 0;
  const char* line = strstr(text, "\nUmask:");
  if (line != nullptr) mask = static_cast<mode_t>(strtoul(line + 7, nullptr, 8) & 0777);
  return mask;
}

// Opens the folder of file->targetPath, then the original inside it without
// following a link and without blocking (a FIFO of that name cannot hang
// us). forReading: the descriptor is kept for reading the original;
// otherwise only its type, mode and owner are wanted. A missing original is
// an error unless allowMissing.
QxReplaceStatus OpenTarget(QxReplaceFile* file, bool forReading, bool allowMissing) {
  const char* path = file->targetPath;
  const char* name = NameInFolder(path);
  if (name[0] == 0) return Refuse(file, EISDIR);
  char folder[sizeof file->targetPath];
  size_t folderLength = static_cast<size_t>(name - path);
  if (folderLength == 0) {
    strcpy(folder, ".");
  } else {
    memcpy(folder, path, folderLength);
    // "/" stays itself; "a/b/" becomes "a/b".
    folder[folderLength > 1 ? folderLength - 1 : 1] = 0;
  }
  int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  // A folder that may be searched and written but not listed.
  if (dirFd < 0 && errno == EACCES) dirFd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (dirFd < 0) return Refuse(file, errno);
  file->folder = dirFd;

  int flags = O_NOFOLLOW | O_CLOEXEC;
#ifdef O_PATH
  // O_PATH opens nothing but the name: no device is woken, no read right needed.
  flags |= forReading ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
#else
  flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif
  int fd = openat(dirFd, name, flags);
  struct stat info;
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && allowMissing) return QX_REPLACE_OK;
    // O_NOFOLLOW refuses a link with ELOOP; tell it from a loop in the folders.
    if (err == ELOOP && fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
      return Refuse(file, ELOOP, QX_REPLACE_LINK);
    return Refuse(file, err);
  }
  if (fstat(fd, &info) != 0) {
    int err = errno;
    close(fd);
    return Refuse(file, err);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    // O_PATH with O_NOFOLLOW opens a link itself.
    if (S_ISLNK(info.st_mode)) return Refuse(file, ELOOP, QX_REPLACE_LINK);
    return Refuse(file, S_ISDIR(info.st_mode) ? EISDIR : EACCES);
  }
  file->hadOriginal = true;
  file->mode = static_cast<uint32_t>(info.st_mode & 07777);
  file->owner = static_cast<uint32_t>(info.st_uid);
  file->group = static_cast<uint32_t>(info.st_gid);
  file->size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  file->readOnly = (info.st_mode & 0222) == 0;
  if (forReading) {
    file->original = fd;
  } else {
    close(fd);
  }
  return QX_REPLACE_OK;
}

// Gives the new file fd the original's owner, group and mode, or refuses
// when that cannot be done without cutting a reader off. The owner comes
// first, as a change of owner clears the set-id bits.
QxReplaceStatus GiveOriginalsOwnerAndMode(QxReplaceFile* file, int fd, const struct stat& created) {
  if (!file->hadOriginal) {
    // A new file gets what a plain create would have given it.
    if (fchmod(fd, 0666 & ~CurrentUmask()) != 0) return Refuse(file, errno);
    return QX_REPLACE_OK;
  }
  uid_t owner = static_cast<uid_t>(file->owner);
  gid_t group = static_cast<gid_t>(file->group);
  bool ownerKept = created.st_uid == owner;
  bool groupKept = created.st_gid == group;
  if (!ownerKept || !groupKept) {
    // Root may give the file to anyone; another process only to a group of
    // its own, and only a file it owns already.
    bool changed = false;
    if (geteuid() == 0) {
      changed = fchown(fd, owner, group) == 0;
    } else if (ownerKept) {
      changed = fchown(fd, static_cast<uid_t>(-1), group) == 0;
    }
    struct stat now;
    if (changed && fstat(fd, &now) == 0) {
      ownerKept = now.st_uid == owner;
      groupKept = now.st_gid == group;
    }
  }
  uint32_t mode = file->mode;
  uint32_t ownerBits = (mode >> 6) & 7, groupBits = (mode >> 3) & 7, otherBits = mode & 7;
  // What the accounts that lose their place had must already be everyone's.
  uint32_t lost = 0;
  if (!ownerKept) lost |= ownerBits | groupBits;
  if (!groupKept) lost |= groupBits;
  if ((otherBits & lost) != lost) return Refuse(file, EPERM, QX_REPLACE_OWNER_LOST);
  if (!ownerKept || !groupKept) mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return Refuse(file, errno);
  return QX_REPLACE_OK;
}

// Removes the temporary name, only while it is still the file we made.
void RemoveTemporary(QxReplaceFile* file) {
  if (file->tempPath[0] == 0) return;
  const char* name = NameInFolder(file->tempPath);
  struct stat info;
  if (file->folder >= 0 && fstatat(static_cast<int>(file->folder), name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<uint64_t>(info.st_dev) == file->tempDevice &&
      static_cast<uint64_t>(info.st_ino) == file->tempInode)
    unlinkat(static_cast<int>(file->folder), name, 0);
  file->tempPath[0] = 0;
}

// Closes everything and removes the temporary file; the error is kept.
void ReleaseReplace(QxReplaceFile* file) {
  if (file->stream != nullptr) fclose(file->stream);
  file->stream = nullptr;
  RemoveTemporary(file);
  CloseDescriptor(&file->original);
  CloseDescriptor(&file->folder);
}

}  // namespace

QxReplaceStatus QxReplaceOpenExisting(QxReplaceFile* file, const char* path) {
  ClearReplace(file);
  if (path == nullptr || path[0] == 0) return Refuse(file, ENOENT);
  if (strlen(path) >= sizeof file->targetPath) return Refuse(file, ENAMETOOLONG);
  strcpy(file->targetPath, path);
  QxReplaceStatus status = OpenTarget(file, true, false);
  if (status == QX_REPLACE_OK && file->readOnly) status = Refuse(file, EACCES, QX_REPLACE_READ_ONLY);
  if (status != QX_REPLACE_OK) {
    ReleaseReplace(file);
    errno = static_cast<int>(file->error);
  }
  return status;
}

QxInput QxReplaceOriginalInput(QxReplaceFile* file, QxReadMode mode) {
  if (file->original < 0) {
    errno = EBADF;
    return nullptr;
  }
  QxInput input = NewInput(static_cast<int>(file->original), mode);
  if (input != nullptr) file->original = -1;
  return input;
}

bool QxReplaceReadOriginal(QxReplaceFile* file, char* buffer, size_t size, size_t* got) {
  *got = 0;
  if (file->original < 0) {
    errno = EBADF;
    return false;
  }
  for (;;) {
    ssize_t n = read(static_cast<int>(file->original), buffer, size);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

QxReplaceStatus QxReplaceCreate(QxReplaceFile* file, const char* tempPath, bool textMode) {
  (void)textMode;  // line feeds are written as they are here
  if (file->folder < 0 || file->stream != nullptr || tempPath == nullptr) return Refuse(file, EBADF);
  // The temporary file lives in the target's folder, named inside it.
  const char* name = NameInFolder(tempPath);
  size_t folderLength = static_cast<size_t>(NameInFolder(file->targetPath) - file->targetPath);
  if (static_cast<size_t>(name - tempPath) != folderLength || strncmp(tempPath, file->targetPath, folderLength) != 0 ||
      name[0] == 0)
    return Refuse(file, EINVAL);
  if (strlen(tempPath) >= sizeof file->tempPath) return Refuse(file, ENAMETOOLONG);
  int dirFd = static_cast<int>(file->folder);
  int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return QX_REPLACE_TAKEN;
    return Refuse(file, errno);
  }
  struct stat created;
  if (fstat(fd, &created) != 0) {
    int err = errno;
    close(fd);
    unlinkat(dirFd, name, 0);
    return Refuse(file, err);
  }
  strcpy(file->tempPath, tempPath);
  file->tempDevice = static_cast<uint64_t>(created.st_dev);
  file->tempInode = static_cast<uint64_t>(created.st_ino);
  QxReplaceStatus status = GiveOriginalsOwnerAndMode(file, fd, created);
  if (status == QX_REPLACE_OK) {
    file->stream = fdopen(fd, "wb");
    if (file->stream == nullptr) status = Refuse(file, errno);
  }
  if (status != QX_REPLACE_OK) {
    close(fd);
    RemoveTemporary(file);
    errno = static_cast<int>(file->error);
  }
  return status;
}

bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode) {
  ClearReplace(file);
  file->durable = true;
  if (targetPath == nullptr || targetPath[0] == 0) {
    Refuse(file, ENOENT);
    return false;
  }
  // Through a symbolic link the real file is replaced, not the link.
  struct stat info;
  const char* real = targetPath;
  char resolved[PATH_MAX];
  if (lstat(targetPath, &info) == 0 && S_ISLNK(info.st_mode)) {
    if (realpath(targetPath, resolved) == nullptr) {
      Refuse(file, errno);
      return false;
    }
    real = resolved;
  }
  if (strlen(real) >= sizeof file->targetPath) {
    Refuse(file, ENAMETOOLONG);
    return false;
  }
  strcpy(file->targetPath, real);
  QxReplaceStatus status = OpenTarget(file, false, true);
  // The link was resolved above: a link here was put there since.
  if (status == QX_REPLACE_LINK) status = QX_REPLACE_FAILED;
  const char* base = NameInFolder(real);
  size_t folderLength = static_cast<size_t>(base - real);
  size_t baseLength = std::min<size_t>(strlen(base), 200);
  if (status == QX_REPLACE_OK && folderLength + baseLength + 32 >= sizeof file->tempPath)
    status = Refuse(file, ENAMETOOLONG);
  for (int attempt = 0; attempt < 100 && (status == QX_REPLACE_OK || status == QX_REPLACE_TAKEN); ++attempt) {
    char tempPath[sizeof file->tempPath];
    snprintf(tempPath, sizeof tempPath, "%.*s.%.*s.%08x.tmp", static_cast<int>(folderLength), real,
             static_cast<int>(baseLength), base, NextTempNumber());
    status = QxReplaceCreate(file, tempPath, textMode);
    if (status == QX_REPLACE_OK) return true;
  }
  if (status == QX_REPLACE_TAKEN) Refuse(file, EEXIST);
  ReleaseReplace(file);
  errno = static_cast<int>(file->error);
  return false;
}

bool QxReplaceWrite(QxReplaceFile* file, const QxBytes* parts, size_t count) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, EBADF);
    errno = static_cast<int>(file->error);
    return false;
  }
  if (file->failed) return false;
  // Whatever went through the stream lies in the file before these parts.
  if (fflush(file->stream) != 0) {
    FailReplace(file, errno ? errno : EIO);
    return false;
  }
  int fd = fileno(file->stream);
  struct iovec batch[64];
  size_t next = 0;    // the first part not yet wholly written
  size_t done = 0;    // bytes of that part written already
  while (next < count) {
    int used = 0;
    for (size_t i = next; i < count && used < 64; i++) {
      size_t skip = i == next ? done : 0;
      if (parts[i].length == skip) continue;
      batch[used].iov_base = const_cast<char*>(parts[i].bytes + skip);
      batch[used].iov_len = parts[i].length - skip;
      used++;
    }
    if (used == 0) break;
    ssize_t n = writev(fd, batch, used);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailReplace(file, errno);
      return false;
    }
    if (n == 0) {
      FailReplace(file, EIO);
      return false;
    }
    // Past the parts that were written whole.
    size_t left = static_cast<size_t>(n);
    while (next < count && left >= parts[next].length - done) {
      left -= parts[next].length - done;
      next++;
      done = 0;
    }
    done += left;
  }
  return true;
}

bool QxReplaceSync(QxReplaceFile* file) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, EBADF);
    errno = static_cast<int>(file->error);
    return false;
  }
  if (!file->failed && (fflush(file->stream) != 0 || ferror(file->stream))) FailReplace(file, errno ? errno : EIO);
  if (!file->failed && file->durable && fsync(fileno(file->stream)) != 0) FailReplace(file, errno);
  file->synced = !file->failed;
  if (file->failed) errno = static_cast<int>(file->error);
  return !file->failed;
}

bool QxReplaceCommit(QxReplaceFile* file) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, EBADF);
    ReleaseReplace(file);
    errno = static_cast<int>(file->error);
    return false;
  }
  if (!file->synced) QxReplaceSync(file);
  FILE* stream = file->stream;
  file->stream = nullptr;
  if (fclose(stream) != 0 && !file->failed) FailReplace(file, errno);
  // The original's descriptor is no longer wanted (a reader has had it).
  CloseDescriptor(&file->original);
  int dirFd = static_cast<int>(file->folder);
  const char* tempName = NameInFolder(file->tempPath);
  // The temporary name must still be the file that was written: the folder's
  // owner may have put something else there meanwhile.
  struct stat info;
  if (!file->failed) {
    if (fstatat(dirFd, tempName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      FailReplace(file, errno);
    } else if (static_cast<uint64_t>(info.st_dev) != file->tempDevice ||
               static_cast<uint64_t>(info.st_ino) != file->tempInode) {
      FailReplace(file, EEXIST);
    }
  }
  if (!file->failed && renameat(dirFd, tempName, dirFd, NameInFolder(file->targetPath)) != 0)
    FailReplace(file, errno);
  if (file->failed) {
    ReleaseReplace(file);
    errno = static_cast<int>(file->error);
    return false;
  }
  file->tempPath[0] = 0;
  // Makes the rename itself durable; the data is safe either way.
  if (file->durable) fsync(dirFd);
  ReleaseReplace(file);
  return true;
}

void QxReplaceAbort(QxReplaceFile* file) { ReleaseReplace(file); }

bool QxRemoveFile(const char* path) { return unlink(path) == 0; }

bool QxFileExists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

bool QxIsDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool QxStreamIsDiskFile(FILE* stream) {
  struct stat info;
  return stream != nullptr && fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

struct QxDirSearchRec {
  std::vector<QxDirEntry> entries;
  size_t next;
};

QxDirSearch QxDirOpen(const char* folder) {
  if (folder == nullptr || folder[0] == 0) {
    errno = ENOENT;
    return nullptr;
  }
  DIR* dir = opendir(folder);
  if (dir == nullptr) return nullptr;
  QxDirSearchRec* search = new (std::nothrow) QxDirSearchRec();
  if (search == nullptr) {
    closedir(dir);
    errno = ENOMEM;
    return nullptr;
  }
  search->next = 0;
  std::string prefix = folder;
  if (prefix.back() != '/') prefix += '/';
  std::vector<QxDirEntry> found;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    QxDirEntry entry;
    if (strlen(d->d_name) >= sizeof entry.name) continue;  // no Windows name is this long
    strcpy(entry.name, d->d_name);
    // The entry's type from readdir where the file system gives it; a link
    // (or an unknown type) is looked at through stat, which follows it.
    bool isDir;
    if (d->d_type == DT_DIR) {
      isDir = true;
    } else if (d->d_type != DT_UNKNOWN && d->d_type != DT_LNK) {
      isDir = false;
    } else {
      struct stat info;
      isDir = stat((prefix + d->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    entry.attributes = isDir ? QX_ATTRIBUTE_DIRECTORY : QX_ATTRIBUTE_NORMAL;
    found.push_back(entry);
  }
  closedir(dir);
  // The entries are large: their numbers are sorted, and each entry is
  // copied once, into its place.
  std::vector<uint32_t> order(found.size());
  for (size_t i = 0; i < found.size(); i++) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&found](uint32_t a, uint32_t b) {
    return strcmp(found[a].name, found[b].name) < 0;
  });
  search->entries.reserve(found.size() + 2);
  for (const char* dots : {".", ".."}) {
    QxDirEntry entry;
    strcpy(entry.name, dots);
    entry.attributes = QX_ATTRIBUTE_DIRECTORY;
    search->entries.push_back(entry);
  }
  for (uint32_t i : order) search->entries.push_back(found[i]);
  return search;
}

bool QxDirNext(QxDirSearch search, QxDirEntry* entry) {
  if (search == nullptr || search->next >= search->entries.size()) {
    errno = ENOENT;
    return false;
  }
  *entry = search->entries[search->next++];
  return true;
}

void QxDirClose(QxDirSearch search) { delete search; }
