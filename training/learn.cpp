// training/learn.cpp: learning one message file as ham ("White") or spam ("Black").
// The class flag is set first, the message is counted before its tokens are
// added, and the counter is published whether or not the file could be read.
// No lock is taken here: callers keep trainings apart, since the class flag
// of the dictionary is shared.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "training/learn.h"

static int TrainMessage(TokenDictionary* dictionary, const char* path, int32_t hamClass) {
  if (dictionary == nullptr || path == nullptr) return 0;
  printf(hamClass ? "Training: Adding White\n" : "Training: Adding Black\n");
  dictionary->trainingClass = hamClass;

  MessageTokenList list;
  list.text[0] = '\0';
  list.textLength = 0;
  list.distinctCount = 0;
  list.entriesUsed = 0;
  list.classFlag = dictionary->trainingClass;
  list.path[0] = '\0';
  // A path that does not fit would name another file: it counts as unreadable.
  size_t length = strlen(path);
  bool fits = length < sizeof list.path;
  if (fits) memcpy(list.path, path, length + 1);

  if (fits && ReadMessage(&list)) {
    // A total at 2,147,483,647 stays there.
    if (hamClass) {
      dictionary->hamTotal = AddCounts(dictionary->hamTotal, 1);
    } else {
      dictionary->spamTotal = AddCounts(dictionary->spamTotal, 1);
    }
    TokenizeForTraining(&list, dictionary);
    AddTokenList(&list, dictionary);
    FreeMessageTokens(&list);
  }

  if (hamClass) {
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, dictionary->hamTotal);
  } else {
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, dictionary->spamTotal);
  }
  return 1;
}

int TrainHam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, 1);
}

int TrainSpam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, 0);
}
