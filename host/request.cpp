// host/request.cpp: ProcessMessageRequest, the classification road of
// QX_Execute: reload check, classification, header markup, result length,
// automatic training and the save after it, in that order.
// Without a loaded dictionary, or when the dictionary lock cannot be taken
// for the scoring, the answer is "<RESULT>FAIL</RESULT>" and the message and
// the dictionary are left alone. The scoring takes the dictionary lock
// shared and no other lock; the reload holds the update mutex and, inside
// it, the dictionary lock exclusive; automatic training holds the update
// mutex, and its training the dictionary lock exclusive.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/text_utils.h"
#include "SERVICES/Library/xMutexLock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/mutex.h"
#include "scoring/markup.h"
#include "scoring/score.h"
#include "training/autotrain.h"

namespace {

const char kFailResult[] = "<RESULT>FAIL</RESULT>";
const size_t kResultSize = QXBAYES_RESULT_SIZE;   // host/qxbayes.h

void StoreLength(const char* result, int32_t* resultLength) {
  if (resultLength != nullptr) *resultLength = (int32_t)strnlen(result, kResultSize - 1);
}

void AnswerFail(char* result, int32_t* resultLength) {
  memcpy(result, kFailResult, sizeof kFailResult);
  StoreLength(result, resultLength);
}

// A reload holds the dictionary released for a moment under the dictionary
// lock; a request that finds the flag at 0 looks again under the lock, so a
// reload in another thread never turns its answer into FAIL.
bool DictionaryInService(const TokenDictionary* dictionary) {
  if (DictionaryLoaded(dictionary)) return true;
  try {
    xSharedLock lock(&gDictionaryLock);
    return DictionaryLoaded(dictionary);
  } catch (const Exception& e) {
    printf("Classification refused: %s\n", e.describe().c_str());
    return false;
  }
}

// "Bayesian-Reload" at 1: load the dictionary again from the path of the
// last load. Left at 1 when the update mutex cannot be taken.
void ReloadIfRequested(TokenDictionary* dictionary) {
  int32_t reload = 0;
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Reload", &reload) == 0 || reload != 1) return;
  bool reloaded = false;
  try {
    xMutexLock lock(gUpdateMutex, QX_INFINITE);
    xExclusiveLock hold(&gDictionaryLock);
    if (DictionaryLoaded(dictionary)) {
      MarkDictionaryUnloaded(dictionary);
      ReleaseDictionary(dictionary);
    }
    LoadDictionary(dictionary, dictionary->path);
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, dictionary->spamTotal);
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, dictionary->hamTotal);
    reloaded = true;
  } catch (const Exception& e) {
    printf("Dictionary reload postponed: %s\n", e.describe().c_str());
  }
  if (reloaded) WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Reload", 0);
}

// False when the scoring could not take the dictionary lock.
bool Classify(TokenDictionary* dictionary, const char* path, char* result) {
  try {
    ClassifyMessage(dictionary, path, result, kResultSize);
    return true;
  } catch (const Exception& e) {
    printf("Classification failed: %s\n", e.describe().c_str());
    return false;
  }
}

// Clears the busy flag on every way out of the automatic-training step.
struct AutoTrainBusyGuard {
  ~AutoTrainBusyGuard() { gAutoTrainBusy.store(0); }
};

void AutoTrainStep(TokenDictionary* dictionary, const char* request) {
  if (gSettings.trainingMode != 1) return;
  if (gAutoTrainBusy.exchange(1) != 0) return;   // another request is training
  AutoTrainBusyGuard guard;
  bool saved = false;
  try {
    // The update mutex keeps the other trainings of this process and every
    // save of the file apart from this step; the classifications of this
    // process wait only while its training or its save holds the dictionary
    // lock (a save that merges with a file another process wrote takes the
    // sum as the table).
    xMutexLock lock(gUpdateMutex, QX_INFINITE);
    AutoTrain(dictionary, request);
    int32_t spamTotal, hamTotal;
    {
      xSharedLock hold(&gDictionaryLock);
      spamTotal = dictionary->spamTotal;
      hamTotal = dictionary->hamTotal;
    }
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, spamTotal);
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, hamTotal);
    int32_t save = 0;
    if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Save", &save) == 1 && save == 1) {
      xExclusiveLock hold(&gDictionaryLock);
      SaveDictionary(dictionary);
      saved = true;
    }
  } catch (const Exception& e) {
    printf("Automatic training skipped: %s\n", e.describe().c_str());
  } catch (const std::bad_alloc&) {
    printf("Insufficient memory available\n");
  }
  if (saved) WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Save", 0);
}

}  // namespace

int ProcessMessageRequest(TokenDictionary* dictionary, const char* request, char* result,
                          int32_t* resultLength) {
  char ownResult[kResultSize];
  if (result == nullptr) result = ownResult;   // the host gave no buffer
  char path[QX_PATH_SIZE] = "";
  ExtractTag(request, "<FILENAME>", "</FILENAME>", path, sizeof path);

  if (!DictionaryInService(dictionary)) {
    AnswerFail(result, resultLength);
    return 1;
  }
  try {
    ReloadIfRequested(dictionary);
    if (!Classify(dictionary, path, result)) {
      AnswerFail(result, resultLength);
      return 1;
    }
  } catch (...) {
    printf("Insufficient memory available\n");
    AnswerFail(result, resultLength);
    return 1;
  }
  result[kResultSize - 1] = '\0';

  if (gSettings.markupStatus == 1) {
    char value[QX_PATH_SIZE] = "";
    ExtractTagTruncated(result, "<SP>", "</SP>", value, sizeof value);
    try {
      MarkMessageHeader(path, "X-QX-Bayesian", value);
    } catch (...) {
      printf("Insufficient memory available\n");
    }
  }
  StoreLength(result, resultLength);
  AutoTrainStep(dictionary, request);
  return 1;
}
