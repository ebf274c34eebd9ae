// training/learn.cpp: learning one message file as ham ("White") or spam ("Black").
// LearnMessageFile is the one road by which a file's message and tokens get
// into the dictionary, for the training requests and the corpus tools alike.
// The message is counted before its tokens are added, and a training's
// counter is published whether or not the file could be read. The count and
// the adds (and a cleansing inside them) hold the dictionary lock exclusive,
// reading and tokenizing the file do not; callers keep trainings apart (the
// update mutex), and a caller that holds the lock already only counts.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/xSharedLock.h"
#include "analysis/chi_square_tokens.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/shared_form.h"
#include "training/learn.h"

// The chi-square scoring's tokens are cut as its message is read.
static void TokenizeLearned(MessageTokenList* list, bool chiSquare) {
  if (!chiSquare) TokenizeForTraining(list, &gTokenizerState);
}

bool LearnMessageFile(TokenDictionary* dictionary, MessageTokenList* list,
                      TrainingClass trainingClass) {
  list->distinctCount = 0;
  list->entriesUsed = 0;
  list->trainingClass = trainingClass;
  // The chi-square scoring learns the tokens it looks up.
  const bool chiSquare = gSettings.scoringMethod == 1;
  if (!(chiSquare ? ReadChiSquareTokens(list, nullptr) : ReadMessage(list))) return false;
  if (SharedFormLearns(dictionary)) {
    // A shared dictionary takes the message when the stream brings it back.
    TokenizeLearned(list, chiSquare);
    PublishLearnedMessage(dictionary, trainingClass, list->entries, list->entriesUsed);
    FreeMessageTokens(list);
    return true;
  }
  TokenizeLearned(list, chiSquare);
  try {
    xExclusiveLock hold(&gDictionaryLock);
    // The message is counted before its tokens are added.
    if (trainingClass == QX_CLASS_HAM) {
      dictionary->hamTotal = AddCounts(dictionary->hamTotal, 1);
    } else {
      dictionary->spamTotal = AddCounts(dictionary->spamTotal, 1);
    }
    AddTokenList(list, dictionary, trainingClass);
  } catch (...) {
    FreeMessageTokens(list);   // the token texts go first
    throw;
  }
  FreeMessageTokens(list);
  return true;
}

// The class's message total, read under the dictionary lock.
static int32_t ClassTotal(TokenDictionary* dictionary, TrainingClass trainingClass) {
  xSharedLock hold(&gDictionaryLock);
  return trainingClass == QX_CLASS_HAM ? dictionary->hamTotal : dictionary->spamTotal;
}

static int TrainMessage(TokenDictionary* dictionary, const char* path,
                        TrainingClass trainingClass) {
  if (dictionary == nullptr || path == nullptr) return 0;
  const bool ham = trainingClass == QX_CLASS_HAM;
  printf(ham ? "Training: Adding White\n" : "Training: Adding Black\n");

  MessageTokenList list;
  list.text[0] = '\0';
  list.textLength = 0;
  list.entriesUsed = 0;
  // A path that does not fit would name another file: it counts as unreadable.
  size_t length = strlen(path);
  if (length < sizeof list.path) {
    memcpy(list.path, path, length + 1);
    LearnMessageFile(dictionary, &list, trainingClass);
  }

  PublishCounter(QX_COUNTERS_KEY, ham ? QX_COUNTER_HAM : QX_COUNTER_SPAM,
                 ClassTotal(dictionary, trainingClass));
  return 1;
}

int TrainHam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, QX_CLASS_HAM);
}

int TrainSpam(TokenDictionary* dictionary, const char* path) {
  return TrainMessage(dictionary, path, QX_CLASS_SPAM);
}
