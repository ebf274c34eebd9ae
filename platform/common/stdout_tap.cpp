// platform/common/stdout_tap.cpp: the tap of standard output (see
// platform/stdout_tap.h): its copying thread and the line watch, the same
// on every system; the descriptors come from platform/*/stdout_pipe.cpp.
// The copy never stops while the tap is on, whatever the real standard
// output does: a writer that blocked on a full pipe would stall the caller.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "platform/common/stdout_pipe.h"
#include "platform/stdout_tap.h"

namespace {

const int kMaxWatched = 32;
// Longer lines than this are never a watched one.
const size_t kLineSize = 256;

}  // namespace

struct QxStdoutTap {
  QxStdoutPipe pipe;
  const char* const* watched;
  int count;
  unsigned seen;
  char line[kLineSize];
  size_t length;
  bool tooLong;
  bool writable;
  std::thread copier;
};

namespace {

void EndLine(QxStdoutTap* tap) {
  size_t length = tap->length;
  if (length > 0 && tap->line[length - 1] == '\r') --length;
  if (!tap->tooLong) {
    for (int i = 0; i < tap->count; ++i) {
      if (strlen(tap->watched[i]) == length && memcmp(tap->watched[i], tap->line, length) == 0)
        tap->seen |= 1u << i;
    }
  }
  tap->length = 0;
  tap->tooLong = false;
}

void Watch(QxStdoutTap* tap, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n') {
      EndLine(tap);
    } else if (tap->length < kLineSize) {
      tap->line[tap->length++] = bytes[i];
    } else {
      tap->tooLong = true;
    }
  }
}

void Copy(QxStdoutTap* tap) {
  char chunk[4096];
  for (;;) {
    long n = QxStdoutPipeRead(&tap->pipe, chunk, sizeof chunk);
    if (n <= 0) break;
    // Once the real output refuses a write, the rest is read and dropped.
    if (tap->writable) tap->writable = QxStdoutPipeWrite(&tap->pipe, chunk, (size_t)n);
    Watch(tap, chunk, (size_t)n);
  }
}

}  // namespace

QxStdoutTap* QxTapStdout(const char* const* watched, int count) {
  if (count < 0 || count > kMaxWatched) return nullptr;
  QxStdoutTap* tap = new (std::nothrow) QxStdoutTap();
  if (tap == nullptr) return nullptr;
  tap->watched = watched;
  tap->count = count;
  tap->seen = 0;
  tap->length = 0;
  tap->tooLong = false;
  tap->writable = true;
  fflush(stdout);
  if (!QxStdoutPipeOpen(&tap->pipe)) {
    delete tap;
    return nullptr;
  }
  try {
    tap->copier = std::thread(Copy, tap);
  } catch (const std::exception&) {
    QxStdoutPipeRestore(&tap->pipe);
    QxStdoutPipeClose(&tap->pipe);
    delete tap;
    return nullptr;
  }
  return tap;
}

unsigned QxUntapStdout(QxStdoutTap* tap) {
  if (tap == nullptr) return 0;
  fflush(stdout);
  // Giving descriptor 1 back closes the pipe's last writing end: the copy
  // then reads to the end and stops.
  QxStdoutPipeRestore(&tap->pipe);
  tap->copier.join();
  if (tap->length > 0) EndLine(tap);
  QxStdoutPipeClose(&tap->pipe);
  unsigned seen = tap->seen;
  delete tap;
  return seen;
}
