// platform/win32/append_file.cpp: synced appends through FILE_APPEND_DATA
// and FlushFileBuffers.
#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "platform/append_file.h"

// Success means every byte was written and flushed; a failure midway leaves the parts already
// appended in the file. An empty block still creates a missing file.
bool QxAppendSynced(const char* path, const char* data, size_t size, uint32_t* error) {
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return false;
  }
  size_t done = 0;
  while (done < size) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so one call gets at most 256 MiB: 600 MiB goes as 256, 256
    // and 88.
    DWORD part = size - done > 0x10000000 ? 0x10000000 : (DWORD)(size - done);
    if (!WriteFile(file, data + done, part, &wrote, nullptr) || wrote == 0) {
      if (error != nullptr) *error = GetLastError();
      CloseHandle(file);
      return false;
    }
    done += wrote;
  }
  bool flushed = FlushFileBuffers(file) != 0;
  // Read before CloseHandle, which may change the last-error code.
  if (!flushed && error != nullptr) *error = GetLastError();
  CloseHandle(file);
  return flushed;
}
