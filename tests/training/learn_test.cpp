// tests/training/learn_test.cpp: TrainHam and TrainSpam on small message files.
// A private registry file in a private folder receives the counters; the dictionary and the
// settings are reset before every test.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_seams.h"
#include "tests/support/temp_folder.h"
#include "training/learn.h"

namespace {

std::string Fixture(const char* name) { return std::string(QX_TEST_DATA) + "/training/" + name; }

// The counter's value, or -1 when it is not there.
int64_t Counter(const char* name) {
  QxRegKey key = nullptr;
  if (QxRegOpenKey(QX_COUNTERS_KEY, &key) != QX_ERROR_SUCCESS) return -1;
  unsigned char data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  long result = QxRegQueryValue(key, name, &type, data, &size);
  QxRegCloseKey(key);
  if (result != QX_ERROR_SUCCESS || type != QX_REG_DWORD || size != 4) return -1;
  return (int32_t)(data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24);
}

int32_t HamCount(const char* token) {
  int32_t slot = FindToken(&gDictionary.index, token);
  return slot < 0 ? -1 : gDictionary.slots[slot].hamCount;
}

int32_t SpamCount(const char* token) {
  int32_t slot = FindToken(&gDictionary.index, token);
  return slot < 0 ? -1 : gDictionary.slots[slot].spamCount;
}

class LearnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    temp_.UsePrivateRegistry();
    ResetDictionaryForTests();
    ResetFilterSettings();
    gSettings.reportingMode = 1;
  }
  void TearDown() override {
    ResetDictionaryForTests();
    temp_.Remove();
  }
  std::string Run(int (*train)(TokenDictionary*, const char*), const std::string& path,
                  int expected = 1) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(train(&gDictionary, path.c_str()), expected);
    return testing::internal::GetCapturedStdout();
  }
  qxtest::TempFolder temp_{"qx_learn_registry"};
};

TEST_F(LearnTest, NullArgumentsChangeNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(TrainHam(&gDictionary, nullptr), 0);
  EXPECT_EQ(TrainSpam(nullptr, Fixture("ham.eml").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(gDictionary.hamTotal, 0);
  EXPECT_EQ(gDictionary.spamTotal, 0);
  EXPECT_EQ(Counter(QX_COUNTER_HAM), -1);
}

// An empty path (a request without a file name) counts nothing but still
// prints its line and rewrites the counter with the current total.
TEST_F(LearnTest, UnreadablePathRewritesCounter) {
  gDictionary.hamTotal = 7;
  gDictionary.spamTotal = 3;
  EXPECT_EQ(Run(TrainHam, ""), "Training: Adding White\n");
  EXPECT_EQ(Counter(QX_COUNTER_HAM), 7);
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), -1);
  EXPECT_EQ(Run(TrainSpam, Fixture("no_such.eml")), "Training: Adding Black\n");
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), 3);
  // A path longer than a path buffer is not cut down to another file.
  std::string longPath = Fixture("ham.eml");
  longPath.insert(0, 1023 - longPath.size(), '/');
  Run(TrainSpam, longPath + ".missing");
  EXPECT_EQ(gDictionary.hamTotal, 7);
  EXPECT_EQ(gDictionary.spamTotal, 3);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
}

// The routine the training and the corpus tools share: a readable file is
// counted and its tokens added into the class given, an unreadable one
// counts nothing; it prints nothing and publishes no counter.
TEST_F(LearnTest, LearnMessageFileCountsOnlyAReadableFileIntoItsClass) {
  auto list = std::make_unique<MessageTokenList>();
  struct Case {
    const char* file;
    TrainingClass trainingClass;
    bool learned;
    int32_t ham, spam, agendaHam, agendaSpam;
  } cases[] = {
      {"ham.eml", QX_CLASS_HAM, true, 1, 0, 2, 0},
      {"ham.eml", QX_CLASS_SPAM, true, 1, 1, 2, 2},
      {"no_such.eml", QX_CLASS_SPAM, false, 1, 1, 2, 2},
      {"ham.eml", QX_CLASS_HAM, true, 2, 1, 4, 2},
  };
  for (const Case& c : cases) {
    snprintf(list->path, sizeof list->path, "%s", Fixture(c.file).c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(LearnMessageFile(&gDictionary, list.get(), c.trainingClass), c.learned) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gDictionary.hamTotal, c.ham);
    EXPECT_EQ(gDictionary.spamTotal, c.spam);
    EXPECT_EQ(HamCount("agenda"), c.agendaHam);
    EXPECT_EQ(SpamCount("agenda"), c.agendaSpam);
    EXPECT_EQ(list->entriesUsed > 0, c.learned);
  }
  gDictionary.spamTotal = INT32_MAX;
  snprintf(list->path, sizeof list->path, "%s", Fixture("ham.eml").c_str());
  EXPECT_TRUE(LearnMessageFile(&gDictionary, list.get(), QX_CLASS_SPAM));
  EXPECT_EQ(gDictionary.spamTotal, INT32_MAX);
  EXPECT_EQ(Counter(QX_COUNTER_HAM), -1);
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), -1);
}

TEST_F(LearnTest, HamTwiceThenSpam) {
  EXPECT_EQ(Run(TrainHam, Fixture("ham.eml")), "Training: Adding White\n");
  EXPECT_EQ(gDictionary.hamTotal, 1);
  EXPECT_EQ(HamCount("agenda"), 2);
  EXPECT_EQ(HamCount("project"), 1);
  EXPECT_EQ(Counter(QX_COUNTER_HAM), 1);

  Run(TrainHam, Fixture("ham.eml"));
  EXPECT_EQ(gDictionary.hamTotal, 2);
  EXPECT_EQ(HamCount("agenda"), 4);
  EXPECT_EQ(SpamCount("agenda"), 0);

  EXPECT_EQ(Run(TrainSpam, Fixture("ham.eml")), "Training: Adding Black\n");
  EXPECT_EQ(gDictionary.spamTotal, 1);
  EXPECT_EQ(gDictionary.hamTotal, 2);
  EXPECT_EQ(SpamCount("agenda"), 2);
  EXPECT_EQ(HamCount("agenda"), 4);
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), 1);
  EXPECT_EQ(Counter(QX_COUNTER_HAM), 2);
}

TEST_F(LearnTest, EmptyMessageIsCounted) {
  Run(TrainSpam, Fixture("empty.eml"));
  EXPECT_EQ(gDictionary.spamTotal, 1);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), 1);
}

// A total at the top of the range stays there instead of wrapping.
TEST_F(LearnTest, TotalsStopAtTheTop) {
  gDictionary.hamTotal = INT32_MAX;
  Run(TrainHam, Fixture("empty.eml"));
  EXPECT_EQ(gDictionary.hamTotal, INT32_MAX);
  EXPECT_EQ(Counter(QX_COUNTER_HAM), INT32_MAX);
  gDictionary.spamTotal = INT32_MAX;
  Run(TrainSpam, Fixture("empty.eml"));
  EXPECT_EQ(gDictionary.spamTotal, INT32_MAX);
  EXPECT_EQ(Counter(QX_COUNTER_SPAM), INT32_MAX);
}

}  // namespace
