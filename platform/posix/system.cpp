// platform/posix/system.cpp: small operating-system services on POSIX.
// errno is the last-error code; the millisecond clock is monotonic and counts
// from the library's load, as clock() counts from process start on Windows;
// socket start-up needs nothing here but keeps Winsock's count, so an extra
// clean-up fails as it does there; events go to syslog.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <dlfcn.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/system.h"

namespace {

const int kWsaNotInitialised = 10093;

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const int64_t gClockOrigin = MonotonicMs();
constinit std::atomic<int> gSocketStarts{0};
constinit std::mutex gEventLock;
thread_local char gLibraryError[512];

}  // namespace

uint32_t QxLastError() { return static_cast<uint32_t>(errno); }
void QxSetLastError(uint32_t code) { errno = static_cast<int>(code); }

int64_t QxTimeSeconds() { return static_cast<int64_t>(time(nullptr)); }

long QxClockMs() { return static_cast<long>(MonotonicMs() - gClockOrigin); }

void QxExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= size) n = static_cast<ssize_t>(size - 1);
  memcpy(buffer, path, static_cast<size_t>(n));
  buffer[n] = 0;
}

int QxSocketStartup() {
  gSocketStarts.fetch_add(1);
  return 0;
}

int QxSocketCleanup() {
  int count = gSocketStarts.load();
  while (count > 0) {
    if (gSocketStarts.compare_exchange_weak(count, count - 1)) return 0;
  }
  errno = kWsaNotInitialised;
  return kWsaNotInitialised;
}

bool QxReportEvent(const char* source, uint32_t eventId, const char* first, const char* second) {
  if (source == nullptr || source[0] == 0) return false;
  // openlog keeps the ident pointer, so it must outlive the call.
  static char ident[64];
  std::lock_guard<std::mutex> hold(gEventLock);
  snprintf(ident, sizeof ident, "%s", source);
  openlog(ident, LOG_PID, LOG_USER);
  syslog(LOG_INFO, "event %u: %s %s", static_cast<unsigned>(eventId), first ? first : "", second ? second : "");
  closelog();
  return true;
}

void* QxLoadLibrary(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) snprintf(gLibraryError, sizeof gLibraryError, "%s", dlerror());
  return library;
}

void* QxLibrarySymbol(void* library, const char* name) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    snprintf(gLibraryError, sizeof gLibraryError, "%s", why ? why : "symbol not found");
  }
  return symbol;
}

void QxFreeLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

const char* QxLibraryError() { return gLibraryError; }

void QxPrefaultZeroTable(void* table, size_t size) {
  if (table == nullptr || size == 0) return;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
#ifdef MADV_HUGEPAGE
  // Only whole 2 MB blocks inside the table can be huge pages.
  const uintptr_t huge = uintptr_t(2) << 20;
  uintptr_t first = (reinterpret_cast<uintptr_t>(table) + huge - 1) & ~(huge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(table) + size) & ~(huge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
  // A write of the zero already there: the page is made writable at once.
  volatile char* bytes = static_cast<volatile char*>(table);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page)) bytes[at] = 0;
  bytes[size - 1] = 0;
}
