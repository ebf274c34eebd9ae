// tests/scoring/scoring_classify_test.cpp: ClassifyMessage on small message files.
// The result text is checked byte for byte; the dictionary is built by hand.
// ctest: tsan
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/xMutexLock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/mutex.h"
#include "scoring/score.h"
#include "tests/support/dictionary_support.h"

using dictionary_test::InsertLoaded;

namespace {

std::string Fixture(const char* name) { return std::string(QX_TEST_DATA) + "/scoring/" + name; }

class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDictionaryForTests();
    ResetFilterSettings();
    gDictionary.hamTotal = 4;
    gDictionary.spamTotal = 2;
    Known("viagra", 0, 3);
    Known("meeting", 2, 1);
    Known("lottery", 1, 2);
    MarkDictionaryLoadedForTests(&gDictionary);
  }
  void TearDown() override { ResetDictionaryForTests(); }
  void Known(const char* text, int32_t ham, int32_t spam) { InsertLoaded(text, spam, ham); }
  std::string Classify(const std::string& path, std::string* printed = nullptr,
                       size_t size = 1024) {
    char result[1024];
    memset(result, 'x', sizeof result);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ClassifyMessage(&gDictionary, path.c_str(), result, size), 1);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return std::string(result, strnlen(result, sizeof result));
  }
};

TEST_F(ClassifyTest, ResultTexts) {
  struct Case {
    const char* file;
    const char* result;
  } cases[] = {
      {"spam_and_unknown.eml",
       "<RESULT><WC>2</WC><WF>1</WF><SV>0.000000</SV><CV>0.000000</CV>"
       "<SP>98.507462</SP></RESULT>"},
      // "the" and "win" are too short to be words; lottery, the last both-class
      // token, occurs twice.
      {"two_classes.eml",
       "<RESULT><WC>3</WC><WF>3</WF><SV>1.000000</SV><CV>0.250000</CV>"
       "<SP>80.000000</SP></RESULT>"},
      {"empty.eml",
       "<RESULT><WC>0</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV>"
       "<SP>40.000000</SP></RESULT>"},
  };
  for (const Case& c : cases) {
    std::string printed;
    EXPECT_EQ(Classify(Fixture(c.file), &printed), c.result) << c.file;
    EXPECT_EQ(printed.substr(0, 4), " W: ") << c.file;
  }
}

// Hostile counts in a dictionary file never carry the spam percentage out
// of 0..100: negative figures read as 0 and large ones stop at the top.
TEST_F(ClassifyTest, SpamPercentStaysWithinRangeWhateverTheFileHolds) {
  struct Case {
    const char* dictionary;
    const char* percent;
  } cases[] = {
      // The spam total reads as 0, so lottery (3 / 3) counts as ham only.
      {"Token\t-5\t10\nlottery\t3\t3\n", "0.000000"},
      {"Token\t10\t-5\nlottery\t3\t3\n", "100.000000"},
      {"Token\t-2147483648\t2147483647\nlottery\t2147483647\t1\n", "0.000000"},
      {"Token\t1\t99999999999\nlottery\t99999999999\t-99999999999\n", "98.507462"},
      {"Token\t1\t1\nlottery\t2147483647\t2147483647\nmeeting\t2147483647\t1\n",
       "100.000000"},
      {"Token\t2147483647\t2147483647\nlottery\t1\t2147483647\nmeeting\t-7\t-7\n",
       "0.000000"},
  };
  std::string path = testing::TempDir() + "qxscore-counts-dictionary.txt";
  for (const Case& c : cases) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs(c.dictionary, file);
    fclose(file);
    ResetDictionaryForTests();
    testing::internal::CaptureStdout();
    LoadDictionary(&gDictionary, path.c_str());
    testing::internal::GetCapturedStdout();
    std::string result = Classify(Fixture("two_classes.eml"));
    size_t open = result.find("<SP>");
    size_t close = result.find("</SP>");
    ASSERT_NE(open, std::string::npos) << result;
    ASSERT_NE(close, std::string::npos) << result;
    std::string percent = result.substr(open + 4, close - open - 4);
    EXPECT_EQ(percent, c.percent) << c.dictionary;
    double value = atof(percent.c_str());
    EXPECT_TRUE(value >= 0.0 && value <= 100.0) << c.dictionary << ": " << result;
  }
  remove(path.c_str());
}

