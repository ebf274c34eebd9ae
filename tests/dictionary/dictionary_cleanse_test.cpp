// tests/dictionary/dictionary_cleanse_test.cpp: purging and cleansing.
// The two purge passes with their single-precision significance, the
// cleanse limit, and the cleansing that keeps the purged dictionary in
// memory when its save does not complete.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "host/settings.h"
#include "tests/support/dictionary_support.h"

using namespace dictionary_test;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the shared fixture and just gives these tests a suite name of their own.
class DictionaryCleanse : public DictionaryTest {};

// Significance is the distance between a token's share of the ham total and its share of the spam
// total. For 1 of 100 and 1 of 200 it is 0.01 - 0.005 = 0.005: kept at a limit of 0.0005, purged
// at 0.01.
TEST_F(DictionaryCleanse, PurgeExamples) {
  struct Case {
    int32_t ham, spam, hamTotal, spamTotal;
    double significance;
    int32_t inUse;
    // Null where a row checks the flag and not the printed counts.
    const char* printed;
  } cases[] = {
      // Sum below the minimum count of 2.
      {1, 0, 100, 200, 0.0005, 0,
       "Purged 1 items (Total Sum < 2)\nPurged 0 items (Significance < 0.000500)\n"},
      {1, 1, 100, 200, 0.0005, 1, nullptr},  // 0.01 - 0.005 is significant
      // Same share of ham and spam: significance 0.
      {10, 20, 100, 200, 0.0005, 0,
       "Purged 0 items (Total Sum < 2)\nPurged 1 items (Significance < 0.000500)\n"},
      {10, 0, 100, 200, 0.0005, 1, nullptr},  // 0.1
      // A spam total of 0 purges nothing in the second pass.
      {10, 20, 100, 0, 0.0005, 1,
       "Purged 0 items (Total Sum < 2)\nPurged 0 items (Significance < 0.000500)\n"},
      {10, 20, 0, 200, 0.0005, 1, nullptr},
      // A slot failing both tests is counted by both passes.
      {1, 0, 100000, 200, 0.0005, 0,
       "Purged 1 items (Total Sum < 2)\nPurged 1 items (Significance < 0.000500)\n"},
      {1, 1, 100, 200, 0.01, 0,
       "Purged 0 items (Total Sum < 2)\nPurged 1 items (Significance < 0.010000)\n"},
  };
  for (const Case& c : cases) {
    ResetDictionaryForTests();
    ClearDictionary(&gDictionary);
    gSettings.purgeSignificance = c.significance;
    // InsertLoaded takes spam before ham, the reverse of the order in the table's rows.
    InsertLoaded("token", c.spam, c.ham);
    gDictionary.hamTotal = c.hamTotal;
    gDictionary.spamTotal = c.spamTotal;
    StartCapture();
    PurgeDictionary(&gDictionary);
    std::string printed = EndCapture();
    std::string label = std::to_string(c.ham) + "/" + std::to_string(c.spam) + " of " +
                        std::to_string(c.hamTotal) + "/" + std::to_string(c.spamTotal);
    EXPECT_EQ(gDictionary.slots[0].inUse, c.inUse) << label;
    if (c.printed != nullptr) {
      EXPECT_EQ(printed, c.printed) << label;
    }
    // A purge changes nothing but the flag.
    EXPECT_EQ(gDictionary.slots[0].hamCount, c.ham);
    // slotsInUse counts occupied slots, not those whose inUse flag is set. A purged token
    // therefore still holds slot 0 and is still found through the index.
    EXPECT_EQ(gDictionary.slotsInUse, 1);
    EXPECT_EQ(FindToken(&gDictionary.index, "token"), 0);
  }
}

TEST_F(DictionaryCleanse, ThreeCleansingsPerLoadAndTheFourthDoesNothing) {
  std::string path = PathOf("dict.txt");
  // "weak" has a count sum of 1 and falls to the first pass. "strong" has a sum of 7 and shares of
  // 3/1 and 4/1, a difference of 1, so it stays.
  WriteFile(path, "Token\t1\t1\nweak\t1\t0\nstrong\t3\t4\n");
  Load(path);
  for (int i = 1; i <= 3; i++) {
    StartCapture();
    EXPECT_EQ(CleanseDictionary(&gDictionary), 1);
    std::string printed = EndCapture();
    EXPECT_EQ(printed.rfind("Clensing Dictionary\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("Releasing Dictionary...\n"), std::string::npos);
    // A completed cleansing saves, releases and reloads the dictionary, and the count has to
    // survive that reload or the limit of three would not be reached.
    EXPECT_EQ(gDictionary.cleanseCount, i);
  }
  EXPECT_EQ(ReadFile(path), QxTextOnDisk("Token\t1\t1\nstrong\t3\t4\n"));
  // The reload has dropped the slot of "weak", which a purge alone would have left occupied.
  ASSERT_EQ(gDictionary.slotsInUse, 1);
  // Marks the remaining token as purged. A save leaves such tokens out, so if the fourth call did
  // save, "strong" would vanish from the file and the last comparison would fail.
  gDictionary.slots[0].inUse = 0;
  StartCapture();
  EXPECT_EQ(CleanseDictionary(&gDictionary), 1);
  EXPECT_EQ(EndCapture(), "");
  EXPECT_EQ(gDictionary.cleanseCount, 3);
  EXPECT_EQ(ReadFile(path), QxTextOnDisk("Token\t1\t1\nstrong\t3\t4\n"));
  // Any other load starts the count again.
  Load(path);
  EXPECT_EQ(gDictionary.cleanseCount, 0);
}

TEST_F(DictionaryCleanse, UnsavedCleansingKeepsThePurgedDictionaryInMemory) {
  std::string guarded = PathOf("guarded.txt");
  // A folder under the dictionary's name makes the load fail as unreadable, and after that the
  // save is refused.
  fs::create_directories(guarded);
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {(folder_ / "nowhere" / "dict.txt").string(), "could not be saved"},
      {guarded, "not saved"},  // the load found it unreadable
      {"http://dictionary.example/bayes", "Closed Session"},
  };
  for (const Case& c : cases) {
    ResetDictionaryForTests();
    Load(c.path);
    // None of the three loads brings in tokens, so these two land in slots 0 and 1, which the
    // checks below rely on.
    InsertLoaded("weak", 1, 0);
    InsertLoaded("strong", 3, 4);
    StartCapture();
    EXPECT_EQ(CleanseDictionary(&gDictionary), 1);
    std::string printed = EndCapture();
    EXPECT_NE(printed.find(c.expected), std::string::npos) << c.path << ": " << printed;
    EXPECT_NE(printed.find("Cleansed dictionary kept in memory"), std::string::npos) << printed;
    // Releasing here would lose the tokens, because no saved copy exists to load them back from.
    EXPECT_EQ(printed.find("Releasing Dictionary"), std::string::npos) << printed;
    EXPECT_EQ(gDictionary.cleanseCount, 1);
    // With no reload the purged token keeps its slot: two slots stay occupied, and "strong" keeps
    // index 1 instead of moving down to 0.
    ASSERT_EQ(gDictionary.slotsInUse, 2) << c.path;
    EXPECT_EQ(gDictionary.slots[0].inUse, 0);
    EXPECT_EQ(gDictionary.slots[1].inUse, 1);
    EXPECT_STREQ(gDictionary.slots[1].text, "strong");
    EXPECT_EQ(FindToken(&gDictionary.index, "strong"), 1);
  }
  EXPECT_TRUE(fs::is_directory(guarded));
}

}  // namespace
