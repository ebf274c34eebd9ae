// platform/posix/registry.cpp: the registry under HKEY_LOCAL_MACHINE, kept in
// an SQLite file (QX_REGISTRY, default /var/lib/qxbayes/registry.sqlite).
// One connection per process, opened on first use and guarded by one lock,
// since the host calls from many threads. Keys and value names are stored
// twice: as given and folded to lower case (ASCII only) for every lookup. A
// file that is not a registry database is never written: every call then
// fails and one line says why, once.
// Reads of keys and values are answered from a small cache while the
// database's data version (PRAGMA data_version, which moves with every
// commit made through another connection, in this process or another) is
// the one they were read at; this connection's own writes empty the cache.
// So a repeated read costs one version check instead of its queries, and a
// change made by qxreg is seen by the next read. Threads that queue for the
// connection share checks: a read may rely on a check that began after the
// read itself began (it sees every commit made before that), so one check
// serves every thread that was waiting for it.
// Between commits the check itself costs no query: the write-ahead log's
// index header (the first bytes of the "-shm" file, which SQLite rewrites at
// every commit: change counter, last frame, salts and checksum) is read
// through the connection's own mapping of it, and while it reads as it did
// at the last check that ran the query, nothing has been committed since.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"

struct QxRegKeyRec {
  uint64_t check;      // the version check made by the open; 0 when none
  uint64_t checkedAt;  // monotonic nanoseconds of that check
  char* folded;        // the key path folded, held just behind the record
};

namespace {

const char kDefaultRegistry[] = "/var/lib/qxbayes/registry.sqlite";
// "QXRG" in the database header's application id marks a file as ours.
#define QX_APPLICATION_ID_TEXT "1364742727"
const int kApplicationId = 0x51585247;
const size_t kMaxKeyPath = 1023;
const size_t kMaxKeyElement = 255;
const size_t kMaxValueName = 16383;

enum Statement {
  ST_KEY_EXISTS,
  ST_KEY_INSERT,
  ST_VALUE_GET,
  ST_VALUE_SET,
  ST_VALUE_DELETE,
  ST_SUBKEYS,
  ST_VALUES,
  ST_TREE_KEYS_DELETE,
  ST_TREE_VALUES_DELETE,
  ST_BEGIN,
  ST_COMMIT,
  ST_ROLLBACK,
  ST_DATA_VERSION,
  ST_COUNT
};

const char* const kStatementText[ST_COUNT] = {
    "SELECT 1 FROM reg_keys WHERE folded = ?1",
    "INSERT OR IGNORE INTO reg_keys(folded, parent, name) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM reg_values WHERE key = ?1 AND folded = ?2",
    "INSERT INTO reg_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM reg_values WHERE key = ?1 AND folded = ?2",
    "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY folded",
    "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY folded",
    "DELETE FROM reg_keys WHERE folded = ?1 OR (folded >= ?1 || '\\' AND folded < ?1 || ']')",
    "DELETE FROM reg_values WHERE key = ?1 OR (key >= ?1 || '\\' AND key < ?1 || ']')",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "PRAGMA data_version",
};

// Process-wide connection state; constant-initialised so that it is usable
// from the library's load hook, before any dynamic initialiser has run.
struct RegistryState {
  sqlite3* db;
  sqlite3_stmt* statements[ST_COUNT];
  pid_t pid;          // the process that opened db (a forked child reopens)
  bool unusable;      // the file cannot be used until QxRegReopen
  bool reported;      // the one line about it has been printed
  bool inBatch;
};

constinit std::mutex gRegistryLock;
constinit RegistryState gRegistry = {nullptr, {}, 0, false, false, false};

// The read cache: fixed entries (no constructor, usable from the load hook
// like gRegistry), filled round robin. Only keys and names of up to 255
// characters and data of up to 2,048 bytes are kept; longer ones are always
// read from the database.
#define QX_CACHE_KEYS 16
#define QX_CACHE_VALUES 32
#define QX_CACHE_TEXT 256
#define QX_CACHE_DATA 2048
// A value read through a key within this long of the key's open, with no
// version check in between, is answered as of the open's check.
#define QX_CACHE_OPEN_GRACE_NS 1000000ull

struct CachedKey {
  bool used;
  bool exists;
  char folded[QX_CACHE_TEXT];
};

struct CachedValue {
  bool used;
  bool found;          // false: the value is not there
  uint32_t type;
  uint32_t length;
  char key[QX_CACHE_TEXT];
  char name[QX_CACHE_TEXT];
  unsigned char data[QX_CACHE_DATA];
};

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
constinit uint64_t gVersionQueries = 0;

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
  unsigned char second[QX_SHM_HEADER];
  for (int i = 0; i < QX_SHM_HEADER; i++) header[i] = gShm.map[i];
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  for (int i = 0; i < QX_SHM_HEADER; i++) second[i] = gShm.map[QX_SHM_HEADER + i];
  // isInit (byte 12) is set once the index is built.
  return memcmp(header, second, QX_SHM_HEADER) == 0 && header[12] != 0;
}
// Checks begun so far (read before a thread waits for the connection), and
// the number of the last one that succeeded with the cache kept; 0: none.
constinit std::atomic<uint64_t> gChecksBegun{0};
constinit uint64_t gLastGoodCheck = 0;
constinit uint64_t gLookupsRun = 0;

