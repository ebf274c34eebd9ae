// platform/posix/registry_store.cpp: the registry's SQLite file, its schema
// and its statements (QX_REGISTRY, default /var/lib/qxbayes/registry.sqlite).
// One connection per process, opened on first use and guarded by one lock,
// since the host calls from many threads; a forked child opens its own. The
// fork check costs no system call: the process id is read once and again in
// each child a fork makes (a pthread_atfork handler). Keys
// and value names are stored twice: as given and folded to lower case (ASCII
// only) for every lookup. A file that is not a registry database is never
// written: every call then fails and one line says why, once. No folder is
// ever made, and the file itself only by a program that writes settings on
// purpose (QxRegAllowFileCreation): to every other one, the filter included,
// a missing file reads as an empty registry and takes no writes.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/posix/registry_internal.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace regdb {

constinit std::mutex gRegistryLock;
constinit RegistryState gRegistry = {nullptr, {}, 0, false, false, false, false};
constinit uint64_t gLookupsRun = 0;

}  // namespace regdb

namespace {

// The id of this process once read (0: not yet), set again in the child
// of every fork; and whether the handler that does so is registered.
constinit std::atomic<pid_t> gProcessId{0};
constinit bool gForkWatched = false;

void NoteForkedChild() { gProcessId.store(getpid(), std::memory_order_relaxed); }

}  // namespace

namespace regdb {

pid_t CurrentProcessId() {
  if (!gForkWatched) {
    // Registered before the first connection is opened, so that no fork
    // after it goes unseen; should that fail, every check asks the system.
    if (pthread_atfork(nullptr, nullptr, NoteForkedChild) != 0) return getpid();
    gForkWatched = true;
    gProcessId.store(getpid(), std::memory_order_relaxed);
  }
  return gProcessId.load(std::memory_order_relaxed);
}

}  // namespace regdb

using namespace regdb;

