// platform/system.h: small operating-system services.
// Last-error code, clocks, the host executable's path, socket start-up, the
// event log and library loading. Nothing here keeps state that a caller sees.
#pragma once

#include <cstddef>
#include <cstdint>

// The calling thread's last error (GetLastError / errno).
uint32_t QxLastError();
void QxSetLastError(uint32_t code);

// Calendar time in seconds since the Unix epoch (64-bit).
int64_t QxTimeSeconds();
// The processor clock in milliseconds, as clock() gives it on Windows.
long QxClockMs();

// Full path of the running executable; always terminated, cut to fit.
void QxExecutablePath(char* buffer, size_t size);

// WSAStartup(1.1) / WSACleanup; the Windows result codes (0 success).
int QxSocketStartup();
int QxSocketCleanup();

// One information event: RegisterEventSourceA(source), ReportEventA with the
// two strings and the event id, DeregisterEventSource. False when the source
// could not be registered.
bool QxReportEvent(const char* source, uint32_t eventId, const char* first,
                   const char* second);

// A large static table, all zero bytes, that is about to be written at
// random places: asks for large pages behind it where the system has them
// and brings its pages in now, one fault each, instead of a read fault and a
// copy-on-write fault per page later. The contents stay zero. A hint only:
// nothing fails when the system declines.
void QxPrefaultZeroTable(void* table, size_t size);

// Dynamic libraries (dlopen / LoadLibraryA). Null on failure.
void* QxLoadLibrary(const char* path);
void* QxLibrarySymbol(void* library, const char* name);
void QxFreeLibrary(void* library);
// A text for the last library-loading failure.
const char* QxLibraryError();
