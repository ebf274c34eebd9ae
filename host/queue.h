// host/queue.h: the TrainingQueue of explicit training requests.
// An ordered map from key (file name + "_HAM" / "_SPAM", byte-wise order) to
// message path; the first request per key wins. The drain hands every entry
// to the callback with the queue lock held, then clears the queue.
#pragma once

#include <map>
#include <string>

#include "SERVICES/Library/xMutexLock.h"

struct TrainingQueue {
  Mutex lock{"TrainingQueue::lock"};
  std::map<std::string, std::string> requests;   // std::string compares bytes unsigned
};

extern TrainingQueue gTrainingQueue;

typedef void (*QueueCallback)(std::string key, std::string path);

std::string MakeQueueKey(const char* path);
int QueueInsert(TrainingQueue* queue, const std::string& key, const std::string& path);
int QueueDrain(TrainingQueue* queue, QueueCallback callback, bool clear);
void TrainQueuedRequest(std::string key, std::string path);