TEST_F(ClassifyTest, UnreadableMessageFails) {
  std::string printed;
  EXPECT_EQ(Classify(Fixture("no_such_message.eml"), &printed), "<RESULT>FAIL</RESULT>");
  EXPECT_EQ(printed, "");
  // A path too long for the list is not cut down to the file it begins with.
  std::string longPath = Fixture("two_classes.eml");
  longPath.insert(0, 1023 - longPath.size(), '/');
#if !defined(_WIN32)
  // Leading slashes collapse into one on POSIX only; on Windows two of them
  // begin a network path, so there the long path names no file at all.
  EXPECT_NE(Classify(longPath), "<RESULT>FAIL</RESULT>");
#endif
  EXPECT_EQ(Classify(longPath + ".missing"), "<RESULT>FAIL</RESULT>");
  // The answer is cut to the caller's buffer.
  EXPECT_EQ(Classify(Fixture("no_such_message.eml"), nullptr, 9), "<RESULT>");
  // A result text too, at every length.
  const std::string whole = Classify(Fixture("two_classes.eml"));
  ASSERT_EQ(whole.substr(0, 12), "<RESULT><WC>");
  for (size_t size = 1; size <= whole.size() + 1; size++)
    ASSERT_EQ(Classify(Fixture("two_classes.eml"), nullptr, size), whole.substr(0, size - 1))
        << size;
}

TEST_F(ClassifyTest, WithoutDictionaryOnlyWordsAreCounted) {
  MarkDictionaryUnloaded(&gDictionary);
  std::string printed;
  EXPECT_EQ(Classify(Fixture("two_classes.eml"), &printed),
            "<RESULT><WC>3</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV>"
            "<SP>40.000000</SP></RESULT>");
  EXPECT_EQ(printed, "");
}

// The scoring reads this process's dictionary alone: it takes no update
// mutex, so one left abandoned (or held by another process) neither fails it
// nor is touched by it.
TEST_F(ClassifyTest, ScoringTakesNoUpdateMutex) {
  QxMutexHandle mutex = QxCreateMutex(nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread owner([mutex] { QxWaitForMutex(mutex, QX_INFINITE); });
  owner.join();
  QxMutexHandle saved = gUpdateMutex;
  gUpdateMutex = mutex;
  std::string result = Classify(Fixture("two_classes.eml"));
  gUpdateMutex = saved;
  EXPECT_EQ(result.rfind("<RESULT><WC>", 0), 0u) << result;
  EXPECT_EQ(QxWaitForMutex(mutex, QX_INFINITE), QX_WAIT_ABANDONED);   // still as it was left
  QxReleaseMutex(mutex);
  QxCloseMutex(mutex);
}

// A classification on another thread, started while this one holds the
// dictionary lock; done tells when it has finished.
struct Background {
  std::atomic<bool> done{false};
  std::string result;
  std::thread thread;
  explicit Background(const std::string& path)
      : thread([this, path] {
          char text[1024];
          ClassifyMessage(&gDictionary, path.c_str(), text, sizeof text);
          result = text;
          done = true;
        }) {}
  // Waits a bounded time for the classification to finish.
  bool FinishesWithin(int milliseconds) {
    for (int waited = 0; waited < milliseconds && !done; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done;
  }
};

TEST_F(ClassifyTest, LookupsShareTheDictionaryLockAndWaitForAnExclusiveHold) {
  std::string alone = Classify(Fixture("two_classes.eml"));
  {
    // Another classification's hold does not keep this one out.
    std::unique_ptr<xSharedLock> reading(new xSharedLock(&gDictionaryLock));
    Background other(Fixture("two_classes.eml"));
    EXPECT_TRUE(other.FinishesWithin(20000));
    reading.reset();
    other.thread.join();
    EXPECT_EQ(other.result, alone);
  }
  {
    // A training's hold does, until it ends.
    std::unique_ptr<xExclusiveLock> training(new xExclusiveLock(&gDictionaryLock));
    Background other(Fixture("two_classes.eml"));
    EXPECT_FALSE(other.FinishesWithin(200));
    training.reset();
    other.thread.join();
    EXPECT_EQ(other.result, alone);
  }
}

}  // namespace
