// scoring/markup.cpp: writing one header line into a message file.
// The message is never edited in place: a full copy is made beside it ("_" in
// front of the file name, created exclusively, never over another file) and
// renamed over the message in one step only when every read, write and the
// close succeeded. Any failure removes the copy and leaves the message as it
// was. The lines themselves are rewritten by scoring/header_rewrite.cpp.
// The message folder may belong to another account: the message is read from
// the one descriptor that was checked (a regular file, not a symbolic link),
// and the copy is made and renamed through the platform's safe replacement.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/system.h"
#include "scoring/header_rewrite.h"
#include "scoring/markup.h"

#define QX_MARKUP_PATH_SIZE 1024

static const char kNotReplaced[] =
    "Could not remove original copy of message file. Check if file has readonly set or "
    "if there are permissions issues\r\n";

static std::atomic<uint32_t> gTemporarySuffix{0};

int MarkupTemporaryPath(const char* path, char* out, size_t size) {
  const char* back = strrchr(path, '\\');
  const char* forward = strrchr(path, '/');
  const char* last = back;
  if (forward != nullptr && (last == nullptr || forward > last)) last = forward;
  size_t folderLength = (last == nullptr) ? 0 : (size_t)(last - path) + 1;
  size_t nameLength = strlen(path) - folderLength;
  if (folderLength + 1 + nameLength >= size) return 0;
  memcpy(out, path, folderLength);
  out[folderLength] = '_';
  memcpy(out + folderLength + 1, path + folderLength, nameLength);
  out[folderLength + 1 + nameLength] = '\0';
  return 1;
}

// Creates the copy under the temporary name, or under that name with a
// unique suffix when a file of that name is there already. Anything but OK
// leaves no copy; on FAILED the last-error code is that of the last attempt.
static QxReplaceStatus CreateTemporaryCopy(QxReplaceFile* file, char* tempPath, size_t size) {
  QxReplaceStatus status = QxReplaceCreate(file, tempPath, false);
  if (status != QX_REPLACE_TAKEN) return status;
  size_t baseLength = strlen(tempPath);
  for (int attempt = 0; attempt < 16 && status == QX_REPLACE_TAKEN; attempt++) {
    uint32_t suffix = gTemporarySuffix.fetch_add(1, std::memory_order_relaxed);
    char tail[40];
    int tailLength = snprintf(tail, sizeof tail, ".%lx.%u", (unsigned long)QxClockMs(),
                              (unsigned)suffix);
    if (tailLength <= 0 || baseLength + (size_t)tailLength >= size) break;
    memcpy(tempPath + baseLength, tail, (size_t)tailLength + 1);
    status = QxReplaceCreate(file, tempPath, false);
  }
  tempPath[baseLength] = '\0';
  // Every name was taken: the last-error code says so already.
  if (status == QX_REPLACE_TAKEN) status = QX_REPLACE_FAILED;
  return status;
}

int MarkMessageHeader(const char* path, const char* headerName, const char* value) {
  if (path == nullptr) path = "";
  if (headerName == nullptr) headerName = "";
  if (value == nullptr) value = "";

  // The message is opened once, and only a regular file is marked; the copy
  // is read from that same open file.
  QxReplaceFile file;
  QxReplaceStatus status = QxReplaceOpenExisting(&file, path);
  if (status == QX_REPLACE_LINK) {
    printf("Message file %s is a symbolic link; it is not marked\r\n", path);
    return 1;
  }
  if (status == QX_REPLACE_READ_ONLY) {
    printf("%s", kNotReplaced);
    return 1;
  }
  if (status != QX_REPLACE_OK) {
    uint32_t error = QxLastError();
    QxReplaceAbort(&file);
    printf("Error: Could not open message file for input. Error Code: %ld\r\n", (long)error);
    return 0;
  }

  char tempPath[QX_MARKUP_PATH_SIZE];
  if (!MarkupTemporaryPath(path, tempPath, sizeof tempPath)) {
    printf("Error: Message file path too long for its temporary copy\r\n");
    QxReplaceAbort(&file);
    return 1;
  }
  status = CreateTemporaryCopy(&file, tempPath, sizeof tempPath);
  if (status != QX_REPLACE_OK) {
    uint32_t error = QxLastError();
    QxReplaceAbort(&file);
    // A copy that would cut a reader of the message off is refused as a lack of permission.
    if (status == QX_REPLACE_OWNER_LOST) {
      printf("%s", kNotReplaced);
    } else {
      printf("Error: Could not open message file for writing. Error Code: %ld\r\n", (long)error);
    }
    return 1;
  }
  uint32_t error = 0;
  RewriteOutcome outcome = CopyWithHeader(&file, headerName, value, &error);
  if (outcome == REWRITE_NO_MEMORY) {
    printf("Insufficient memory available\n");
    QxReplaceAbort(&file);
    return 1;
  }
  bool ok = outcome == REWRITE_OK;
  // The copy must be whole in its file before it may take the message's place.
  if (ok && !QxReplaceSync(&file)) {
    error = file.error;
    ok = false;
  }
  if (!ok) {
    QxReplaceAbort(&file);
    printf("Error: Could not write the new copy of the message file. Error Code: %ld\r\n",
           (long)error);
    return 1;
  }

  if (!QxReplaceCommit(&file)) printf("%s", kNotReplaced);
  return 1;
}
