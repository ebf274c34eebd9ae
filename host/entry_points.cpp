// host/entry_points.cpp: QX_Initialize, QX_Execute, QX_CleanUp and the
// process attach and detach notices.
// The exports always return 1 and catch everything: no exception of any kind
// may reach the host. Training requests and the drain wait while no
// dictionary is loaded (before the first QX_Initialize, after QX_CleanUp).
// The drain holds the update mutex and, inside it, the dictionary lock
// exclusive; a load and a release hold the dictionary lock exclusive.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/text_utils.h"
#include "SERVICES/Library/xMutexLock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "dictionary/shared_form.h"
#include "host/entry_points.h"
#include "host/queue.h"
#include "host/settings.h"
#include "host/time_source.h"
#include "platform/mutex.h"
#include "platform/system.h"

namespace {

// True when text holds openTag and, after it, closeTag.
bool HasTagPair(const char* text, const char* openTag, const char* closeTag) {
  const char* open = strstr(text, openTag);
  return open != nullptr && strstr(open + strlen(openTag), closeTag) != nullptr;
}

void QueueTrainingRequest(const char* request, const char* suffix) {
  char path[QX_PATH_SIZE] = "";
  ExtractTag(request, "<FILENAME>", "</FILENAME>", path, sizeof path);
  std::string key = MakeQueueKey(path);
  key += suffix;
  QueueInsert(&gTrainingQueue, key, path);
}

// After every request: drain the queue once the training interval has
// passed. A drain that cannot take a lock moves no time, so the next request
// tries again.
void DrainCheck() {
  if (!DictionaryLoaded(&gDictionary)) return;
  uint32_t now = CurrentTimeSeconds();
  uint32_t elapsed = now - gLastDrainTime.load(std::memory_order_relaxed);
  if (elapsed <= GetTrainingInterval()) return;
  try {
    xMutexLock lock(gUpdateMutex, QX_INFINITE);
    xExclusiveLock hold(&gDictionaryLock);
    if (!DictionaryLoaded(&gDictionary)) return;
    if (QueueDrain(&gTrainingQueue, &gDictionary, TrainQueuedRequest, true) == 1) {
      gLastDrainTime.store(CurrentTimeSeconds(), std::memory_order_relaxed);
    }
  } catch (const Exception& e) {
    printf("Training queue drain skipped: %s\n", e.describe().c_str());
  }
}

}  // namespace

// Null in every run but a test's (host/time_seams.cpp sets it).
std::atomic<QxTimeSource> gTimeSource{nullptr};

uint32_t CurrentTimeSeconds() {
  QxTimeSource source = gTimeSource.load();
  if (source != nullptr) return source();
  return (uint32_t)(uint64_t)QxTimeSeconds();
}

int UnloadDictionary() {
  xExclusiveLock hold(&gDictionaryLock);
  MarkDictionaryUnloaded(&gDictionary);
  ReleaseDictionary(&gDictionary);
  return 1;
}

// When the shared update mutex cannot be opened (its object made by another
// account, say), a mutex of this process's own stands in, so that its
// trainings and saves still never overlap, and the one line says so.
int OnProcessAttach() {
  char reason[160];
  gUpdateMutex = QxCreateMutexOrPrivate("QXFLTBFUpdate", reason, sizeof reason);
  if (reason[0] != '\0') {
    printf("Could not open the shared mutex QXFLTBFUpdate (%s); %s\n", reason,
           gUpdateMutex != nullptr ? "this process locks its own threads only"
                                   : "requests run unguarded");
  }
  ReadMarkupSetting();
  return 1;
}

// Every hold of the update mutex is scoped inside one export call, so the
// detaching thread cannot hold it here; a release by a thread that does not
// own it is an error (and flagged by thread checkers), so none is attempted.
int OnProcessDetach() {
  // A host that exits without QX_CleanUp: the sync thread ends first.
  try {
    StopSharedSync();
  } catch (...) {
  }
  if (gUpdateMutex != nullptr) {
    QxCloseMutex(gUpdateMutex);
    gUpdateMutex = nullptr;
  }
  return 1;
}

QX_EXPORT int32_t QX_CALL QX_Initialize(const char* request, void*, void*, void*) {
  try {
    if (request == nullptr) request = "";
    gLastDrainTime.store(CurrentTimeSeconds(), std::memory_order_relaxed);
    StopSharedSync();
    if (DictionaryLoaded(&gDictionary)) UnloadDictionary();
    char path[QX_PATH_SIZE] = "";
    if (ExtractTag(request, "<FILENAME>", "</FILENAME>", path, sizeof path) == nullptr) {
      path[0] = '\0';
      if (HasTagPair(request, "<FILENAME>", "</FILENAME>")) {
        printf("Dictionary file name too long: using Bayesian Filtering Default Dictionary\n");
      }
    }
    if (path[0] == '\0') {
      ReadSettingString(QX_MAIN_KEY, "Bayesian Filtering Default Dictionary", path, sizeof path);
    }
    ReadFilterSettings();
    {
      xExclusiveLock hold(&gDictionaryLock);
      LoadDictionary(&gDictionary, path);
    }
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, gDictionary.spamTotal);
    PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, gDictionary.hamTotal);
    // After the totals are read: from here on the sync thread changes them.
    StartSharedSync(&gDictionary);
  } catch (const std::bad_alloc&) {
    printf("Insufficient memory available\n");
  } catch (const Exception& e) {
    printf("Initialise failed: %s\n", e.describe().c_str());
  } catch (...) {
    printf("Initialise failed\n");
  }
  return 1;
}

QX_EXPORT int32_t QX_CALL QX_Execute(const char* request, void*, char* result,
                                     int32_t* resultLength) {
  try {
    if (request == nullptr) request = "";
    TrainingClass trainingClass;
    if (!RequestTrainingClass(request, &trainingClass)) {
      ProcessMessageRequest(&gDictionary, request, result, resultLength);
    } else if (trainingClass == QX_CLASS_HAM) {
      QueueTrainingRequest(request, "_HAM");
    } else {
      QueueTrainingRequest(request, "_SPAM");
    }
    DrainCheck();
  } catch (const std::bad_alloc&) {
    printf("Insufficient memory available\n");
  } catch (const Exception& e) {
    printf("Request failed: %s\n", e.describe().c_str());
  } catch (...) {
    printf("Request failed\n");
  }
  return 1;
}

QX_EXPORT int32_t QX_CALL QX_CleanUp(void*, void*, void*, void*) {
  try {
    StopSharedSync();
    if (DictionaryLoaded(&gDictionary)) UnloadDictionary();
  } catch (const std::bad_alloc&) {
    printf("Insufficient memory available\n");
  } catch (const Exception& e) {
    printf("Clean-up failed: %s\n", e.describe().c_str());
  } catch (...) {
    printf("Clean-up failed\n");
  }
  return 1;
}
