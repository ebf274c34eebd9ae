// platform/win32/mutex.cpp: Windows mutex objects, called directly.
// The handle type is the Windows HANDLE itself; every outcome and last-error
// code is the one Windows gives.
#include <windows.h>

#include "platform/mutex.h"

QxMutexHandle QxCreateMutex(const char* name) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  return reinterpret_cast<QxMutexHandle>(h);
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
