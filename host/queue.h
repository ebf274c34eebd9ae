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

struct TokenDictionary;

// Called for each queued request with the dictionary the drain trains.
typedef void (*QueueCallback)(TokenDictionary* dictionary, std::string key, std::string path);

std::string MakeQueueKey(const char* path);
int QueueInsert(TrainingQueue* queue, const std::string& key, const std::string& path);
int QueueDrain(TrainingQueue* queue, TokenDictionary* dictionary, QueueCallback callback,
               bool clear);
// Learns the message at path into the dictionary: as ham when the key holds
// "_HAM" anywhere (any letter case), else as spam.
void TrainQueuedRequest(TokenDictionary* dictionary, std::string key, std::string path);
