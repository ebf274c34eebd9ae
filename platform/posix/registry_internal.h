// platform/posix/registry_internal.h: what the files of the SQLite registry
// share: the one connection (registry_store.cpp) and the read cache over it
// (registry_cache.cpp), used by the calls of registry.cpp and
// registry_admin.cpp. Everything here is touched with gRegistryLock held,
// except CheckTicket, which is read before a thread waits for the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/types.h>

#include <sqlite3.h>

namespace regdb {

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

// Process-wide connection state; constant-initialised so that it is usable
// from the library's load hook, before any dynamic initialiser has run.
struct RegistryState {
  sqlite3* db;
  sqlite3_stmt* statements[ST_COUNT];
  pid_t pid;          // the process that opened db (a forked child reopens)
  bool unusable;      // the file cannot be used for the rest of the process
  bool reported;      // the one line about it has been printed
  bool inBatch;
  bool absent;        // the last Connect found no file and might not make one
};

extern std::mutex gRegistryLock;
extern RegistryState gRegistry;
// Key and value look-ups that reached the file, and version checks that had
// to ask it: counted for the tests of the cache, never read by the filter.
extern uint64_t gLookupsRun;
extern uint64_t gVersionQueries;

// The connection and its statements (registry_store.cpp).

// Opens the connection when there is none (again in a forked child).
bool Connect();
// The error of a call whose Connect failed: a registry file that is not
// there holds no key (QX_ERROR_FILE_NOT_FOUND); any other is QX_ERROR_BADDB.
long ConnectFailure();
// This process's id, without a system call once it is known (call with
// gRegistryLock held).
pid_t CurrentProcessId();
void CloseConnection();
// The statement, reset and with no bindings.
sqlite3_stmt* Prepared(Statement which);
// A text column; a NULL that a foreign or damaged file may hold reads as "".
const char* ColumnText(sqlite3_stmt* st, int column);
void BindText(sqlite3_stmt* st, int index, const std::string& text);
// The Windows error code for an SQLite result.
long ErrorOf(int rc);
// Runs a statement to completion; SQLITE_DONE on success.
int Finish(sqlite3_stmt* st);
// A transaction around one write, unless a batch or another one is open;
// EndWrite commits it on success and rolls it back otherwise.
bool BeginWrite(bool* began);
long EndWrite(bool began, long result);
// ASCII upper case folded to lower case.
void FoldInto(const char* text, size_t length, std::string* out);
// Splits a key path into folded form; fails on empty elements or over-long
// names. A trailing backslash is ignored, as RegCreateKeyExA ignores it.
long NormalizePath(const char* path, std::string* folded, std::string* original);
// NormalizePath's fold of a path of fewer than room characters into folded
// (terminated; its length to *length) and its answer to *rc, without
// building a string; false, and nothing done, for a longer path.
bool FoldShortPath(const char* path, char* folded, size_t room, size_t* length, long* rc);
// FoldInto of a terminated name of fewer than room characters into folded;
// false for a longer one.
bool FoldShortName(const char* name, char* folded, size_t room);
// Asks the file whether the key exists; the empty path is the root.
bool KeyExistsLocked(const std::string& folded);

// The read cache and its change detection (registry_cache.cpp).

// Only keys and names of up to 255 characters and data of up to 2,048 bytes
// are kept; longer ones are always read from the database.
#define QX_CACHE_TEXT 256
#define QX_CACHE_DATA 2048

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

// Forgets the connection's watch and everything cached: for a connection
// that is closed or not this process's.
void ForgetCache();
// Starts afresh for a new connection; the log's index is watched when the
// connection is in WAL mode.
void WatchLog(bool wal);
// Empties the cache (this connection's own writes).
void ClearCache();
// Empties the cache and forgets the version: a new connection counts
// versions afresh.
void ResetCache();
// The ticket of a read: checks begun before it waits for the connection.
uint64_t CheckTicket();
// A check for a read holding this ticket; false when the cache is not to be
// used.
bool CheckVersionSince(uint64_t ticket);
// Successful checks so far; a key's open records the one it made.
uint64_t CacheChecks();
uint64_t MonotonicNs();
// True while a read through a key may rely on the check of the key's open.
bool OpenCheckHolds(uint64_t check, uint64_t checkedAt);
// Keys and names are folded texts; one of QX_CACHE_TEXT characters or more
// is never cached.
CachedKey* FindCachedKey(const char* folded);
void RememberKey(const char* folded, bool exists);
CachedValue* FindCachedValue(const char* key, const char* name);
void RememberValue(const char* key, const char* name, bool found, uint32_t type,
                   const void* data, uint32_t length);

}  // namespace regdb