void ClearCache() {
  for (CachedKey& entry : gCache.keys) entry.used = false;
  for (CachedValue& entry : gCache.values) entry.used = false;
}

// Forgets the version too: a new connection counts versions afresh.
void ResetCache() {
  ClearCache();
  gShm.known = false;
  gCache.versionKnown = false;
  gLastGoodCheck = 0;
}

uint64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void FoldInto(const char* text, size_t length, std::string* out) {
  out->assign(text, length);
  for (char& c : *out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void ReportUnusable(const char* path, const char* why) {
  gRegistry.unusable = true;
  if (gRegistry.reported) return;
  gRegistry.reported = true;
  printf("Registry %s cannot be used (%s): settings are not read or written\n", path, why);
  fflush(stdout);
}

void CloseConnection() {
  for (sqlite3_stmt*& st : gRegistry.statements) {
    if (st != nullptr) sqlite3_finalize(st);
    st = nullptr;
  }
  if (gRegistry.db != nullptr) sqlite3_close_v2(gRegistry.db);
  gRegistry.db = nullptr;
  gRegistry.inBatch = false;
  UnwatchShm();
  ResetCache();
}

// Creates every missing folder above path (mkdir -p of its directory).
void MakeParentFolders(const char* path) {
  char folder[4096];
  size_t n = strlen(path);
  if (n >= sizeof folder) return;
  memcpy(folder, path, n + 1);
  char* slash = strrchr(folder, '/');
  if (slash == nullptr || slash == folder) return;
  *slash = 0;
  for (char* p = folder + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(folder, 0755);
    *p = '/';
  }
  mkdir(folder, 0755);
}

bool Exec(const char* sql) { return sqlite3_exec(gRegistry.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int QueryInt(const char* sql, bool* ok) {
  sqlite3_stmt* st = nullptr;
  int value = 0;
  *ok = false;
  if (sqlite3_prepare_v2(gRegistry.db, sql, -1, &st, nullptr) == SQLITE_OK) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int(st, 0);
      *ok = true;
    } else if (rc == SQLITE_DONE) {
      *ok = true;
    }
  }
  sqlite3_finalize(st);
  return value;
}

// Checks that the open file is our registry, or an empty database that we may
// lay out; anything else is left alone.
bool CheckOrCreateSchema(const char* path) {
  bool ok = false;
  int appId = QueryInt("PRAGMA application_id", &ok);
  if (!ok) {
    ReportUnusable(path, sqlite3_errmsg(gRegistry.db));
    return false;
  }
  if (appId == kApplicationId) return true;
  int tables = QueryInt("SELECT count(*) FROM sqlite_master", &ok);
  if (!ok) {
    ReportUnusable(path, sqlite3_errmsg(gRegistry.db));
    return false;
  }
  if (appId != 0 || tables != 0) {
    ReportUnusable(path, "not a registry database");
    return false;
  }
  bool made = Exec("BEGIN IMMEDIATE") &&
              Exec("CREATE TABLE IF NOT EXISTS reg_keys(folded TEXT PRIMARY KEY, parent TEXT NOT NULL, "
                   "name TEXT NOT NULL) WITHOUT ROWID") &&
              Exec("CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent, folded)") &&
              Exec("CREATE TABLE IF NOT EXISTS reg_values(key TEXT NOT NULL, folded TEXT NOT NULL, "
                   "name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
                   "PRIMARY KEY(key, folded)) WITHOUT ROWID") &&
              Exec("PRAGMA application_id = " QX_APPLICATION_ID_TEXT) && Exec("COMMIT");
  if (!made) {
    std::string why = sqlite3_errmsg(gRegistry.db);
    Exec("ROLLBACK");
    // Another process may have laid it out at the same moment.
    int again = QueryInt("PRAGMA application_id", &ok);
    if (ok && again == kApplicationId) return true;
    ReportUnusable(path, why.c_str());
    return false;
  }
  return true;
}

// Opens the connection when there is none. Call with gRegistryLock held.
bool Connect() {
  pid_t self = getpid();
  if (gRegistry.db != nullptr && gRegistry.pid != self) {
    // Inherited through fork: the parent's connection must not be used here;
    // it is dropped without closing so the parent's state is not disturbed.
    gRegistry.db = nullptr;
    for (sqlite3_stmt*& st : gRegistry.statements) st = nullptr;
    gRegistry.inBatch = false;
    // The parent's locks are not this process's: its mapping is not trusted.
    UnwatchShm();
    ResetCache();
  }
  if (gRegistry.db != nullptr) return true;
  if (gRegistry.unusable) return false;
  const char* path = getenv("QX_REGISTRY");
  if (path == nullptr || path[0] == 0) path = kDefaultRegistry;
  MakeParentFolders(path);
  struct stat info;
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    ReportUnusable(path, "not a file");
    return false;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    ReportUnusable(path, db ? sqlite3_errmsg(db) : "out of memory");
    if (db) sqlite3_close_v2(db);
    return false;
  }
  gRegistry.db = db;
  gRegistry.pid = self;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 0);
  if (!CheckOrCreateSchema(path)) {
    CloseConnection();
    return false;
  }
  // WAL lets the host and the tool read and write at the same time.
  bool wal = false;
  sqlite3_stmt* mode = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(mode, 0);
    wal = name != nullptr && strcmp(reinterpret_cast<const char*>(name), "wal") == 0;
  }
  sqlite3_finalize(mode);
  Exec("PRAGMA synchronous = NORMAL");
  for (int i = 0; i < ST_COUNT; ++i) {
    if (sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &gRegistry.statements[i],
                           nullptr) != SQLITE_OK) {
      ReportUnusable(path, sqlite3_errmsg(db));
      CloseConnection();
      return false;
    }
  }
  UnwatchShm();
  gShm.wanted = wal;
  return true;
}

