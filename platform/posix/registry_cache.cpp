// platform/posix/registry_cache.cpp: reads of keys and values answered from
// memory, and the checks that tell when they no longer may be.
// Cached answers hold while the database's data version (PRAGMA
// data_version, which moves with every commit made through another
// connection, in this process or another) is the one they were read at; this
// connection's own writes empty the cache. So a repeated read costs one
// version check instead of its queries, and a change made by qxreg is seen by
// the next read. Threads that queue for the connection share checks: a read
// may rely on a check that began after the read itself began (it sees every
// commit made before that), so one check serves every thread that was
// waiting for it.
// Between commits the check itself costs no query: the write-ahead log's
// index header (the first bytes of the "-shm" file, which SQLite rewrites at
// every commit: change counter, last frame, salts and checksum) is read
// through the connection's own mapping of it, and while it reads as it did
// at the last check that ran the query, nothing has been committed since.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <time.h>

#include <sqlite3.h>

#include "platform/posix/registry_internal.h"

namespace regdb {

constinit uint64_t gVersionQueries = 0;

}  // namespace regdb

using namespace regdb;

namespace {

// Fixed entries (no constructor, usable from the load hook like gRegistry),
// filled round robin.
#define QX_CACHE_KEYS 16
#define QX_CACHE_VALUES 32
// A value read through a key within this long of the key's open, with no
// version check in between, is answered as of the open's check.
#define QX_CACHE_OPEN_GRACE_NS 1000000ull

struct RegistryCache {
  bool versionKnown;
  sqlite3_int64 version;
  uint64_t checks;     // version checks made; numbers them from 1
  unsigned nextKey;
  unsigned nextValue;
  CachedKey keys[QX_CACHE_KEYS];
  CachedValue values[QX_CACHE_VALUES];
};

constinit RegistryCache gCache = {};

// The watched index header. SQLite keeps two copies of its 48 bytes at the
// start of the log's index and writes the second before the first; a reader
// that finds them different is looking at a commit in progress. The index is
// read through the connection's own mapping of it (the file's first region,
// asked of the connection's file through the VFS), so no other descriptor of
// the file is opened here: closing one would drop the connection's locks.
#define QX_SHM_HEADER 48
#define QX_SHM_REGION 32768
struct ShmWatch {
  const volatile unsigned char* map;  // null: not watched
  bool wanted;                        // the connection is in WAL mode
  bool known;                         // seen holds the header of the last queried check
  unsigned char seen[QX_SHM_HEADER];
};
constinit ShmWatch gShm = {nullptr, false, false, {}};

void UnwatchShm() {
  gShm.map = nullptr;
  gShm.wanted = false;
  gShm.known = false;
}

// Finds the connection's mapping of the index, once a read has made it. It
// lasts as long as the connection, which keeps its shared lock on the index
// so that no other connection truncates the file under it.
void WatchShm() {
  if (!gShm.wanted || gShm.map != nullptr || gRegistry.db == nullptr) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(gRegistry.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr)
    return;
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, QX_SHM_REGION, 0, &region) == SQLITE_OK && region != nullptr)
    gShm.map = static_cast<const volatile unsigned char*>(region);
}

// The header as it stands, when both copies agree.
bool ReadShmHeader(unsigned char* header) {
  if (gShm.map == nullptr) return false;
  // Read in whole 8-byte words: the mapping starts on a page.
  const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(gShm.map);
  const int count = QX_SHM_HEADER / 8;
  uint64_t first[QX_SHM_HEADER / 8], second[QX_SHM_HEADER / 8];
  for (int i = 0; i < count; i++) first[i] = words[i];
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  for (int i = 0; i < count; i++) second[i] = words[count + i];
  memcpy(header, first, QX_SHM_HEADER);
  // isInit (byte 12) is set once the index is built.
  return memcmp(first, second, QX_SHM_HEADER) == 0 && header[12] != 0;
}
// Checks begun so far (read before a thread waits for the connection), and
// the number of the last one that succeeded with the cache kept; 0: none.
constinit std::atomic<uint64_t> gChecksBegun{0};
constinit uint64_t gLastGoodCheck = 0;

