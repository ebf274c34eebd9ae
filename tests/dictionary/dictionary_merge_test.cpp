// tests/dictionary/dictionary_merge_test.cpp: saves that merge with a file
// another process replaced. "Another process" is played by replacing the
// file (a copy renamed over it, as every save does) between this process's
// load and its save; each case runs for the text and the XML form.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "SERVICES/Library/settings.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "tests/support/dictionary_support.h"
#include "tests/support/temp_folder.h"

using namespace dictionary_test;
using qxtest::ReadFile;
using qxtest::WriteFile;

namespace {

// Token -> (spam, ham), and the two totals.
struct Counts {
  long spamTotal = 0;
  long hamTotal = 0;
  std::map<std::string, std::pair<long, long>> tokens;
  bool operator==(const Counts& other) const {
    return spamTotal == other.spamTotal && hamTotal == other.hamTotal && tokens == other.tokens;
  }
};

std::ostream& operator<<(std::ostream& out, const Counts& counts) {
  out << "totals spam " << counts.spamTotal << " ham " << counts.hamTotal << ":";
  for (const auto& token : counts.tokens) {
    out << " " << token.first << "(" << token.second.first << "," << token.second.second << ")";
  }
  return out;
}

// The file of the counts in the form of the path's name.
std::string FileText(const std::string& path, const Counts& counts) {
  std::string text;
  if (path.find(".xml") != std::string::npos) {
    text = "<ELEMENTS><ENTRIES W=\"" + std::to_string(counts.hamTotal) + "\" B=\"" +
           std::to_string(counts.spamTotal) + "\">";
    for (const auto& token : counts.tokens) {
      text += "<E W=\"" + std::to_string(token.second.second) + "\" B=\"" +
              std::to_string(token.second.first) + "\">" + token.first + "</E>";
    }
    return text + "</ENTRIES></ELEMENTS>";
  }
  text = "Token\t" + std::to_string(counts.spamTotal) + "\t" + std::to_string(counts.hamTotal) + "\n";
  for (const auto& token : counts.tokens) {
    text += token.first + "\t" + std::to_string(token.second.first) + "\t" +
            std::to_string(token.second.second) + "\n";
  }
  return text;
}

class Merge : public DictionaryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Path() const { return PathOf(GetParam()); }

  // What another process does: a whole new file renamed over the old one.
  void ReplaceFile(const std::string& bytes) {
    std::string copy = PathOf("other.tmp");
    WriteFile(copy, bytes);
    std::filesystem::rename(copy, Path());
  }

  // Learns a token's count of the class, as a training does.
  void Learn(const char* text, TrainingClass trainingClass, int32_t count) {
    TokenEntry entry = trainingClass == QX_CLASS_HAM ? Entry(text, count, 0) : Entry(text, 0, count);
    ASSERT_EQ(1, AddToken(&gDictionary, &entry, trainingClass));
  }
  // One ham message (alpha 2, gamma 3) and one spam message (beta 3).
  void LearnTwoMessages() {
    gDictionary.hamTotal += 1;
    Learn("alpha", QX_CLASS_HAM, 2);
    Learn("gamma", QX_CLASS_HAM, 3);
    gDictionary.spamTotal += 1;
    Learn("beta", QX_CLASS_SPAM, 3);
  }

  // What the table holds, purged slots left out.
  static Counts Table() {
    Counts counts;
    counts.spamTotal = gDictionary.spamTotal;
    counts.hamTotal = gDictionary.hamTotal;
    for (int32_t i = 0; i < gDictionary.slotsInUse; i++) {
      const DictionarySlot& slot = gDictionary.slots[i];
      if (slot.inUse == 1) counts.tokens[slot.text] = {slot.spamCount, slot.hamCount};
    }
    return counts;
  }
  // What the file holds, read by a fresh load.
  Counts FileCounts() {
    ResetDictionaryForTests();
    Load(Path());
    Counts counts = Table();
    ResetDictionaryForTests();
    return counts;
  }

  const Counts first_{10, 20, {{"alpha", {3, 5}}, {"beta", {4, 4}}}};
  // The file after another process learned a ham message (alpha 1) and a
  // spam message (delta 5).
  const Counts other_{11, 21, {{"alpha", {3, 6}}, {"beta", {4, 4}}, {"delta", {5, 0}}}};
};

