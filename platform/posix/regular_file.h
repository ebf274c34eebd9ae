// platform/posix/regular_file.h: opening a file that must be a regular one.
// The open does not block, so a FIFO or a device named as the file cannot
// hold it, and the type is checked on the open descriptor before a byte is
// read. O_NONBLOCK stays on: reads of a regular file do not heed it.
#pragma once

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A descriptor for reading, or -1 with errno set. *notRegular tells an open
// that failed (false) from a file that is no regular file (true; errno EISDIR
// for a folder, EACCES for anything else). size, when given, receives the
// file's size as the open descriptor has it.
inline int QxOpenRegularFile(const char* path, bool* notRegular, uint64_t* size = nullptr) {
  *notRegular = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  bool known = fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode)) {
    int err = known && S_ISDIR(info.st_mode) ? EISDIR : EACCES;
    close(fd);
    *notRegular = true;
    errno = err;
    return -1;
  }
  if (size != nullptr) *size = info.st_size > 0 ? (uint64_t)info.st_size : 0;
  return fd;
}
