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
  if (source == nullptr || source[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (h == nullptr) return false;
  const char* strings[2] = {first, second};
  ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(h);
  return true;
}

namespace {
thread_local char gLibraryError[512];

// Keeps "what: system text" for QxLibraryError, as dlerror names the file or symbol.
void NoteLibraryError(const char* what) {
  DWORD code = GetLastError();
  char text[384];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  if (n == 0) snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
  snprintf(gLibraryError, sizeof gLibraryError, "%.100s: %s", what ? what : "(null)", text);
}
}  // namespace

void* QxLoadLibrary(const char* path) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) NoteLibraryError(path);
  return reinterpret_cast<void*>(module);
}

void* QxLibrarySymbol(void* library, const char* name) {
  FARPROC symbol = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
  if (symbol == nullptr) NoteLibraryError(name);
  return reinterpret_cast<void*>(symbol);
}

void QxFreeLibrary(void* library) {
  if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

const char* QxLibraryError() { return gLibraryError; }

// Large pages need a privilege that a mail server's service account seldom
// has; the table's pages come in as it is written.
void QxPrefaultZeroTable(void*, size_t) {}