namespace {

const char kDefaultRegistry[] = "/var/lib/qxbayes/registry.sqlite";
// "QXRG" in the database header's application id marks a file as ours.
#define QX_APPLICATION_ID_TEXT "1364742727"
const int kApplicationId = 0x51585247;
const size_t kMaxKeyPath = 1023;
const size_t kMaxKeyElement = 255;

const char* const kStatementText[ST_COUNT] = {
    "SELECT 1 FROM reg_keys WHERE folded = ?1",
    "INSERT OR IGNORE INTO reg_keys(folded, parent, name) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM reg_values WHERE key = ?1 AND folded = ?2",
    ("INSERT INTO reg_values(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data"),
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

void ReportUnusable(const char* path, const char* why) {
  gRegistry.unusable = true;
  if (gRegistry.reported) return;
  gRegistry.reported = true;
  printf("Registry %s cannot be used (%s): settings are not read or written\n", path, why);
  fflush(stdout);
}

// The registry's path: QX_REGISTRY, or the default.
const char* RegistryPath() {
  const char* path = getenv("QX_REGISTRY");
  return path == nullptr || path[0] == 0 ? kDefaultRegistry : path;
}

// The folder that holds path ("." for a bare name, "/" for a file in the root).
std::string FolderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Whether the folder of path is there; a folder that cannot be looked at
// (no search permission) counts as there, so that the open says why.
bool FolderExists(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

constinit bool gMayCreateFile = false;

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

}  // namespace

namespace regdb {

void CloseConnection() {
  for (sqlite3_stmt*& st : gRegistry.statements) {
    if (st != nullptr) sqlite3_finalize(st);
    st = nullptr;
  }
  if (gRegistry.db != nullptr) sqlite3_close_v2(gRegistry.db);
  gRegistry.db = nullptr;
  gRegistry.inBatch = false;
  ForgetCache();
}

// Call with gRegistryLock held.
bool Connect() {
  pid_t self = CurrentProcessId();
  if (gRegistry.db != nullptr && gRegistry.pid != self) {
    // Inherited through fork: the parent's connection must not be used here;
    // it is dropped without closing so the parent's state is not disturbed.
    gRegistry.db = nullptr;
    for (sqlite3_stmt*& st : gRegistry.statements) st = nullptr;
    gRegistry.inBatch = false;
    // The parent's locks are not this process's: its mapping is not trusted.
    ForgetCache();
  }
  if (gRegistry.db != nullptr) return true;
  if (gRegistry.unusable) return false;
  gRegistry.absent = false;
  const char* path = RegistryPath();
  std::string folder = FolderOf(path);
  if (!FolderExists(folder)) {
    // A mistyped QX_REGISTRY: refused, rather than a new registry made
    // where nobody will look for it.
    std::string why = "the folder " + folder + " does not exist";
    ReportUnusable(path, why.c_str());
    return false;
  }
  struct stat info;
  bool present = stat(path, &info) == 0;
  if (present && !S_ISREG(info.st_mode)) {
    ReportUnusable(path, "not a file");
    return false;
  }
  if (!present && !gMayCreateFile) {
    gRegistry.absent = true;
    return false;
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (gMayCreateFile ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close_v2(db);
    // Removed between the look and the open: as missing as before.
    if (!gMayCreateFile && stat(path, &info) != 0 && errno == ENOENT) {
      gRegistry.absent = true;
      return false;
    }
    ReportUnusable(path, why.c_str());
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
  WatchLog(wal);
  return true;
}

sqlite3_stmt* Prepared(Statement which) {
  sqlite3_stmt* st = gRegistry.statements[which];
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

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

void FoldInto(const char* text, size_t length, std::string* out) {
  out->assign(text, length);
  for (char& c : *out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The fold of one character: ASCII capitals to small letters.
static inline char FoldChar(char c) {
  return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
}

bool FoldShortPath(const char* path, char* folded, size_t room, size_t* length, long* rc) {
  if (path == nullptr) path = "";
  size_t n = strnlen(path, room);
  if (n >= room) return false;
  while (n > 0 && path[n - 1] == '\\') --n;
  if (n > kMaxKeyPath || (n > 0 && path[0] == '\\')) {
    *rc = QX_ERROR_INVALID_PARAMETER;
    return true;
  }
  size_t element = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = path[i];
    if (c == '\\') {
      if (element == 0) {
        *rc = QX_ERROR_INVALID_PARAMETER;
        return true;
      }
      element = 0;
    } else if (++element > kMaxKeyElement) {
      *rc = QX_ERROR_INVALID_PARAMETER;
      return true;
    }
    folded[i] = FoldChar(c);
  }
  folded[n] = '\0';
  *length = n;
  *rc = QX_ERROR_SUCCESS;
  return true;
}

bool FoldShortName(const char* name, char* folded, size_t room) {
  size_t n = strnlen(name, room);
  if (n >= room) return false;
  for (size_t i = 0; i < n; ++i) folded[i] = FoldChar(name[i]);
  folded[n] = '\0';
  return true;
}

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

bool KeyExistsLocked(const std::string& folded) {
  if (folded.empty()) return true;  // HKEY_LOCAL_MACHINE itself
  gLookupsRun++;
  sqlite3_stmt* st = Prepared(ST_KEY_EXISTS);
  BindText(st, 1, folded);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_reset(st);
  return found;
}

long ConnectFailure() { return gRegistry.absent ? QX_ERROR_FILE_NOT_FOUND : QX_ERROR_BADDB; }

}  // namespace regdb

void QxRegAllowFileCreation(bool allow) {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  gMayCreateFile = allow;
}

QxRegFileState QxRegFileStatus(std::string* path, std::string* folder) {
  const char* name = RegistryPath();
  *path = name;
  *folder = FolderOf(name);
  if (!FolderExists(*folder)) return QX_REGFILE_NO_FOLDER;
  struct stat info;
  if (stat(name, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return QX_REGFILE_ABSENT;
  return QX_REGFILE_PRESENT;
}

// The connection goes when the library is unloaded, so a host that unloads
// the filter keeps no database handle (or its memory) behind.
static struct RegistryCloser {
  ~RegistryCloser() {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    if (gRegistry.db != nullptr && gRegistry.pid == CurrentProcessId()) CloseConnection();
  }
} gRegistryCloser;
