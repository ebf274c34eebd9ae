// dictionary/text_file.cpp: the tab-separated dictionary file.
// Read and written line by line through one 1,024-byte buffer, spam column
// before ham, tokens in slot order. A save goes to a temporary file in the
// same folder that is renamed over the old one only when complete, so a
// failed save never loses the file; a file present but unreadable at load
// arms the save guard so the empty dictionary is not written over it. A load
// takes its lines in batches of 16, whose index cells are asked for before
// the first of them is entered, so their cache misses overlap; the tokens
// still go in one by one in the file's order.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "dictionary/persistence.h"
#include "platform/files.h"
#include "platform/system.h"

#define QX_LINE_SIZE 1024
#define QX_LOAD_BATCH 16

// Token lines read but not yet entered, with their index hashes.
struct LoadBatch {
  LoadedToken records[QX_LOAD_BATCH];
  uint32_t keys[QX_LOAD_BATCH];
  int32_t count;
};

// Enters the batch's tokens in the order they were read, and empties it.
static void EnterBatch(TokenDictionary* dictionary, LoadBatch* batch) {
  PrefetchLookups(dictionary, batch->keys, batch->count);
  for (int32_t i = 0; i < batch->count; i++) {
    InsertLoadedToken(dictionary, &batch->records[i], &batch->keys[i]);
  }
  batch->count = 0;
}

// The first three tab-separated fields of a line, found in one pass. Field 1
// runs up to the first tab; field n from the tab before it to the next tab
// or the end. A line with fewer tabs gives its last field for every field
// beyond it, and a line without a tab has no count fields at all.
struct LineFields {
  const char* start[4];
  const char* end[4];
  bool hasTab;
};

static void SplitLine(const char* line, LineFields* fields) {
  const char* tab = strchr(line, '\t');
  fields->hasTab = tab != nullptr;
  fields->start[1] = line;
  fields->end[1] = tab != nullptr ? tab : line + strlen(line);
  for (int n = 2; n <= 3; n++) {
    if (tab == nullptr) {
      // No more tabs: this field is the last one again.
      fields->start[n] = fields->start[n - 1];
      fields->end[n] = fields->end[n - 1];
      continue;
    }
    fields->start[n] = tab + 1;
    tab = strchr(tab + 1, '\t');
    fields->end[n] = tab != nullptr ? tab : fields->start[n] + strlen(fields->start[n]);
  }
}

// Count field n (2 or 3) of a split line, a decimal read up to the field's
// end; 0 for a line without a tab. A count is never negative and fits 31
// bits, so a negative value reads as 0 and one above 2,147,483,647 as
// 2,147,483,647.
static int32_t CountField(const LineFields* fields, int n) {
  if (!fields->hasTab) return 0;
  return CountInRange(QxParseDecimal(fields->start[n], fields->end[n]));
}

// Removes the line feed that ends a line read; false when the line did not
// fit the buffer, in which case the rest of it has been read and dropped.
// A line of 1,023 characters fills the buffer and leaves only its line feed
// behind: it fits, and that line feed is read and dropped here.
static bool FinishLine(QxInput input, char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\n') {
    line[length - 1] = '\0';
    return true;
  }
  if (length < QX_LINE_SIZE - 1) return true;  // the last line, without a line end
  char rest[QX_LINE_SIZE];
  size_t restLength = QxReadLine(input, rest, sizeof(rest));
  if (restLength == 0 || (restLength == 1 && rest[0] == '\n')) return true;
  while (rest[restLength - 1] != '\n') {
    restLength = QxReadLine(input, rest, sizeof(rest));
    if (restLength == 0) break;
  }
  return false;
}

// True when a failed open means the file is not there at all (so a first
// save may create it), false when it is there but cannot be read.
static bool FileIsMissing(const char* path, uint32_t error) {
  if (QxIsDirectory(path) || QxFileExists(path)) return false;
  return error == 2 || error == 3 || path[0] == '\0';
}

