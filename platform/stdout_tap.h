// platform/stdout_tap.h: watching the lines a process writes to standard
// output without changing them, for a host that must know what a library it
// calls has printed. While the tap is on, standard output (descriptor 1,
// and so the C library's stdout of every module that shares this process's
// C runtime) goes into a pipe; a thread of the tap copies every byte on to
// the real standard output as it comes, in order and unchanged, and notes
// which of the watched lines went past whole. Nothing else is kept.
#pragma once

#include <cstddef>

struct QxStdoutTap;

// Starts the tap, watching for up to 32 lines (each compared whole, without
// its line end, to each text). Null when standard output cannot be tapped:
// then nothing has changed and nothing will be seen.
QxStdoutTap* QxTapStdout(const char* const* watched, int count);
// Flushes stdout, gives standard output back, waits until every byte has
// been copied and ends the tap. Bit i of the result is set when watched
// line i went past.
unsigned QxUntapStdout(QxStdoutTap* tap);
