// tests/host/queue_test.cpp: the TrainingQueue, its keys, its order and its drain.
// Runs against the core directly; every test starts from an empty queue and
// a dictionary loaded from tests/data/host.
// ctest: tsan
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/queue.h"
#include "platform/mutex.h"

namespace {

std::vector<std::pair<std::string, std::string>> gHandedOver;

// The drain hands every request over with the dictionary it was given.
void Record(TokenDictionary* dictionary, std::string key, std::string path) {
  EXPECT_EQ(dictionary, &gDictionary);
  gHandedOver.emplace_back(key, path);
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTrainingQueue.requests.clear();
    gHandedOver.clear();
    LoadDictionary(&gDictionary, QX_TEST_DATA "/host/dictionary.txt");
  }
  void TearDown() override {
    gTrainingQueue.requests.clear();
    MarkDictionaryUnloaded(&gDictionary);
    ReleaseDictionary(&gDictionary);
  }
  void Queue(const char* path, const char* suffix) {
    EXPECT_EQ(1, QueueInsert(&gTrainingQueue, MakeQueueKey(path) + suffix, path));
  }
  std::vector<std::pair<std::string, std::string>> Drain(bool alone = true) {
    gHandedOver.clear();
    EXPECT_EQ(1, QueueDrain(&gTrainingQueue, &gDictionary, Record, true));
    if (alone) {
      EXPECT_TRUE(gTrainingQueue.requests.empty());
    }
    return gHandedOver;
  }
};

TEST_F(QueueTest, KeyIsTheTextAfterTheLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\mail\\in\\abc.eml", "abc.eml"}, {"/var/mail/abc.eml", "abc.eml"},
      {"C:\\mail/in\\x.eml", "x.eml"},      {"mail\\in/y.eml", "y.eml"},
      {"abc.eml", ""},                      {"C:\\mail\\", ""},
      {"/var/mail/", ""},                   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, MakeQueueKey(c.first)) << c.first;
}

TEST_F(QueueTest, FirstRequestPerKeyWinsAndOrderIsByteWise) {
  Queue("C:\\one\\abc.eml", "_HAM");
  Queue("C:\\two\\abc.eml", "_HAM");   // same file name elsewhere: dropped
  Queue("C:\\one\\abc.eml", "_SPAM");  // other class: kept, after the ham one
  Queue("/mail/ABC.eml", "_HAM");      // upper case sorts first
  Queue("", "_SPAM");                  // no file name at all
  Queue("folder\\", "_SPAM");          // also keyed "_SPAM": dropped
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ABC.eml_HAM", "/mail/ABC.eml"},
      {"_SPAM", ""},
      {"abc.eml_HAM", "C:\\one\\abc.eml"},
      {"abc.eml_SPAM", "C:\\one\\abc.eml"},
  };
  EXPECT_EQ(expected, Drain());
  EXPECT_TRUE(Drain().empty());   // an empty queue hands over nothing
}

TEST_F(QueueTest, DrainWithoutClearKeepsTheRequests) {
  Queue("/m/a.eml", "_HAM");
  EXPECT_EQ(1, QueueDrain(&gTrainingQueue, &gDictionary, Record, false));
  EXPECT_EQ(1u, gHandedOver.size());
  EXPECT_EQ(1u, gTrainingQueue.requests.size());
}

TEST_F(QueueTest, KeyHoldingHamAnywhereTrainsAsHam) {
  const int32_t ham = gDictionary.hamTotal, spam = gDictionary.spamTotal;
  std::string message = QX_TEST_DATA "/host/spam1.eml";
  TrainQueuedRequest(&gDictionary, "offer_ham.eml_SPAM", message);   // "_ham" in the name wins
  EXPECT_EQ(ham + 1, gDictionary.hamTotal);
  EXPECT_EQ(spam, gDictionary.spamTotal);
  TrainQueuedRequest(&gDictionary, "spam1.eml_SPAM", message);
  EXPECT_EQ(spam + 1, gDictionary.spamTotal);
  TrainQueuedRequest(&gDictionary, "spam1.eml_Ham", message);
  EXPECT_EQ(ham + 2, gDictionary.hamTotal);
  TrainQueuedRequest(&gDictionary, "_HAM", "");   // an empty path learns nothing
  EXPECT_EQ(ham + 2, gDictionary.hamTotal);
}

