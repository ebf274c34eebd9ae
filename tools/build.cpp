// tools/build.cpp: building, extending and cleansing a dictionary file from
// folders of sample messages.
// Spam and ham are learned interleaved by rates: each pass adds the spam rate
// (spam files per ham file, a double) and the ham rate 1 to two double
// accumulators and takes one file per whole unit. Each folder keeps a flag
// "the last attempt found an entry"; the run ends when both flags are false.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tools/corpus.h"
#include "tools/corpus_internal.h"
#include "training/learn.h"

void PrepareToolDictionary(TokenDictionary* dictionary) {
  dictionary->wordsPerToken = 1;
  dictionary->phraseCounter.store(0, std::memory_order_relaxed);
}

// Step 1 of every tool: tokenizer fields and the dictionary path.
static bool StartTool(TokenDictionary* dictionary, const char* path) {
  PrepareToolDictionary(dictionary);
  size_t length = strlen(path);
  if (length >= sizeof(dictionary->path)) {
    printf("Dictionary path too long: %s\n", path);
    return false;
  }
  memcpy(dictionary->path, path, length + 1);
  return true;
}

// Saves to the dictionary path and says so when the file could not be written.
static bool SaveToolDictionary(TokenDictionary* dictionary) {
  SaveDictionary(dictionary);
  if (LastSaveSucceeded()) return true;
  printf("Could not save dictionary %s\n", dictionary->path);
  return false;
}

static void ReleaseToolDictionary(TokenDictionary* dictionary) {
  gDictionaryLoaded.store(0);
  ReleaseDictionary(dictionary);
}

int ResetDictionary(TokenDictionary* dictionary) {
  dictionary->slotsInUse = 0;
  dictionary->trainingClass = 0;
  dictionary->hamTotal = 0;
  dictionary->spamTotal = 0;
  dictionary->tokenCount = 0;
  // The texts are not released: this runs on a dictionary that holds none.
  memset(dictionary->slots, 0, sizeof(dictionary->slots));
  ClearDictionary(dictionary);
  return 1;
}

enum SampleOutcome { SAMPLE_NOT_TAKEN, SAMPLE_TURN_USED };

// Learns one file of a folder with the dictionary's training class flag.
// A path that does not fit is not taken (like a skipped entry); a file that
// cannot be read uses up its turn without being counted.
static SampleOutcome LearnSampleFile(TokenDictionary* dictionary, MessageTokenList* list,
                                     const char* folder, const char* name, int* learned) {
  if (!JoinSamplePath(folder, name, list->path, sizeof(list->path))) {
    ReportLongPath(folder, name);
    return SAMPLE_NOT_TAKEN;
  }
  list->distinctCount = 0;
  list->entriesUsed = 0;
  list->classFlag = dictionary->trainingClass;
  if (!ReadMessage(list)) return SAMPLE_TURN_USED;
  (*learned)++;
  // A total at 2,147,483,647 (an extended file's) stays there.
  if (dictionary->trainingClass == 1) {
    dictionary->hamTotal = AddCounts(dictionary->hamTotal, 1);
  } else {
    dictionary->spamTotal = AddCounts(dictionary->spamTotal, 1);
  }
  TokenizeForTraining(list, dictionary);
  AddTokenList(list, dictionary);
  FreeMessageTokens(list);
  return SAMPLE_TURN_USED;
}

// Takes the whole units of one accumulator from one folder's search.
static void TakeTurns(TokenDictionary* dictionary, MessageTokenList* list, QxDirSearch search,
                      const char* folder, int32_t trainingClass, double* accumulator,
                      bool* found, int* learned) {
  QxDirEntry entry;
  while (*accumulator >= 1.0) {
    dictionary->trainingClass = trainingClass;
    if (!QxDirNext(search, &entry)) {
      *found = false;
      *accumulator -= 1.0;
      continue;
    }
    *found = true;
    if (IsSkippedEntry(&entry)) continue;
    if (LearnSampleFile(dictionary, list, folder, entry.name, learned) == SAMPLE_NOT_TAKEN) {
      continue;
    }
    *accumulator -= 1.0;
  }
}

