// tools/folders.cpp: listing a sample folder for the corpus tools.
// An entry is skipped when it is a folder (any entry with the directory
// attribute, symbolic links to folders included) or its name begins with a
// full stop; nothing else is. The listing comes sorted byte-wise from the
// platform, so every run walks the same files in the same order.
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "tools/corpus.h"
#include "tools/corpus_internal.h"

bool IsSkippedEntry(const QxDirEntry* entry) {
  if ((entry->attributes & QX_ATTRIBUTE_DIRECTORY) != 0) return true;
  return entry->name[0] == '.';
}

bool JoinSamplePath(const char* folder, const char* name, char* path, size_t size) {
  int written = snprintf(path, size, "%s%c%s", folder, QX_PATH_SEPARATOR, name);
  return written >= 0 && (size_t)written < size;
}

void ReportLongPath(const char* folder, const char* name) {
  printf("Path too long, file skipped: %s%c%s\n", folder, QX_PATH_SEPARATOR, name);
}

int CountFolderFiles(const char* folder) {
  QxDirSearch search = QxDirOpen(folder);
  if (search == nullptr) return 0;
  char path[QX_PATH_SIZE];
  QxDirEntry entry;
  int count = 0;
  while (QxDirNext(search, &entry)) {
    if (IsSkippedEntry(&entry)) continue;
    // A file whose path cannot be formed is never learned, so it is not
    // counted either: the rates must match what will be learned.
    if (!JoinSamplePath(folder, entry.name, path, sizeof(path))) continue;
    count++;
  }
  QxDirClose(search);
  return count;
}