sqlite3_stmt* Prepared(Statement which) {
  sqlite3_stmt* st = gRegistry.statements[which];
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

// A text column; a NULL that a foreign or damaged file may hold reads as "".
const char* ColumnText(sqlite3_stmt* st, int column) {
  const unsigned char* text = sqlite3_column_text(st, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void BindText(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

long ErrorOf(int rc) {
  if (rc == SQLITE_NOMEM) return QX_ERROR_NOT_ENOUGH_MEMORY;
  if (rc == SQLITE_READONLY || rc == SQLITE_PERM || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return QX_ERROR_ACCESS_DENIED;
  return QX_ERROR_BADDB;
}

// Splits a key path into folded form; fails on empty elements or over-long
// names. A trailing backslash is ignored, as RegCreateKeyExA ignores it.
long NormalizePath(const char* path, std::string* folded, std::string* original) {
  if (path == nullptr) path = "";
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '\\') --n;
  if (n > kMaxKeyPath || (n > 0 && path[0] == '\\')) return QX_ERROR_INVALID_PARAMETER;
  size_t element = 0;
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == '\\') {
      if (element == 0) return QX_ERROR_INVALID_PARAMETER;
      element = 0;
    } else if (++element > kMaxKeyElement) {
      return QX_ERROR_INVALID_PARAMETER;
    }
  }
  original->assign(path, n);
  FoldInto(path, n, folded);
  return QX_ERROR_SUCCESS;
}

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

// A check for a read that began when ticket checks had begun: the last one
// if it began after that, a new one otherwise.
bool CheckVersionSince(uint64_t ticket) {
  if (gLastGoodCheck > ticket && gCache.versionKnown) return true;
  return CheckVersion();
}

bool Fits(const std::string& text) { return text.size() < QX_CACHE_TEXT; }

CachedKey* FindCachedKey(const std::string& folded) {
  if (!Fits(folded)) return nullptr;
  for (CachedKey& entry : gCache.keys)
    if (entry.used && strcmp(entry.folded, folded.c_str()) == 0) return &entry;
  return nullptr;
}

void RememberKey(const std::string& folded, bool exists) {
  if (!Fits(folded)) return;
  CachedKey& entry = gCache.keys[gCache.nextKey++ % QX_CACHE_KEYS];
  memcpy(entry.folded, folded.c_str(), folded.size() + 1);
  entry.exists = exists;
  entry.used = true;
}

CachedValue* FindCachedValue(const char* key, const std::string& name) {
  if (!Fits(name) || strlen(key) >= QX_CACHE_TEXT) return nullptr;
  for (CachedValue& entry : gCache.values)
    if (entry.used && strcmp(entry.name, name.c_str()) == 0 && strcmp(entry.key, key) == 0)
      return &entry;
  return nullptr;
}

void RememberValue(const char* key, const std::string& name, bool found, uint32_t type,
                   const void* data, uint32_t length) {
  if (!Fits(name) || strlen(key) >= QX_CACHE_TEXT || length > QX_CACHE_DATA) return;
  CachedValue& entry = gCache.values[gCache.nextValue++ % QX_CACHE_VALUES];
  memcpy(entry.key, key, strlen(key) + 1);
  memcpy(entry.name, name.c_str(), name.size() + 1);
  entry.found = found;
  entry.type = type;
  entry.length = length;
  if (length > 0) memcpy(entry.data, data, length);
  entry.used = true;
}

bool KeyExistsLocked(const std::string& folded) {
  if (folded.empty()) return true;  // HKEY_LOCAL_MACHINE itself
  gLookupsRun++;
  sqlite3_stmt* st = Prepared(ST_KEY_EXISTS);
  BindText(st, 1, folded);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_reset(st);
  return found;
}

// Runs a statement to completion; SQLITE_DONE on success.
int Finish(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc;
}

bool BeginWrite(bool* began) {
  *began = false;
  if (gRegistry.inBatch || !sqlite3_get_autocommit(gRegistry.db)) return true;
  if (Finish(Prepared(ST_BEGIN)) != SQLITE_DONE) return false;
  *began = true;
  return true;
}

long EndWrite(bool began, long result) {
  if (!began) return result;
  if (result == QX_ERROR_SUCCESS) {
    int rc = Finish(Prepared(ST_COMMIT));
    if (rc == SQLITE_DONE) return QX_ERROR_SUCCESS;
    result = ErrorOf(rc);
  }
  Finish(Prepared(ST_ROLLBACK));
  return result;
}

long CreateKeyLocked(const std::string& folded, const std::string& original) {
  if (KeyExistsLocked(folded)) return QX_ERROR_SUCCESS;
  bool began = false;
  if (!BeginWrite(&began)) return QX_ERROR_ACCESS_DENIED;
  long result = QX_ERROR_SUCCESS;
  size_t start = 0;
  while (start <= original.size() && result == QX_ERROR_SUCCESS) {
    size_t end = original.find('\\', start);
    if (end == std::string::npos) end = original.size();
    sqlite3_stmt* st = Prepared(ST_KEY_INSERT);
    BindText(st, 1, folded.substr(0, end));
    BindText(st, 2, start == 0 ? std::string() : folded.substr(0, start - 1));
    BindText(st, 3, original.substr(start, end - start));
    int rc = Finish(st);
    if (rc != SQLITE_DONE) result = ErrorOf(rc);
    start = end + 1;
  }
  return EndWrite(began, result);
}

// A key record with its path in the same block, sized to the path.
QxRegKeyRec* NewKeyRec(const std::string& folded) {
  QxRegKeyRec* rec = static_cast<QxRegKeyRec*>(malloc(sizeof(QxRegKeyRec) + folded.size() + 1));
  if (rec == nullptr) return nullptr;
  rec->folded = reinterpret_cast<char*>(rec + 1);
  memcpy(rec->folded, folded.c_str(), folded.size() + 1);
  rec->check = 0;
  rec->checkedAt = 0;
  return rec;
}

}  // namespace

long QxRegOpenKey(const char* path, QxRegKey* key) {
  if (key == nullptr) return QX_ERROR_INVALID_PARAMETER;
  *key = nullptr;
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  const uint64_t ticket = gChecksBegun.load();
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  bool checked = !gRegistry.inBatch && CheckVersionSince(ticket);
  bool exists;
  if (CachedKey* cached = checked ? FindCachedKey(folded) : nullptr) {
    exists = cached->exists;
  } else {
    exists = KeyExistsLocked(folded);
    if (checked) RememberKey(folded, exists);
  }
  if (!exists) return QX_ERROR_FILE_NOT_FOUND;
  QxRegKeyRec* rec = NewKeyRec(folded);
  if (rec == nullptr) return QX_ERROR_NOT_ENOUGH_MEMORY;
  rec->check = checked ? gCache.checks : 0;
  rec->checkedAt = checked ? MonotonicNs() : 0;
  *key = rec;
  return QX_ERROR_SUCCESS;
}

long QxRegCreateKey(const char* path, QxRegKey* key) {
  if (key == nullptr) return QX_ERROR_INVALID_PARAMETER;
  *key = nullptr;
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  ClearCache();
  rc = CreateKeyLocked(folded, original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  QxRegKeyRec* rec = NewKeyRec(folded);
  if (rec == nullptr) return QX_ERROR_NOT_ENOUGH_MEMORY;
  *key = rec;
  return QX_ERROR_SUCCESS;
}

void QxRegCloseKey(QxRegKey key) { free(key); }

long QxRegQueryValue(QxRegKey key, const char* name, uint32_t* type, unsigned char* data, uint32_t* size) {
  if (key == nullptr) return QX_ERROR_INVALID_HANDLE;
  if (data != nullptr && size == nullptr) return QX_ERROR_INVALID_PARAMETER;
  if (name == nullptr) name = "";
  std::string foldedName;
  FoldInto(name, strlen(name), &foldedName);
  const uint64_t ticket = gChecksBegun.load();
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  // Just after the key's own open nothing needs checking again.
  bool checked = false;
  if (!gRegistry.inBatch) {
    checked = key->check != 0 && key->check == gCache.checks &&
              MonotonicNs() - key->checkedAt <= QX_CACHE_OPEN_GRACE_NS;
    if (!checked) checked = CheckVersionSince(ticket);
  }
  if (CachedValue* cached = checked ? FindCachedValue(key->folded, foldedName) : nullptr) {
    if (!cached->found) return QX_ERROR_FILE_NOT_FOUND;
    long result = QX_ERROR_SUCCESS;
    if (data != nullptr) {
      if (*size < cached->length) {
        result = QX_ERROR_MORE_DATA;
      } else if (cached->length > 0) {
        memcpy(data, cached->data, cached->length);
      }
    }
    if (type != nullptr) *type = cached->type;
    if (size != nullptr) *size = cached->length;
    return result;
  }
  gLookupsRun++;
  sqlite3_stmt* st = Prepared(ST_VALUE_GET);
  sqlite3_bind_text(st, 1, key->folded, -1, SQLITE_TRANSIENT);
  BindText(st, 2, foldedName);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc == SQLITE_DONE && checked) RememberValue(key->folded, foldedName, false, 0, nullptr, 0);
    return rc == SQLITE_DONE ? QX_ERROR_FILE_NOT_FOUND : ErrorOf(rc);
  }
  uint32_t storedType = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  const void* blob = sqlite3_column_blob(st, 1);
  uint32_t length = static_cast<uint32_t>(sqlite3_column_bytes(st, 1));
  long result = QX_ERROR_SUCCESS;
  if (data != nullptr) {
    if (*size < length) {
      result = QX_ERROR_MORE_DATA;
    } else if (length > 0) {
      memcpy(data, blob, length);
    }
  }
  if (checked) RememberValue(key->folded, foldedName, true, storedType, blob, length);
  sqlite3_reset(st);
  if (type != nullptr) *type = storedType;
  if (size != nullptr) *size = length;
  return result;
}

