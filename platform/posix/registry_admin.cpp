// platform/posix/registry_admin.cpp: the registry tool's whole-key calls
// (listing, existence, deletion of a tree) and the batch that makes an import
// land all or nothing. A batch is one open transaction on the connection:
// while it is open the read cache is bypassed, and every single write joins
// it instead of making its own.
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/posix/registry_internal.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"

using namespace regdb;

// Works on whole keys and on the batch around an import, going to the database file itself and
// never answering from the read cache. Calls that take a path normalise it before they lock
// gRegistryLock, and Connect comes before any prepared statement is used, because it is what
// prepares them. The batch calls share gRegistry.inBatch: while it is set, BeginWrite opens no
// transaction, so a tree deletion waits for QxRegCommitBatch or QxRegRollbackBatch.
long QxRegListSubkeys(const char* path, std::vector<std::string>* names) {
  names->clear();
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return ConnectFailure();
  if (!KeyExistsLocked(folded)) return QX_ERROR_FILE_NOT_FOUND;
  sqlite3_stmt* st = Prepared(ST_SUBKEYS);
  BindText(st, 1, folded);
  int step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW)
    names->push_back(ColumnText(st, 0));
  sqlite3_reset(st);
  // After a failure partway, the names already read stay in the list, so only the return code
  // tells whether it is complete.
  return step == SQLITE_DONE ? QX_ERROR_SUCCESS : ErrorOf(step);
}

long QxRegListValues(const char* path, std::vector<QxRegValueRecord>* values) {
  values->clear();
  std::string folded, original;
  long rc = NormalizePath(path, &folded, &original);
  if (rc != QX_ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return ConnectFailure();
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
    // SQLite gives a null pointer for an empty blob, and a valid one lasts only until the next
    // step, hence the length test and the copy.
    if (length > 0) record.data.assign(blob, blob + length);
    values->push_back(std::move(record));
  }
  sqlite3_reset(st);
  return step == SQLITE_DONE ? QX_ERROR_SUCCESS : ErrorOf(step);
}

// False also covers a malformed path and a failed connection; a path that folds to empty is the
// root and exists once connected.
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
  if (!Connect()) return ConnectFailure();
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
  if (!Connect()) return ConnectFailure();
  // Tested after Connect, which clears inBatch in a forked child.
  if (gRegistry.inBatch) return QX_ERROR_INVALID_PARAMETER;
  ClearCache();
  int rc = Finish(Prepared(ST_BEGIN));
  if (rc != SQLITE_DONE) return ErrorOf(rc);
  gRegistry.inBatch = true;
  return QX_ERROR_SUCCESS;
}

long QxRegCommitBatch() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  if (!Connect()) return ConnectFailure();
  if (!gRegistry.inBatch) return QX_ERROR_INVALID_PARAMETER;
  ClearCache();
  int rc = Finish(Prepared(ST_COMMIT));
  if (rc != SQLITE_DONE) {
    // A failed COMMIT can leave the transaction open; rolling back frees the connection, and the
    // batch is over either way.
    Finish(Prepared(ST_ROLLBACK));
    gRegistry.inBatch = false;
    return ErrorOf(rc);
  }
  gRegistry.inBatch = false;
  return QX_ERROR_SUCCESS;
}

void QxRegRollbackBatch() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  // The process id test keeps a forked child off its parent's statements.
  if (gRegistry.db == nullptr || gRegistry.pid != CurrentProcessId() || !gRegistry.inBatch) return;
  ClearCache();
  Finish(Prepared(ST_ROLLBACK));
  gRegistry.inBatch = false;
}
