// platform/posix/registry.cpp: the filter's registry calls (open and create
// a key, read, write and delete a value) over the SQLite file of
// registry_store.cpp. A key handle carries its folded path and the version
// check its open made: a read through it just after the open relies on that
// check, so opening a key and reading one value costs one check. Every write
// empties the read cache of registry_cache.cpp before it runs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "platform/brief_lock.h"
#include "platform/posix/registry_internal.h"
#include "platform/registry.h"

using namespace regdb;

struct QxRegKeyRec {
  uint64_t check;      // the version check made by the open; 0 when none
  uint64_t checkedAt;  // monotonic nanoseconds of that check
  char* folded;        // the key path folded, held just behind the record
};

namespace {

const size_t kMaxValueName = 16383;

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
QxRegKeyRec* NewKeyRec(const char* folded, size_t length) {
  QxRegKeyRec* rec = static_cast<QxRegKeyRec*>(malloc(sizeof(QxRegKeyRec) + length + 1));
  if (rec == nullptr) return nullptr;
  rec->folded = reinterpret_cast<char*>(rec + 1);
  memcpy(rec->folded, folded, length + 1);
  rec->check = 0;
  rec->checkedAt = 0;
  return rec;
}
QxRegKeyRec* NewKeyRec(const std::string& folded) { return NewKeyRec(folded.c_str(), folded.size()); }

}  // namespace

long QxRegOpenKey(const char* path, QxRegKey* key) {
  if (key == nullptr) return QX_ERROR_INVALID_PARAMETER;
  *key = nullptr;
  // A path short enough to be cached is folded on the stack: a cached open
  // builds no string.
  char shortFolded[QX_CACHE_TEXT];
  size_t length = 0;
  long rc = QX_ERROR_SUCCESS;
  bool isShort;
  // Each thread remembers the last short path it folded well: a filter
  // opens the same key at every request.
  static thread_local struct {
    size_t rawLength;   // 0: none
    size_t length;
    char raw[QX_CACHE_TEXT];
    char folded[QX_CACHE_TEXT];
  } last;
  const size_t rawLength = path != nullptr ? strnlen(path, QX_CACHE_TEXT) : 0;
  if (rawLength != 0 && rawLength == last.rawLength && memcmp(path, last.raw, rawLength) == 0) {
    isShort = true;
    length = last.length;
    memcpy(shortFolded, last.folded, length + 1);
  } else {
    isShort = FoldShortPath(path, shortFolded, sizeof shortFolded, &length, &rc);
    if (rc != QX_ERROR_SUCCESS) return rc;
    if (isShort && rawLength != 0) {
      last.rawLength = rawLength;
      last.length = length;
      memcpy(last.raw, path, rawLength);
      memcpy(last.folded, shortFolded, length + 1);
    }
  }
  std::string folded, original;
  if (!isShort) {
    rc = NormalizePath(path, &folded, &original);
    if (rc != QX_ERROR_SUCCESS) return rc;
  }
  const char* foldedText = isShort ? shortFolded : folded.c_str();
  const size_t foldedLength = isShort ? length : folded.size();
  const uint64_t ticket = CheckTicket();
  // Every request of the filter opens a key and reads a value here, from
  // every thread at once, each in well under a microsecond when cached.
  QxLockBriefly(gRegistryLock);
  std::lock_guard<std::mutex> hold(gRegistryLock, std::adopt_lock);
  if (!Connect()) return ConnectFailure();
  bool checked = !gRegistry.inBatch && CheckVersionSince(ticket);
  bool exists;
  if (CachedKey* cached = checked ? FindCachedKey(foldedText) : nullptr) {
    exists = cached->exists;
  } else {
    exists = KeyExistsLocked(std::string(foldedText, foldedLength));
    if (checked) RememberKey(foldedText, exists);
  }
  if (!exists) return QX_ERROR_FILE_NOT_FOUND;
  QxRegKeyRec* rec = NewKeyRec(foldedText, foldedLength);
  if (rec == nullptr) return QX_ERROR_NOT_ENOUGH_MEMORY;
  rec->check = checked ? CacheChecks() : 0;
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
  if (!Connect()) return ConnectFailure();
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
  // As the key's path: a name short enough to be cached is folded on the stack.
  char shortName[QX_CACHE_TEXT];
  std::string foldedName;
  const bool isShort = FoldShortName(name, shortName, sizeof shortName);
  if (!isShort) FoldInto(name, strlen(name), &foldedName);
  const char* nameText = isShort ? shortName : foldedName.c_str();
  const uint64_t ticket = CheckTicket();
  QxLockBriefly(gRegistryLock);
  std::lock_guard<std::mutex> hold(gRegistryLock, std::adopt_lock);
  if (!Connect()) return ConnectFailure();
  // Just after the key's own open nothing needs checking again.
  bool checked = false;
  if (!gRegistry.inBatch) {
    checked = OpenCheckHolds(key->check, key->checkedAt);
    if (!checked) checked = CheckVersionSince(ticket);
  }
  if (CachedValue* cached = checked ? FindCachedValue(key->folded, nameText) : nullptr) {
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
  sqlite3_bind_text(st, 2, nameText, -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc == SQLITE_DONE && checked) RememberValue(key->folded, nameText, false, 0, nullptr, 0);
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
  if (checked) RememberValue(key->folded, nameText, true, storedType, blob, length);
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
  if (!Connect()) return ConnectFailure();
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
  if (!Connect()) return ConnectFailure();
  ClearCache();
  sqlite3_stmt* st = Prepared(ST_VALUE_DELETE);
  sqlite3_bind_text(st, 1, key->folded, -1, SQLITE_TRANSIENT);
  BindText(st, 2, foldedName);
  int rc = Finish(st);
  if (rc != SQLITE_DONE) return ErrorOf(rc);
  return sqlite3_changes(gRegistry.db) > 0 ? QX_ERROR_SUCCESS : QX_ERROR_FILE_NOT_FOUND;
}