long QxRegSetValue(QxRegKey key, const char* name, uint32_t type, const unsigned char* data, uint32_t size) {
  if (key == nullptr) return QX_ERROR_INVALID_HANDLE;
  if (data == nullptr && size > 0) return QX_ERROR_INVALID_PARAMETER;
  if (size > 0x7FFFFFF0u) return QX_ERROR_NOT_ENOUGH_MEMORY;
  if (name == nullptr) name = "";
  size_t nameLength = strlen(name);
  if (nameLength > kMaxValueName) return QX_ERROR_INVALID_PARAMETER;
  std::string foldedName;
  FoldInto(name, nameLength, &foldedName);
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  ClearCache();
  std::string folded = key->folded;
  // A key deleted since it was opened takes no values.
  if (!KeyExistsLocked(folded)) return QX_ERROR_KEY_DELETED;
  sqlite3_stmt* st = Prepared(ST_VALUE_SET);
  BindText(st, 1, folded);
  BindText(st, 2, foldedName);
  sqlite3_bind_text(st, 3, name, static_cast<int>(nameLength), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 4, type);
  sqlite3_bind_blob(st, 5, size > 0 ? data : reinterpret_cast<const unsigned char*>(""), static_cast<int>(size),
                    SQLITE_TRANSIENT);
  int rc = Finish(st);
  return rc == SQLITE_DONE ? QX_ERROR_SUCCESS : ErrorOf(rc);
}

