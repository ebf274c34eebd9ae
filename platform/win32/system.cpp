// platform/win32/system.cpp: small operating-system services on Windows.
// GetLastError, time(), clock() (milliseconds on Windows), the module path of
// the host executable, Winsock 1.1, the event log and LoadLibraryA.
#include <cstdio>
#include <cstring>
#include <ctime>

#include <winsock2.h>
#include <windows.h>

#include "platform/system.h"

uint32_t QxLastError() { return GetLastError(); }
void QxSetLastError(uint32_t code) { SetLastError(code); }

int64_t QxTimeSeconds() { return static_cast<int64_t>(_time64(nullptr)); }
long QxClockMs() { return static_cast<long>(clock()); }

void QxExecutablePath(char* buffer, size_t size) {
  if (size == 0) return;
  DWORD n = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
  // A buffer that is too small is filled without a terminator.
  if (n >= size) n = static_cast<DWORD>(size - 1);
  buffer[n] = 0;
}

int QxSocketStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data);
}

int QxSocketCleanup() { return WSACleanup() == 0 ? 0 : WSAGetLastError(); }

bool QxReportEvent(const char* source, uint32_t eventId, const char* first, const char* second) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (h == nullptr) return false;
  const char* strings[2] = {first, second};
  ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(h);
  return true;
}

void* QxLoadLibrary(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }

void* QxLibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void QxFreeLibrary(void* library) {
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

const char* QxLibraryError() {
  static thread_local char text[256];
  DWORD code = GetLastError();
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                           text, sizeof text, nullptr);
  if (n == 0) snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  return text;
}
