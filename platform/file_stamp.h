// platform/file_stamp.h: what tells one version of a file from the next.
// A stamp holds the file's identity (device and file number), size and
// modification times. A whole-file replacement makes a new file, so its
// stamp always differs from the one before; an edit in place changes the
// size or the times. A path is stamped through one look-up, following a
// symbolic link to the file it names.
#pragma once

#include <cstdint>

struct QxFileStamp {
  bool known;        // false: the file could not be examined (treat as changed)
  bool present;      // false: no file of that name
  uint64_t device;
  uint64_t file;
  uint64_t size;
  int64_t modified;  // nanoseconds (POSIX) or 100-nanosecond units (Windows)
  int64_t changed;   // the status change time where the platform has one, else 0
};

// Stamps the file path names now. A missing file gives a known stamp that
// is not present; any other failure a stamp that is not known.
void QxStampFile(const char* path, QxFileStamp* stamp);
// True when both stamps are known and describe the same version of the file
// (two missing files are the same).
bool QxSameFileStamp(const QxFileStamp* a, const QxFileStamp* b);