long QxRegDeleteValue(QxRegKey key, const char* name) {
  if (key == nullptr) return QX_ERROR_INVALID_HANDLE;
  if (name == nullptr) name = "";
  std::string foldedName;
  FoldInto(name, strlen(name), &foldedName);
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  ClearCache();
  sqlite3_stmt* st = Prepared(ST_VALUE_DELETE);
  sqlite3_bind_text(st, 1, key->folded, -1, SQLITE_TRANSIENT);
  BindText(st, 2, foldedName);
  int rc = Finish(st);
  if (rc != SQLITE_DONE) return ErrorOf(rc);
  return sqlite3_changes(gRegistry.db) > 0 ? QX_ERROR_SUCCESS : QX_ERROR_FILE_NOT_FOUND;
}

long QxRegListSubkeys(const char* path, std::vector<std::string>* names) {
  names->clear();
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  if (!KeyExistsLocked(folded)) return QX_ERROR_FILE_NOT_FOUND;
  sqlite3_stmt* st = Prepared(ST_SUBKEYS);
  BindText(st, 1, folded);
  int step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW)
    names->push_back(ColumnText(st, 0));
  sqlite3_reset(st);
  return step == SQLITE_DONE ? QX_ERROR_SUCCESS : ErrorOf(step);
}

long QxRegListValues(const char* path, std::vector<QxRegValueRecord>* values) {
  values->clear();
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  if (!KeyExistsLocked(folded)) return QX_ERROR_FILE_NOT_FOUND;
  sqlite3_stmt* st = Prepared(ST_VALUES);
  BindText(st, 1, folded);
  int step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) {
    QxRegValueRecord record;
    record.name = ColumnText(st, 0);
    record.type = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
    const unsigned char* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 2));
    int length = sqlite3_column_bytes(st, 2);
    if (length > 0) record.data.assign(blob, blob + length);
    values->push_back(std::move(record));
  }
  sqlite3_reset(st);
  return step == SQLITE_DONE ? QX_ERROR_SUCCESS : ErrorOf(step);
}

