// platform/append_file.h: appending to a journal file that survives a crash.
// Each append opens the file (made with mode 0600 when missing, never
// through a symbolic link), writes the bytes at its end, syncs them to disk
// and closes it, so an append that returned true is on disk whole.
#pragma once

#include <cstddef>
#include <cstdint>

// True when every byte was written and synced; error is the last-error code
// of the failure otherwise.
bool QxAppendSynced(const char* path, const char* data, size_t size, uint32_t* error);
