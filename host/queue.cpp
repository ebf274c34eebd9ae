// host/queue.cpp: the TrainingQueue of explicit training requests.
// The queue lock guards every touch of the requests; when it cannot be
// taken, an insert drops its request with one printed line and a drain leaves
// the queue as it is. The drain runs under the update mutex and the
// dictionary lock, so the lock order is always update mutex, dictionary
// lock, queue lock.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "SERVICES/Library/text_utils.h"
#include "SERVICES/Library/xMutexLock.h"
#include "dictionary/dictionary.h"
#include "host/queue.h"
#include "platform/mutex.h"
#include "training/learn.h"

TrainingQueue gTrainingQueue;

// The file-name part: the text after the last backslash or slash, empty when
// there is no separator or the path ends with one.
std::string MakeQueueKey(const char* path) {
  if (path == nullptr) return std::string();
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p;
  }
  if (last == nullptr || last[1] == '\0') return std::string();
  return std::string(last + 1);
}

int QueueInsert(TrainingQueue* queue, const std::string& key, const std::string& path) {
  MutexLock lock(&queue->lock, QX_INFINITE, true);
  if (!lock.isLocked()) {
    printf("Training queue locked out: request for %s dropped\n", key.c_str());
    return 0;
  }
  try {
    queue->requests.emplace(key, path);   // an entry already present stays
  } catch (const std::bad_alloc&) {
    printf("Insufficient memory available\n");
    return 0;
  }
  return 1;
}

int QueueDrain(TrainingQueue* queue, TokenDictionary* dictionary, QueueCallback callback,
               bool clear) {
  MutexLock lock(&queue->lock, QX_INFINITE, true);
  if (!lock.isLocked()) {
    printf("Training queue locked out: queued requests kept for the next drain\n");
    return 0;
  }
  for (const auto& entry : queue->requests) {
    // One entry that cannot be handed over must not stop the others, nor let
    // the whole queue be handed over a second time by the next drain.
    try {
      callback(dictionary, entry.first, entry.second);
    } catch (const std::bad_alloc&) {
      printf("Insufficient memory available\n");
    } catch (...) {
      printf("Training of queued request %s failed\n", entry.first.c_str());
    }
  }
  if (clear) queue->requests.clear();
  return 1;
}

void TrainQueuedRequest(TokenDictionary* dictionary, std::string key, std::string path) {
  if (FindNoCase(key.c_str(), "_HAM", -1, -1) != nullptr) {
    TrainHam(dictionary, path.c_str());
  } else {
    TrainSpam(dictionary, path.c_str());
  }
}