int LoadTextDictionary(TokenDictionary* dictionary) {
  long started = QxClockMs();
  const char* path = dictionary->path;
  QxInput input = path[0] != '\0' ? QxOpenInput(path, QX_READ_TEXT) : nullptr;
  if (input == nullptr) {
    uint32_t error = path[0] != '\0' ? QxLastError() : 2;
    if (!FileIsMissing(path, error)) MarkDictionaryUnreadable(dictionary);
    printf("\nLoading Dictionary Failed.\n");
    return 0;
  }

  char line[QX_LINE_SIZE];
  size_t length = QxReadLine(input, line, sizeof(line));
  if (length == 0) {
    if (!QxInputAtEnd(input)) {
      QxCloseInput(input);
      MarkDictionaryUnreadable(dictionary);
      printf("\nLoading Dictionary Failed.\n");
      return 0;
    }
    dictionary->spamTotal = 0;
    dictionary->hamTotal = 0;
    dictionary->tokenCount = 0;
    printf("\nEmpty dictionary loaded\n");
    QxCloseInput(input);
    return 1;
  }
  FinishLine(input, line, length);
  LineFields fields;
  SplitLine(line, &fields);
  dictionary->spamTotal = CountField(&fields, 2);
  dictionary->hamTotal = CountField(&fields, 3);

  LoadBatch batch;
  batch.count = 0;
  while ((length = QxReadLine(input, line, sizeof(line))) > 0) {
    // A line longer than the buffer is none that a save writes: skipped
    // whole, so its tail is never taken for a token line of its own.
    if (!FinishLine(input, line, length)) continue;
    SplitLine(line, &fields);
    // A token that does not fit the record is no token.
    LoadedToken* record = &batch.records[batch.count];
    size_t tokenLength = (size_t)(fields.end[1] - fields.start[1]);
    if (tokenLength == 0 || tokenLength >= sizeof(record->text)) continue;
    memcpy(record->text, fields.start[1], tokenLength);
    record->text[tokenLength] = '\0';
    record->length = (int32_t)tokenLength;
    record->spamCount = CountField(&fields, 2);
    record->hamCount = CountField(&fields, 3);
    batch.keys[batch.count] = NodeHashKeyOf(record->text, tokenLength);
    if (++batch.count == QX_LOAD_BATCH) EnterBatch(dictionary, &batch);
  }
  EnterBatch(dictionary, &batch);
  bool complete = QxInputAtEnd(input);
  QxCloseInput(input);
  if (!complete) {
    // A read error part-way: what was read is not the file, and a save of
    // it would lose the rest.
    ClearDictionary(dictionary);
    MarkDictionaryUnreadable(dictionary);
    printf("\nLoading Dictionary Failed.\n");
    return 0;
  }

  long finished = QxClockMs();
  printf("\nDictionary Load Status:\n");
  printf("Time Taken: %ld milliseconds\n", finished - started);
  printf("Dictionary Size: %ld tokens\n\n", (long)dictionary->slotsInUse);
  dictionary->tokenCount = dictionary->slotsInUse;
  return 1;
}

// A token that would not read back as itself is left out: a tab or line
// feed would split it, and a line must fit the reader's buffer.
static bool WritableToken(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  return strpbrk(text, "\t\n") == nullptr;
}

static void ReportSaveFailure(const char* path, const char* reason, uint32_t error) {
  printf("Dictionary could not be saved to %s: %s (error %lu); the old file is kept\n", path,
         reason, (unsigned long)error);
}

bool SaveTextDictionary(TokenDictionary* dictionary) {
  const char* path = dictionary->path;
  if (path[0] == '\0') {
    printf("Dictionary could not be saved: no dictionary path\n");
    return false;
  }
  QxReplaceFile file;
  if (!QxReplaceBegin(&file, path, true)) {
    ReportSaveFailure(path, "it could not be opened for writing", file.error);
    return false;
  }
  char line[QX_LINE_SIZE];
  int length = snprintf(line, sizeof(line), "Token\t%ld\t%ld\n", (long)dictionary->spamTotal,
                        (long)dictionary->hamTotal);
  if (fwrite(line, 1, (size_t)length, file.stream) != (size_t)length) file.failed = true;
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used && !file.failed; i++) {
    const DictionarySlot* slot = &dictionary->slots[i];
    if (slot->inUse != 1 || !WritableToken(slot->text)) continue;
    length = snprintf(line, sizeof(line), "%s\t%ld\t%ld\n", slot->text, (long)slot->spamCount,
                      (long)slot->hamCount);
    if (length < 0 || length >= (int)sizeof(line)) continue;
    if (fwrite(line, 1, (size_t)length, file.stream) != (size_t)length) file.failed = true;
  }
  if (file.failed) {
    uint32_t error = QxLastError();
    QxReplaceAbort(&file);
    ReportSaveFailure(path, "writing the temporary file failed", error);
    return false;
  }
  if (!QxReplaceCommit(&file)) {
    ReportSaveFailure(path, "the file could not be replaced", file.error);
    return false;
  }
  return true;
}