// Only the whole <ACTION> value names a training, in any letter case; the
// class comes back with it.
TEST(RequestAction, TrainingRequestsAndTheirClass) {
  struct Case {
    const char* request;
    bool training;
    TrainingClass trainingClass;
  } cases[] = {
      {"<ACTION>TRAIN-HAM</ACTION><FILENAME>a</FILENAME>", true, QX_CLASS_HAM},
      {"<ACTION>train-Spam</ACTION>", true, QX_CLASS_SPAM},
      {"<ACTION>TRAIN-HAMS</ACTION>", false, QX_CLASS_SPAM},
      {"<ACTION> TRAIN-SPAM</ACTION>", false, QX_CLASS_SPAM},
      {"<ACTION>CLASSIFY</ACTION>", false, QX_CLASS_SPAM},
      {"<FILENAME>TRAIN-HAM</FILENAME>", false, QX_CLASS_SPAM},
  };
  for (const Case& c : cases) {
    TrainingClass found = c.training ? (c.trainingClass == QX_CLASS_HAM ? QX_CLASS_SPAM
                                                                        : QX_CLASS_HAM)
                                     : QX_CLASS_SPAM;
    EXPECT_EQ(RequestTrainingClass(c.request, &found), c.training) << c.request;
    EXPECT_EQ(found, c.trainingClass) << c.request;
    EXPECT_EQ(RequestTrainingClass(c.request), c.training) << c.request;
  }
  EXPECT_FALSE(RequestTrainingClass(nullptr));
}

TEST_F(QueueTest, DrainTrainsEveryQueuedRequestOnce) {
  const int32_t ham = gDictionary.hamTotal, spam = gDictionary.spamTotal;
  std::string message = QX_TEST_DATA "/host/ham1.eml";
  Queue(message.c_str(), "_HAM");
  Queue(message.c_str(), "_SPAM");
  Queue(message.c_str(), "_HAM");
  EXPECT_EQ(1, QueueDrain(&gTrainingQueue, &gDictionary, TrainQueuedRequest, true));
  EXPECT_EQ(ham + 1, gDictionary.hamTotal);
  EXPECT_EQ(spam + 1, gDictionary.spamTotal);
}

// A thread that takes the queue lock and ends without giving it back: the
// next operation finds the lock abandoned and must not touch the requests.
void AbandonQueueLock() {
  std::thread([] { QxWaitForMutex(gTrainingQueue.lock.handle(), QX_INFINITE); }).join();
}

TEST_F(QueueTest, LockThatCannotBeTakenDropsTheInsertAndKeepsTheQueue) {
  Queue("/m/kept.eml", "_HAM");
  AbandonQueueLock();
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, QueueInsert(&gTrainingQueue, "lost.eml_HAM", "/m/lost.eml"));
  EXPECT_EQ("Training queue locked out: request for lost.eml_HAM dropped\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, gTrainingQueue.requests.size());

  Queue("/m/later.eml", "_SPAM");   // the lock is usable again
  AbandonQueueLock();
  gHandedOver.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, QueueDrain(&gTrainingQueue, &gDictionary, Record, true));
  EXPECT_EQ("Training queue locked out: queued requests kept for the next drain\n",
            testing::internal::GetCapturedStdout());
  EXPECT_TRUE(gHandedOver.empty());
  EXPECT_EQ(2u, gTrainingQueue.requests.size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kept.eml_HAM", "/m/kept.eml"}, {"later.eml_SPAM", "/m/later.eml"}};
  EXPECT_EQ(expected, Drain());
}

TEST_F(QueueTest, InsertsFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string path = "/m/" + std::to_string(t) + "_" + std::to_string(i) + ".eml";
        QueueInsert(&gTrainingQueue, MakeQueueKey(path.c_str()) + "_SPAM", path);
      }
    });
  }
  // A drain running alongside must not lose or repeat anything either.
  size_t drained = 0;
  for (int i = 0; i < 20; ++i) drained += Drain(false).size();
  for (std::thread& thread : threads) thread.join();
  drained += Drain().size();
  EXPECT_EQ(1600u, drained);
}

}  // namespace
