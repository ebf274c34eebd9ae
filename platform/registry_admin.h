// platform/registry_admin.h: whole-key operations for the registry tool.
// Enumeration, recursive deletion and one transaction around many writes, so
// an import applies all or nothing. The filter itself never uses these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

struct QxRegValueRecord {
  std::string name;             // as stored (original letter case)
  uint32_t type;
  std::vector<unsigned char> data;
};

// Direct subkeys of path (their last path element, original case), sorted
// without regard to case. QX_ERROR_FILE_NOT_FOUND when the key is absent.
long QxRegListSubkeys(const char* path, std::vector<std::string>* names);
// Values of the key at path, sorted by name without regard to case.
long QxRegListValues(const char* path, std::vector<QxRegValueRecord>* values);
// True when the key exists.
bool QxRegKeyExists(const char* path);
// Deletes the key with all its subkeys and values.
long QxRegDeleteKeyTree(const char* path);
// One transaction: every registry call between begin and commit lands together
// or (after rollback, or when the process ends first) not at all.
long QxRegBeginBatch();
long QxRegCommitBatch();
void QxRegRollbackBatch();