TEST_P(Merge, ReplacedFileKeepsWhatEachProcessLearned) {
  WriteFile(Path(), FileText(Path(), first_));
  Load(Path());
  LearnTwoMessages();
  ReplaceFile(FileText(Path(), other_));

  std::string printed = Save();
  EXPECT_TRUE(saveCompleted_) << printed;
  EXPECT_NE(std::string::npos, printed.find("was changed by another process")) << printed;
  const Counts sum{12, 22,
                   {{"alpha", {3, 8}}, {"beta", {7, 4}}, {"gamma", {0, 3}}, {"delta", {5, 0}}}};
  // The process goes on from the merged table ...
  EXPECT_EQ(sum, Table());
  TokenEntry delta = Entry("delta", 0, 0);
  EXPECT_EQ(1, LookupToken(&gDictionary, &delta));
  EXPECT_EQ(5, delta.spamCount);

  // ... and its next save, with the file as it left it, writes without a
  // merge and counts nothing twice.
  gDictionary.spamTotal += 1;
  Learn("delta", QX_CLASS_SPAM, 1);
  printed = Save();
  EXPECT_TRUE(saveCompleted_) << printed;
  EXPECT_EQ(std::string::npos, printed.find("changed")) << printed;
  Counts later = sum;
  later.spamTotal += 1;
  later.tokens["delta"].first += 1;
  EXPECT_EQ(later, FileCounts());
}

TEST_P(Merge, MergeWithAnUnchangedFileWritesWhatTheTableWould) {
  WriteFile(Path(), FileText(Path(), first_));
  Load(Path());
  LearnTwoMessages();
  std::string printed = Save();
  ASSERT_TRUE(saveCompleted_) << printed;
  EXPECT_EQ(std::string::npos, printed.find("changed")) << printed;
  const std::string plain = ReadFile(Path());

  // The same again, but the file is replaced by a copy of itself: a new
  // file to the stamp, the same counts to the merge.
  ResetDictionaryForTests();
  WriteFile(Path(), FileText(Path(), first_));
  Load(Path());
  LearnTwoMessages();
  ReplaceFile(FileText(Path(), first_));
  printed = Save();
  ASSERT_TRUE(saveCompleted_) << printed;
  EXPECT_NE(std::string::npos, printed.find("was changed by another process")) << printed;
  EXPECT_EQ(plain, ReadFile(Path()));
}

TEST_P(Merge, ProcessThatLearnedNothingKeepsWhatAnotherWrote) {
  WriteFile(Path(), FileText(Path(), first_));
  Load(Path());
  const std::string others = FileText(Path(), other_);
  ReplaceFile(others);
  std::string printed = Save();
  EXPECT_TRUE(saveCompleted_) << printed;
  EXPECT_NE(std::string::npos, printed.find("was changed by another process")) << printed;
  // The other process's counts, in the form a save writes.
  EXPECT_EQ(other_, FileCounts());
}

TEST_P(Merge, TableBuiltInMemoryReplacesTheFileWhole) {
  WriteFile(Path(), FileText(Path(), other_));
  snprintf(gDictionary.path, sizeof gDictionary.path, "%s", Path().c_str());
  gDictionary.spamTotal = 1;
  gDictionary.hamTotal = 2;
  InsertLoaded("omega", 3, 4);
  std::string printed = Save();
  EXPECT_TRUE(saveCompleted_) << printed;
  EXPECT_EQ((Counts{1, 2, {{"omega", {3, 4}}}}), FileCounts());
}

// A cleansing purges the sum, not this process's table alone: a token that
// only the two together hold often enough stays, and a weak token of the
// other process's goes.
TEST_P(Merge, CleansingPurgesTheMergedTable) {
  gSettings.minimumTokenCount = 4;
  gSettings.purgeSignificance = 0.0;
  WriteFile(Path(), FileText(Path(), Counts{10, 10, {{"keep", {2, 2}}, {"mine", {0, 3}}}}));
  Load(Path());
  gDictionary.hamTotal += 1;
  Learn("fresh", QX_CLASS_HAM, 1);
  ReplaceFile(FileText(
      Path(), Counts{10, 12, {{"keep", {2, 2}}, {"mine", {0, 4}}, {"weak", {3, 0}}, {"fresh", {0, 3}}}}));

  StartCapture();
  CleanseDictionary(&gDictionary);
  std::string printed = EndCapture();
  EXPECT_NE(std::string::npos, printed.find("was changed by another process")) << printed;
  const Counts cleansed{10, 13, {{"keep", {2, 2}}, {"mine", {0, 4}}, {"fresh", {0, 4}}}};
  EXPECT_EQ(cleansed, Table());   // reloaded from what the cleansing wrote
  EXPECT_EQ(cleansed, FileCounts());
}

INSTANTIATE_TEST_SUITE_P(Forms, Merge, ::testing::Values("dict.txt", "dict.xml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5);
                         });

}  // namespace
