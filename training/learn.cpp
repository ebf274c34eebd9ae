// training/learn.cpp: learning one message file as ham ("White") or spam ("Black").
// The message is counted before its tokens are added, and the counter is
// published whether or not the file could be read. No lock is taken here:
// callers keep trainings apart.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "training/learn.h"

static int TrainMessage(TokenDictionary* dictionary, const char* path,
                        TrainingClass trainingClass) {
  if (dictionary == nullptr || path == nullptr) return 0;
  const bool ham = trainingClass == QX_CLASS_HAM;
  printf(ham ? "Training: Adding White\n" : "Training: Adding Black\n");

  MessageTokenList list;
  list.text[0] = '\0';
  list.textLength = 0;
  list.distinctCount = 0;
  list.entriesUsed = 0;
  list.trainingClass = trainingClass;
  list.path[0] = '\0';
  // A path that does not fit would name another file: it counts as unreadable.
  size_t length = strlen(path);
  bool fits = length < sizeof list.path;
  if (fits) memcpy(list.path, path, length + 1);

  if (fits && ReadMessage(&list)) {
    // A total at 2,147,483,647 stays there.
    if (ham) {
      dictionary->hamTotal = AddCounts(dictionary->hamTotal, 1);
    } else {
      dictionary->spamTotal = AddCounts(dictionary->spamTotal, 1);
    }
    TokenizeForTraining(&list, &gTokenizerState);
    AddTokenList(&list, dictionary, trainingClass);
    FreeMessageTokens(&list);
  }

  if (ham) {
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, dictionary->hamTotal);
  } else {
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, dictionary->spamTotal);
  }
  return 1;
}

int TrainHam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, QX_CLASS_HAM);
}

int TrainSpam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, QX_CLASS_SPAM);
}