bool QxRegKeyExists(const char* path) {
  std::string folded, original;
  if (NormalizePath(path, &folded, &original) != QX_ERROR_SUCCESS) return false;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return false;
  return KeyExistsLocked(folded);
}

long QxRegDeleteKeyTree(const char* path) {
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  if (folded.empty()) return QX_ERROR_ACCESS_DENIED;  // the root itself stays
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  ClearCache();
  if (!KeyExistsLocked(folded)) return QX_ERROR_FILE_NOT_FOUND;
  bool began = false;
  if (!BeginWrite(&began)) return QX_ERROR_ACCESS_DENIED;
  long result = QX_ERROR_SUCCESS;
  for (Statement which : {ST_TREE_VALUES_DELETE, ST_TREE_KEYS_DELETE}) {
    sqlite3_stmt* st = Prepared(which);
    BindText(st, 1, folded);
    int step = Finish(st);
    if (step != SQLITE_DONE) {
      result = ErrorOf(step);
      break;
    }
  }
  return EndWrite(began, result);
}

long QxRegBeginBatch() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  if (gRegistry.inBatch) return QX_ERROR_INVALID_PARAMETER;
  ClearCache();
  int rc = Finish(Prepared(ST_BEGIN));
  if (rc != SQLITE_DONE) return ErrorOf(rc);
  gRegistry.inBatch = true;
  return QX_ERROR_SUCCESS;
}

