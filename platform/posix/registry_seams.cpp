// platform/posix/registry_seams.cpp: the registry's test seams (see
// platform/registry_seams.h), built only into the test library. Each takes
// the registry lock, as every call of the layer does, so a test may use them
// while other threads read settings.
#include <cstdint>
#include <mutex>

#include "platform/posix/registry_internal.h"
#include "platform/registry_seams.h"

using namespace regdb;

uint64_t QxRegLookupsRun() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  return gLookupsRun;
}

uint64_t QxRegVersionQueriesRun() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  return gVersionQueries;
}

void QxRegReopen() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (gRegistry.pid == CurrentProcessId()) CloseConnection();
  gRegistry.db = nullptr;
  for (sqlite3_stmt*& st : gRegistry.statements) st = nullptr;
  gRegistry.inBatch = false;
  gRegistry.unusable = false;
  gRegistry.reported = false;
  ResetCache();
}