int LearnFolders(TokenDictionary* dictionary, const char* spamFolder, const char* hamFolder) {
  // One list for the whole run; each file's token texts are released at once.
  static MessageTokenList list;
  dictionary->cleanseCount = 0;
  int spamFiles = CountFolderFiles(spamFolder);
  int hamFiles = CountFolderFiles(hamFolder);
  QxDirSearch spamSearch = QxDirOpen(spamFolder);
  QxDirSearch hamSearch = QxDirOpen(hamFolder);
  if (spamSearch == nullptr || hamSearch == nullptr) {
    if (spamSearch != nullptr) QxDirClose(spamSearch);
    if (hamSearch != nullptr) QxDirClose(hamSearch);
    printf("\n");
    return 1;
  }
  double spamRate = 0.0;
  double hamRate = 0.0;
  if (hamFiles > 0) {
    hamRate = 1.0;
    spamRate = (double)spamFiles / (double)hamFiles;
  }
  double spamAccumulator = 0.0;
  double hamAccumulator = 0.0;
  bool spamFound = false;
  bool hamFound = false;
  int spamLearned = 0;
  int hamLearned = 0;
  for (;;) {
    spamAccumulator += spamRate;
    hamAccumulator += hamRate;
    TakeTurns(dictionary, &list, spamSearch, spamFolder, 0, &spamAccumulator, &spamFound,
              &spamLearned);
    TakeTurns(dictionary, &list, hamSearch, hamFolder, 1, &hamAccumulator, &hamFound,
              &hamLearned);
    printf("Ham added=%d, Spam added=%d\n", hamLearned, spamLearned);
    if (!spamFound && !hamFound) break;
  }
  QxDirClose(spamSearch);
  QxDirClose(hamSearch);
  printf("\n");
  return 1;
}

int BuildDictionary(const char* spamFolder, const char* hamFolder, const char* path) {
  TokenDictionary* dictionary = &gDictionary;
  if (!StartTool(dictionary, path)) return 0;
  ResetDictionary(dictionary);
  dictionary->trainingClass = 0;
  long start = QxClockMs();
  LearnFolders(dictionary, spamFolder, hamFolder);
  long finish = QxClockMs();
  PurgeDictionary(dictionary);
  bool saved = SaveToolDictionary(dictionary);
  // Two totals in range sum to less than 2^32.
  unsigned long filesParsed =
      (unsigned long)(uint32_t)dictionary->hamTotal + (unsigned long)(uint32_t)dictionary->spamTotal;
  long size = dictionary->slotsInUse;
  ReleaseToolDictionary(dictionary);
  printf("\nDictionary Creation Completed:\n");
  printf("Time Taken: %ld milliseconds\n", finish - start);
  printf("Files Parsed: %lu\n", filesParsed);
  printf("Dictionary Size: %ld tokens\n", size);
  return saved ? 1 : 0;
}

int ExtendDictionary(const char* spamFolder, const char* hamFolder, const char* path) {
  TokenDictionary* dictionary = &gDictionary;
  if (!StartTool(dictionary, path)) return 0;
  LoadDictionary(dictionary->path);
  LearnFolders(dictionary, spamFolder, hamFolder);
  bool saved = SaveToolDictionary(dictionary);
  ReleaseToolDictionary(dictionary);
  return saved ? 1 : 0;
}

int CleanseDictionaryFile(const char* path) {
  TokenDictionary* dictionary = &gDictionary;
  if (!StartTool(dictionary, path)) return 0;
  LoadDictionary(dictionary->path);
  // Shrinking a file that does not fit the table is what this tool is for;
  // every other save keeps such a file as it is.
  if (LiftTableFullGuard(dictionary)) {
    printf("Cleansing shrinks %s to the tokens the table holds: the tokens that did not fit "
           "are dropped from the file\n",
           dictionary->path);
  }
  CleanseDictionary(dictionary);
  bool saved = SaveToolDictionary(dictionary);
  ReleaseToolDictionary(dictionary);
  return saved ? 1 : 0;
}
