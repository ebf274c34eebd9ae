// platform/posix/files.cpp: files as the filter reads and writes them.
// Input is read(2) through one 64 KB buffer per open file and handed out a
// run at a time (memchr for the line end, memcpy for the bytes); text mode
// turns a carriage return directly before a line feed into nothing, and no
// other byte is special. A replacement is written to a uniquely named
// temporary file in the target's real folder and renamed over the target only
// when every write, the flush, the sync and the close succeeded; on any
// failure the target is left as it was and the temporary file is removed.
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
#include <unistd.h>

#include "platform/files.h"

extern const char QX_PATH_SEPARATOR = '/';

struct QxInputRec {
  int fd;
  QxReadMode mode;
  bool eof;       // read(2) has returned 0 (or failed)
  size_t pos;
  size_t len;
  unsigned char buffer[65536];
};

namespace {

// Refills the buffer when it is used up; false when no byte is left.
bool Fill(QxInputRec* in) {
  if (in->pos < in->len) return true;
  if (in->eof) return false;
  in->pos = 0;
  in->len = 0;
  for (;;) {
    ssize_t got = read(in->fd, in->buffer, sizeof in->buffer);
    if (got > 0) {
      in->len = static_cast<size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    in->eof = true;
    return false;
  }
}

}  // namespace

QxInput QxOpenInput(const char* path, QxReadMode mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking open, so that a FIFO named as a file cannot hang us.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int err = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : EACCES;
    close(fd);
    errno = err;
    return nullptr;
  }
  // A regular file from here on: reads of it block as reads always do.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  QxInputRec* in = static_cast<QxInputRec*>(malloc(sizeof(QxInputRec)));
  if (in == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  in->fd = fd;
  in->mode = mode;
  in->eof = false;
  in->pos = 0;
  in->len = 0;
  return in;
}

// Copies whole runs out of the buffer: up to the line feed, or as much as
// the buffer and the room allow. In text mode the one carriage return that
// can vanish is the one just before a line feed, so only a carriage return
// at the end of a run needs a look at the byte after it.
size_t QxReadLine(QxInput input, char* buffer, size_t size) {
  if (input == nullptr || buffer == nullptr || size == 0) return 0;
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

bool QxInputAtEnd(QxInput input) {
  if (input == nullptr) return true;
  return !Fill(input);
}

void QxCloseInput(QxInput input) {
  if (input == nullptr) return;
  close(input->fd);
  free(input);
}

namespace {

bool CopyPath(char* out, size_t size, const char* in) {
  size_t n = strlen(in);
  if (n >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(out, in, n + 1);
  return true;
}

void FailReplace(QxReplaceFile* file, int err) {
  file->failed = true;
  if (file->error == 0) file->error = static_cast<uint32_t>(err);
}

uint32_t NextTempNumber() {
  static uint32_t counter = 0;
  uint32_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return n * 2654435761u ^ static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16;
}

}  // namespace

bool QxReplaceBegin(QxReplaceFile* file, const char* targetPath, bool textMode) {
  (void)textMode;  // line feeds are written as they are here
  file->stream = nullptr;
  file->tempPath[0] = 0;
  file->targetPath[0] = 0;
  file->failed = false;
  file->error = 0;
  if (targetPath == nullptr || targetPath[0] == 0) {
    FailReplace(file, ENOENT);
    errno = ENOENT;
    return false;
  }
  // Through a symbolic link the real file is replaced, not the link.
  struct stat info;
  const char* real = targetPath;
  char resolved[PATH_MAX];
  if (lstat(targetPath, &info) == 0 && S_ISLNK(info.st_mode)) {
    if (realpath(targetPath, resolved) == nullptr) {
      FailReplace(file, errno);
      return false;
    }
    real = resolved;
  }
  if (stat(real, &info) == 0 && !S_ISREG(info.st_mode)) {
    FailReplace(file, S_ISDIR(info.st_mode) ? EISDIR : EACCES);
    errno = static_cast<int>(file->error);
    return false;
  }
  if (!CopyPath(file->targetPath, sizeof file->targetPath, real)) {
    FailReplace(file, errno);
    return false;
  }
  const char* slash = strrchr(real, '/');
  size_t folderLength = slash ? static_cast<size_t>(slash - real + 1) : 0;
  const char* base = slash ? slash + 1 : real;
  size_t baseLength = std::min<size_t>(strlen(base), 200);
  if (folderLength + baseLength + 32 >= sizeof file->tempPath) {
    FailReplace(file, ENAMETOOLONG);
    errno = ENAMETOOLONG;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(file->tempPath, sizeof file->tempPath, "%.*s.%.*s.%08x.tmp", static_cast<int>(folderLength), real,
             static_cast<int>(baseLength), base, NextTempNumber());
    int fd = open(file->tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      FailReplace(file, errno);
      file->tempPath[0] = 0;
      errno = static_cast<int>(file->error);
      return false;
    }
    file->stream = fdopen(fd, "wb");
    if (file->stream == nullptr) {
      FailReplace(file, errno);
      close(fd);
      unlink(file->tempPath);
      file->tempPath[0] = 0;
      errno = static_cast<int>(file->error);
      return false;
    }
    return true;
  }
  FailReplace(file, EEXIST);
  file->tempPath[0] = 0;
  errno = EEXIST;
  return false;
}

bool QxReplaceCommit(QxReplaceFile* file) {
  if (file->stream == nullptr) {
    if (file->error == 0) FailReplace(file, EBADF);
    QxReplaceAbort(file);
    errno = static_cast<int>(file->error);
    return false;
  }
  FILE* stream = file->stream;
  file->stream = nullptr;
  if (fflush(stream) != 0 || ferror(stream)) FailReplace(file, errno ? errno : EIO);
  // The new file takes the old one's permission bits.
  struct stat info;
  if (!file->failed && stat(file->targetPath, &info) == 0 && fchmod(fileno(stream), info.st_mode & 07777) != 0)
    FailReplace(file, errno);
  if (!file->failed && fsync(fileno(stream)) != 0) FailReplace(file, errno);
  if (fclose(stream) != 0 && !file->failed) FailReplace(file, errno);
  if (!file->failed && rename(file->tempPath, file->targetPath) != 0) FailReplace(file, errno);
  if (file->failed) {
    unlink(file->tempPath);
    file->tempPath[0] = 0;
    errno = static_cast<int>(file->error);
    return false;
  }
  file->tempPath[0] = 0;
  // Make the rename itself durable; the data is already safe either way.
  char folder[sizeof file->targetPath];
  memcpy(folder, file->targetPath, sizeof folder);
  char* slash = strrchr(folder, '/');
  if (slash == nullptr) {
    strcpy(folder, ".");
  } else if (slash == folder) {
    folder[1] = 0;
  } else {
    *slash = 0;
  }
  int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

void QxReplaceAbort(QxReplaceFile* file) {
  if (file->stream != nullptr) fclose(file->stream);
  file->stream = nullptr;
  if (file->tempPath[0] != 0) unlink(file->tempPath);
  file->tempPath[0] = 0;
}

FILE* QxCreateExclusive(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    int err = errno;
    close(fd);
    unlink(path);
    errno = err;
  }
  return stream;
}

bool QxReplaceByRename(const char* from, const char* to) {
  struct stat info;
  if (stat(to, &info) == 0) {
    // MoveFileExA never puts a file in place of a folder.
    if (S_ISDIR(info.st_mode)) {
      errno = EISDIR;
      return false;
    }
    // The new file takes the old one's permission bits: a private message
    // must not become readable by others when it is replaced.
    if (chmod(from, info.st_mode & 07777) != 0) return false;
  }
  return rename(from, to) == 0;
}

bool QxRemoveFile(const char* path) { return unlink(path) == 0; }

bool QxIsReadOnly(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  return (info.st_mode & 0222) == 0;
}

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
