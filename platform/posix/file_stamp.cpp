// platform/posix/file_stamp.cpp: file stamps from stat(2).
// Device, inode, size and the modification and status change times in
// nanoseconds: a rename over the file gives it another inode, and an edit
// in place moves both times.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>

#include "platform/file_stamp.h"

void QxStampFile(const char* path, QxFileStamp* stamp) {
  memset(stamp, 0, sizeof *stamp);
  if (path == nullptr || path[0] == '\0') {
    stamp->known = true;   // no name names no file
    return;
  }
  struct stat info;
  if (stat(path, &info) != 0) {
    stamp->known = errno == ENOENT || errno == ENOTDIR;
    return;
  }
  stamp->known = true;
  stamp->present = true;
  stamp->device = (uint64_t)info.st_dev;
  stamp->file = (uint64_t)info.st_ino;
  stamp->size = (uint64_t)info.st_size;
  stamp->modified = (int64_t)info.st_mtim.tv_sec * 1000000000 + (int64_t)info.st_mtim.tv_nsec;
  stamp->changed = (int64_t)info.st_ctim.tv_sec * 1000000000 + (int64_t)info.st_ctim.tv_nsec;
}

bool QxSameFileStamp(const QxFileStamp* a, const QxFileStamp* b) {
  if (!a->known || !b->known) return false;
  if (!a->present || !b->present) return a->present == b->present;
  return a->device == b->device && a->file == b->file && a->size == b->size &&
         a->modified == b->modified && a->changed == b->changed;
}