long QxRegCommitBatch() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return QX_ERROR_BADDB;
  if (!gRegistry.inBatch) return QX_ERROR_INVALID_PARAMETER;
  ClearCache();
  int rc = Finish(Prepared(ST_COMMIT));
  if (rc != SQLITE_DONE) {
    Finish(Prepared(ST_ROLLBACK));
    gRegistry.inBatch = false;
    return ErrorOf(rc);
  }
  gRegistry.inBatch = false;
  return QX_ERROR_SUCCESS;
}

void QxRegRollbackBatch() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (gRegistry.db == nullptr || gRegistry.pid != getpid() || !gRegistry.inBatch) return;
  ClearCache();
  Finish(Prepared(ST_ROLLBACK));
  gRegistry.inBatch = false;
}

// The connection goes when the library is unloaded, so a host that unloads
// the filter keeps no database handle (or its memory) behind.
static struct RegistryCloser {
  ~RegistryCloser() {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    if (gRegistry.db != nullptr && gRegistry.pid == getpid()) CloseConnection();
  }
} gRegistryCloser;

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
  if (gRegistry.pid == getpid()) CloseConnection();
  gRegistry.db = nullptr;
  for (sqlite3_stmt*& st : gRegistry.statements) st = nullptr;
  gRegistry.inBatch = false;
  gRegistry.unusable = false;
  gRegistry.reported = false;
  ResetCache();
}
