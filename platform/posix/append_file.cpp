// platform/posix/append_file.cpp: synced appends through O_APPEND and fsync.
// O_NOFOLLOW keeps a link planted at the journal's name from redirecting
// the bytes; a short write is continued until all is written.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "platform/append_file.h"

bool QxAppendSynced(const char* path, const char* data, size_t size, uint32_t* error) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = (uint32_t)errno;
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (error != nullptr) *error = (uint32_t)errno;
      close(fd);
      return false;
    }
    done += (size_t)wrote;
  }
  if (fsync(fd) != 0) {
    if (error != nullptr) *error = (uint32_t)errno;
    close(fd);
    return false;
  }
  close(fd);
  return true;
}
