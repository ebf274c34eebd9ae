// platform/win32/mutex.cpp: Windows mutex objects, called directly.
// The handle type is the Windows HANDLE itself; every outcome and last-error
// code is the one Windows gives. The reason for a named mutex that could not
// be had is the system's own message text for the error.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "platform/mutex.h"

namespace {

// The system's text for a Windows error, without its closing full stop and
// line end; "error N" when the system has none.
void DescribeError(DWORD error, char* text, size_t size) {
  if (size == 0) return;
  char message[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, message, sizeof message, nullptr);
  if (n >= sizeof message) n = sizeof message - 1;
  message[n] = '\0';
  while (n > 0 && strchr(" \t\r\n.", message[n - 1]) != nullptr) message[--n] = '\0';
  if (n == 0) {
    snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
  } else {
    snprintf(text, size, "%s", message);
  }
}

}  // namespace

QxMutexHandle QxCreateMutex(const char* name) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  return reinterpret_cast<QxMutexHandle>(h);
}

QxMutexHandle QxCreateMutexOrPrivate(const char* name, char* reason, size_t reasonSize) {
  if (reasonSize > 0) reason[0] = '\0';
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (h != nullptr || name == nullptr) return reinterpret_cast<QxMutexHandle>(h);
  DescribeError(GetLastError(), reason, reasonSize);
  return reinterpret_cast<QxMutexHandle>(CreateMutexA(nullptr, FALSE, nullptr));
}

uint32_t QxWaitForMutex(QxMutexHandle mutex, uint32_t timeoutMs) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), timeoutMs);
}

int QxReleaseMutex(QxMutexHandle mutex) {
  return ReleaseMutex(reinterpret_cast<HANDLE>(mutex)) ? 1 : 0;
}

void QxCloseMutex(QxMutexHandle mutex) {
  if (mutex != nullptr) CloseHandle(reinterpret_cast<HANDLE>(mutex));
}
