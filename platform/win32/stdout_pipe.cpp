// platform/win32/stdout_pipe.cpp: the pipe behind the tap of standard output
// on Windows: the C runtime's _pipe, _dup and _dup2 on descriptor 1, so the
// stdout of every module that shares the runtime goes through it. The pipe
// is binary; the real output keeps its own mode, so a text-mode console or
// file gets its line ends exactly as it would have without the tap.
#include <cstddef>

#include <fcntl.h>
#include <io.h>

#include "platform/common/stdout_pipe.h"

bool QxStdoutPipeOpen(QxStdoutPipe* pipe) {
  int ends[2];
  if (_pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) != 0) return false;
  int saved = _dup(1);
  if (saved < 0 || _dup2(ends[1], 1) != 0) {
    if (saved >= 0) _close(saved);
    _close(ends[0]);
    _close(ends[1]);
    return false;
  }
  _close(ends[1]);
  pipe->readEnd = ends[0];
  pipe->savedOut = saved;
  return true;
}

long QxStdoutPipeRead(QxStdoutPipe* pipe, char* buffer, size_t size) {
  return (long)_read(pipe->readEnd, buffer, (unsigned)size);
}

bool QxStdoutPipeWrite(QxStdoutPipe* pipe, const char* bytes, size_t size) {
  while (size > 0) {
    int n = _write(pipe->savedOut, bytes, (unsigned)size);
    if (n <= 0) return false;
    bytes += n;
    size -= (size_t)n;
  }
  return true;
}

void QxStdoutPipeRestore(QxStdoutPipe* pipe) { _dup2(pipe->savedOut, 1); }

void QxStdoutPipeClose(QxStdoutPipe* pipe) {
  if (pipe->readEnd >= 0) _close(pipe->readEnd);
  if (pipe->savedOut >= 0) _close(pipe->savedOut);
  pipe->readEnd = -1;
  pipe->savedOut = -1;
}