// Confirms that the cache still holds: true when the data version could be
// read (emptying the cache when it moved), false when it could not (the
// cache is then not used).
bool CheckVersion() {
  uint64_t number = gChecksBegun.fetch_add(1) + 1;
  gLastGoodCheck = 0;
  unsigned char header[QX_SHM_HEADER];
  bool headerRead = ReadShmHeader(header);
  if (headerRead && gShm.known && gCache.versionKnown && memcmp(header, gShm.seen, QX_SHM_HEADER) == 0) {
    // No commit since the last check that asked the database.
    gCache.checks++;
    gLastGoodCheck = number;
    return true;
  }
  gShm.known = false;
  gVersionQueries++;
  sqlite3_stmt* st = Prepared(ST_DATA_VERSION);
  int rc = sqlite3_step(st);
  sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) {
    ResetCache();
    return false;
  }
  if (!gCache.versionKnown || version != gCache.version) {
    ClearCache();
    gCache.version = version;
    gCache.versionKnown = true;
  }
  // The header was read before the query: a commit in between makes it
  // differ at the next check, which then asks again.
  if (headerRead) {
    memcpy(gShm.seen, header, QX_SHM_HEADER);
    gShm.known = true;
  } else {
    WatchShm();
  }
  gCache.checks++;
  gLastGoodCheck = number;
  return true;
}

bool Fits(const char* text) { return strnlen(text, QX_CACHE_TEXT) < QX_CACHE_TEXT; }

}  // namespace

namespace regdb {

void ClearCache() {
  for (CachedKey& entry : gCache.keys) entry.used = false;
  for (CachedValue& entry : gCache.values) entry.used = false;
}

void ResetCache() {
  ClearCache();
  gShm.known = false;
  gCache.versionKnown = false;
  gLastGoodCheck = 0;
}

void ForgetCache() {
  UnwatchShm();
  ResetCache();
}

void WatchLog(bool wal) {
  UnwatchShm();
  gShm.wanted = wal;
}

uint64_t CheckTicket() { return gChecksBegun.load(); }

// The last check if it began after the ticket, a new one otherwise.
bool CheckVersionSince(uint64_t ticket) {
  if (gLastGoodCheck > ticket && gCache.versionKnown) return true;
  return CheckVersion();
}

uint64_t CacheChecks() { return gCache.checks; }

uint64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool OpenCheckHolds(uint64_t check, uint64_t checkedAt) {
  return check != 0 && check == gCache.checks && MonotonicNs() - checkedAt <= QX_CACHE_OPEN_GRACE_NS;
}

CachedKey* FindCachedKey(const char* folded) {
  if (!Fits(folded)) return nullptr;
  for (CachedKey& entry : gCache.keys)
    if (entry.used && strcmp(entry.folded, folded) == 0) return &entry;
  return nullptr;
}

void RememberKey(const char* folded, bool exists) {
  if (!Fits(folded)) return;
  CachedKey& entry = gCache.keys[gCache.nextKey++ % QX_CACHE_KEYS];
  memcpy(entry.folded, folded, strlen(folded) + 1);
  entry.exists = exists;
  entry.used = true;
}

CachedValue* FindCachedValue(const char* key, const char* name) {
  if (!Fits(name) || !Fits(key)) return nullptr;
  for (CachedValue& entry : gCache.values)
    if (entry.used && strcmp(entry.name, name) == 0 && strcmp(entry.key, key) == 0)
      return &entry;
  return nullptr;
}

void RememberValue(const char* key, const char* name, bool found, uint32_t type,
                   const void* data, uint32_t length) {
  if (!Fits(name) || !Fits(key) || length > QX_CACHE_DATA) return;
  CachedValue& entry = gCache.values[gCache.nextValue++ % QX_CACHE_VALUES];
  memcpy(entry.key, key, strlen(key) + 1);
  memcpy(entry.name, name, strlen(name) + 1);
  entry.found = found;
  entry.type = type;
  entry.length = length;
  if (length > 0) memcpy(entry.data, data, length);
  entry.used = true;
}

}  // namespace regdb
