// platform/win32/file_stamp.cpp: file stamps from GetFileInformationByHandle.
// Volume serial number, file index, size and last write time: the rename of
// a replacement leaves another file index behind the name. The file is
// opened for its attributes only and shared every way, so the stamp never
// stands in the way of a reader or a replacement.
#include <cstdint>
#include <cstring>

#include <windows.h>

#include "platform/file_stamp.h"

void QxStampFile(const char* path, QxFileStamp* stamp) {
  memset(stamp, 0, sizeof *stamp);
  if (path == nullptr || path[0] == '\0') {
    stamp->known = true;
    return;
  }
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    stamp->known = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool got = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!got) return;
  stamp->known = true;
  stamp->present = true;
  stamp->device = info.dwVolumeSerialNumber;
  stamp->file = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  stamp->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
  stamp->modified = (int64_t)(((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) |
                              info.ftLastWriteTime.dwLowDateTime);
  stamp->changed = 0;
}

bool QxSameFileStamp(const QxFileStamp* a, const QxFileStamp* b) {
  if (!a->known || !b->known) return false;
  if (!a->present || !b->present) return a->present == b->present;
  return a->device == b->device && a->file == b->file && a->size == b->size &&
         a->modified == b->modified && a->changed == b->changed;
}
