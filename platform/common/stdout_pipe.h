// platform/common/stdout_pipe.h: the descriptors behind the tap of standard
// output (platform/common/stdout_tap.cpp), one file per system. Open puts
// the writing end of a new pipe in the place of descriptor 1 and keeps the
// real standard output aside; neither end is inherited by a child process.
#pragma once

#include <cstddef>

struct QxStdoutPipe {
  int readEnd = -1;
  int savedOut = -1;
};

bool QxStdoutPipeOpen(QxStdoutPipe* pipe);
// Bytes read (0 at the end, negative on an error).
long QxStdoutPipeRead(QxStdoutPipe* pipe, char* buffer, size_t size);
// The whole buffer written to the real standard output; false when it refused.
bool QxStdoutPipeWrite(QxStdoutPipe* pipe, const char* bytes, size_t size);
// Descriptor 1 is the real standard output again.
void QxStdoutPipeRestore(QxStdoutPipe* pipe);
void QxStdoutPipeClose(QxStdoutPipe* pipe);
