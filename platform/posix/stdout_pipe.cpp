// platform/posix/stdout_pipe.cpp: the pipe behind the tap of standard output
// on POSIX: pipe, dup and dup2 on descriptor 1, both kept ends close-on-exec.
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

#include "platform/common/stdout_pipe.h"

// Standard output is diverted into a pipe while the former output stays reachable through a saved
// copy of descriptor 1. Open makes the swap, Read takes what was printed, and Write sends bytes to
// the former output. Restore needs the saved copy, so it must run before Close.
bool QxStdoutPipeOpen(QxStdoutPipe* pipe) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  // The floor of 3 keeps the copy off descriptors 0 to 2, even when one of them is closed.
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || dup2(ends[1], 1) < 0) {
    if (saved >= 0) close(saved);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  // Descriptor 1 is now this process's only write end, so after Restore the reader can reach end
  // of file.
  close(ends[1]);
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  pipe->readEnd = ends[0];
  pipe->savedOut = saved;
  return true;
}

long QxStdoutPipeRead(QxStdoutPipe* pipe, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(pipe->readEnd, buffer, size);
    if (n >= 0 || errno != EINTR) return (long)n;
  }
}

bool QxStdoutPipeWrite(QxStdoutPipe* pipe, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(pipe->savedOut, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= (size_t)n;
  }
  return true;
}

void QxStdoutPipeRestore(QxStdoutPipe* pipe) {
  while (dup2(pipe->savedOut, 1) < 0 && errno == EINTR) {
  }
}

void QxStdoutPipeClose(QxStdoutPipe* pipe) {
  if (pipe->readEnd >= 0) close(pipe->readEnd);
  if (pipe->savedOut >= 0) close(pipe->savedOut);
  pipe->readEnd = -1;
  pipe->savedOut = -1;
}
