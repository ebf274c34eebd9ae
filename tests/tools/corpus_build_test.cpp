// tests/tools/corpus_build_test.cpp: the corpus tools in process: the interleaving
// of spam and ham, the entries that are skipped, the percentile buckets, and
// a build followed by a verify on small folders.
// The process-wide dictionary is reset before and released after each test;
// every test works in its own temporary folder with a private registry.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "host/entry_points.h"
#include "host/settings.h"
#include "platform/mutex.h"
#include "tests/support/portable.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/corpus_support.h"
#include "tools/corpus.h"
#include "training/learn.h"

using corpus_test::ProgressLines;
using corpus_test::ReadFile;
using corpus_test::WriteFile;

namespace {

class CorpusTest : public corpus_test::CorpusFolderTest {
 protected:
  CorpusTest() : CorpusFolderTest("qxcorpus-build") {}

  std::string Sub(const std::string& name) {
    std::string path = folder_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  // count small messages "NAME-NNNN.eml"; the first word pair of the run
  // becomes a phrase, so the class token stands on its own line.
  void Fill(const std::string& dir, const char* name, int count, const char* token) {
    for (int i = 0; i < count; i++) {
      char file[64];
      snprintf(file, sizeof file, "/%s-%04d.eml", name, i);
      WriteFile(dir + file, std::string("Subject: sample message\n\n") + token + "\n");
    }
  }
  std::string Learn(const std::string& spam, const std::string& ham) {
    testing::internal::CaptureStdout();
    LearnFolders(&gDictionary, spam.c_str(), ham.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  int32_t Count(const char* token, bool ham) {
    int32_t slot = FindToken(&gDictionary.index, token);
    if (slot < 0) return -1;
    return ham ? gDictionary.slots[slot].hamCount : gDictionary.slots[slot].spamCount;
  }

};

// A folder entry that is listed as a file but cannot be read: a link to
// nothing on POSIX; on Windows a file held open without sharing, which the
// handle keeps so until it is closed.
struct UnreadableEntry {
  explicit UnreadableEntry(const std::string& path) {
#if defined(_WIN32)
    FILE* made = fopen(path.c_str(), "wb");
    if (made) fclose(made);
    handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    ok = handle != INVALID_HANDLE_VALUE;
#else
    ok = symlink((path + ".missing").c_str(), path.c_str()) == 0;
#endif
  }
  ~UnreadableEntry() {
#if defined(_WIN32)
    if (ok) CloseHandle(handle);
#endif
  }
  bool ok = false;
#if defined(_WIN32)
  HANDLE handle = INVALID_HANDLE_VALUE;
#endif
};

// The text dictionary as its lines read: written in text mode, it ends
// each line with CR LF on Windows (checked here) and LF elsewhere.
std::string DictionaryText(const std::string& path) {
  std::string bytes = ReadFile(path);
#if defined(_WIN32)
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "a line without CR LF";
    }
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
#else
  return bytes;
#endif
}

TEST_F(CorpusTest, EqualNumbersLearnOneSpamThenOneHamPerPass) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  Fill(spam, "s", 3, "spamtoken");
  Fill(ham, "h", 3, "hamtoken");
  auto lines = ProgressLines(Learn(spam, ham));
  std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 2}, {3, 3}, {3, 3}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(gDictionary.spamTotal, 3);
  EXPECT_EQ(gDictionary.hamTotal, 3);
  // Each file was learned with its own class.
  EXPECT_EQ(Count("spamtoken", false), 3);
  EXPECT_EQ(Count("spamtoken", true), 0);
  EXPECT_EQ(Count("hamtoken", true), 3);
  EXPECT_EQ(Count("hamtoken", false), 0);
}

TEST_F(CorpusTest, FourSpamAndOneHamPerPassWithThousandSpamAndQuarterThousandHam) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  Fill(spam, "s", 1000, "spamtoken");
  Fill(ham, "h", 250, "hamtoken");
  auto lines = ProgressLines(Learn(spam, ham));
  ASSERT_EQ(lines.size(), 251u);
  for (int k = 1; k <= 250; k++) {
    ASSERT_EQ(lines[k - 1], std::make_pair(k, 4 * k)) << "pass " << k;
  }
  EXPECT_EQ(lines[250], std::make_pair(250, 1000));
  EXPECT_EQ(gDictionary.spamTotal, 1000);
  EXPECT_EQ(gDictionary.hamTotal, 250);
}

TEST_F(CorpusTest, FewerSpamThanHamSpreadsSpamEvenly) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  Fill(spam, "s", 4, "spamtoken");
  Fill(ham, "h", 8, "hamtoken");
  auto lines = ProgressLines(Learn(spam, ham));
  // A spam file every second pass. After the last ham file the spam search
  // still counts as finding entries until its next attempt (pass 10) comes
  // up empty.
  std::vector<std::pair<int, int>> expected = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                               {6, 3}, {7, 3}, {8, 4}, {8, 4}, {8, 4}};
  EXPECT_EQ(lines, expected);
}

TEST_F(CorpusTest, HamFolderWithoutFilesLearnsNothingWithOneProgressLine) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  Fill(spam, "s", 3, "spamtoken");
  Sub("ham/subfolder");
  WriteFile(ham + "/subfolder/inside.eml", "Subject: x\n\nhamtoken\n");
  WriteFile(ham + "/.hidden", "Subject: x\n\nhamtoken\n");
  std::string output = Learn(spam, ham);
  auto lines = ProgressLines(output);
  std::vector<std::pair<int, int>> expected = {{0, 0}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(gDictionary.spamTotal, 0);
  EXPECT_EQ(gDictionary.hamTotal, 0);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
}

TEST_F(CorpusTest, UnreadableFileUsesItsTurnWithoutBeingCounted) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  // Sorted first: a link to nothing is listed as a file but cannot be read.
  UnreadableEntry unreadable(spam + "/a-dangling");
  ASSERT_TRUE(unreadable.ok);
  Fill(spam, "s", 1, "spamtoken");
  Fill(ham, "h", 2, "hamtoken");
  EXPECT_EQ(CountFolderFiles(spam.c_str()), 2);
  auto lines = ProgressLines(Learn(spam, ham));
  std::vector<std::pair<int, int>> expected = {{1, 0}, {2, 1}, {2, 1}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(gDictionary.spamTotal, 1);
}

TEST_F(CorpusTest, SubfoldersLinksToFoldersAndDotNamesAreSkippedFirstEntryLearned) {
  std::string spam = Sub("spam"), ham = Sub("ham");
  Fill(spam, "a", 2, "spamtoken");  // a-0000.eml sorts first of all names
  Sub("spam/sub");
  WriteFile(spam + "/sub/inner.eml", "Subject: x\n\nspamtoken\n");
  WriteFile(spam + "/.profile", "Subject: x\n\nspamtoken\n");
  ASSERT_EQ(symlink((spam + "/sub").c_str(), (spam + "/zz-link").c_str()), 0);
  Fill(ham, "h", 1, "hamtoken");
  EXPECT_EQ(CountFolderFiles(spam.c_str()), 2);
  EXPECT_EQ(CountFolderFiles(ham.c_str()), 1);
  EXPECT_EQ(CountFolderFiles((folder_ + "/absent").c_str()), 0);
  Learn(spam, ham);
  EXPECT_EQ(gDictionary.spamTotal, 2);
  EXPECT_EQ(gDictionary.hamTotal, 1);
  EXPECT_EQ(Count("spamtoken", false), 2);
}

TEST_F(CorpusTest, PathThatDoesNotFitIsNamedAndNotUsed) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: a 1,000-character folder path cannot be made on Windows (MAX_PATH)";
#else
  // Nest folders until the folder path is about 1,000 characters long.
  std::string deep = folder_;
  while (deep.size() < 1000) deep += "/" + std::string(60, 'd');
  deep = deep.substr(0, 1000);
  std::filesystem::create_directories(deep);
  std::string longName(40, 'n');
  WriteFile(deep + "/" + longName, "Subject: x\n\nspamtoken\n");
  WriteFile(deep + "/a.eml", "Subject: sample message\n\nspamtoken\n");
  EXPECT_EQ(CountFolderFiles(deep.c_str()), 1);
  std::string ham = Sub("ham");
  Fill(ham, "h", 1, "hamtoken");
  std::string output = Learn(deep, ham);
  EXPECT_NE(output.find("Path too long, file skipped: " + deep + "/" + longName + "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(gDictionary.spamTotal, 1);
#endif
}

TEST(CorpusBuckets, TenPointBucketsAlwaysZeroToNine) {
  struct Case {
    double percentage;
    int bucket;
  } cases[] = {{0.0, 0},  {9.999999, 0}, {10.0, 1},  {55.5, 5},  {99.999999, 9},
               {100.0, 9}, {-5.0, 0},     {-15.0, 0}, {150.0, 9}, {1e300, 9},
               {NAN, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PercentileBucket(c.percentage), c.bucket) << c.percentage;
  }
  double value = -1;
  EXPECT_TRUE(ParsePercentage("100.000000", &value));
  EXPECT_EQ(value, 100.0);
  EXPECT_TRUE(ParsePercentage("10.000000", &value));
  EXPECT_EQ(PercentileBucket(value), 1);
  EXPECT_FALSE(ParsePercentage("", &value));
  EXPECT_FALSE(ParsePercentage("FAIL", &value));
  EXPECT_FALSE(ParsePercentage("inf", &value));
}

TEST_F(CorpusTest, BuildThenVerifyOnSmallFolders) {
  const std::string data = std::string(QX_TEST_DATA) + "/corpus";
  const std::string dictionary = folder_ + "/dictionary.txt";
  testing::internal::CaptureStdout();
  EXPECT_EQ(BuildDictionary((data + "/spam").c_str(), (data + "/ham").c_str(),
                            dictionary.c_str()),
            1);
  fflush(stdout);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("\nDictionary Creation Completed:\nTime Taken: "), std::string::npos);
  EXPECT_NE(output.find(" milliseconds\nFiles Parsed: 4\nDictionary Size: 7 tokens\n"),
            std::string::npos)
      << output;
  // The first word pair became one phrase (seen once: purged); "today" is in
  // both classes equally (significance 0: purged).
  EXPECT_EQ(ReadFile(dictionary),
            QxTextOnDisk("Token\t2\t2\n"
            "cheap\t3\t0\n"
            "pills\t3\t0\n"
            "meeting\t0\t4\n"
            "notes\t0\t2\n"
            "agenda\t0\t2\n"));

  // Verify against a folder with one spammy, one hammy and one unreadable file.
  const std::string check = Sub("check");
  std::filesystem::copy_file(data + "/check/offer.eml", check + "/offer.eml");
  std::filesystem::copy_file(data + "/check/notes.eml", check + "/notes.eml");
  UnreadableEntry unreadable(check + "/dangling.eml");
  ASSERT_TRUE(unreadable.ok);
  testing::internal::CaptureStdout();
  LoadDictionary(&gDictionary, dictionary.c_str());
  gTokenizerState.wordsPerToken = 0;          // verify sets its own values
  gTokenizerState.phraseCounter.store(1);
  int verified = VerifyDictionary(&gDictionary, check.c_str());
  fflush(stdout);
  output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(verified, 2);
  EXPECT_EQ(gTokenizerState.wordsPerToken, 1);
  EXPECT_NE(output.find("dangling.eml: could not be classified\n"), std::string::npos);
  EXPECT_NE(output.find("Results: \r\nPercentile: 0% 1\nPercentile: 10% 0\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Percentile: 80% 0\nPercentile: 90% 1\n\nDictionary Verify Completed:\n"),
            std::string::npos);
  EXPECT_NE(output.find(" milliseconds\nVerified: 2 files\nDictionary Size: 5 tokens\n"),
            std::string::npos);
  long buckets[10];
  LastVerifyBuckets(buckets);
  EXPECT_EQ(buckets[0], 1);
  EXPECT_EQ(buckets[9], 1);

  // A folder that cannot be searched: nothing printed, 0 verified.
  testing::internal::CaptureStdout();
  EXPECT_EQ(VerifyDictionary(&gDictionary, (folder_ + "/absent").c_str()), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CorpusTest, ExtendAddsToTheFileAndCleanseKeepsStrongTokens) {
  const std::string data = std::string(QX_TEST_DATA) + "/corpus";
  const std::string dictionary = folder_ + "/dictionary.txt";
  testing::internal::CaptureStdout();
  BuildDictionary((data + "/spam").c_str(), (data + "/ham").c_str(), dictionary.c_str());
  EXPECT_EQ(ExtendDictionary((data + "/spam").c_str(), (data + "/ham").c_str(),
                             dictionary.c_str()),
            1);
  fflush(stdout);
  std::string output = testing::internal::GetCapturedStdout();
  // Extending prints no summary of its own.
  EXPECT_EQ(output.find("Dictionary Creation Completed"),
            output.rfind("Dictionary Creation Completed"));
  std::string text = DictionaryText(dictionary);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Token\t4\t4");
  EXPECT_NE(text.find("cheap\t6\t0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("meeting\t0\t8\n"), std::string::npos);
  // Extending does not purge: tokens new in this run stay, even if seen once.
  EXPECT_NE(text.find("today\t2\t2\n"), std::string::npos);

  testing::internal::CaptureStdout();
  EXPECT_EQ(CleanseDictionaryFile(dictionary.c_str()), 1);
  fflush(stdout);
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Clensing Dictionary\n"), std::string::npos);
  text = DictionaryText(dictionary);
  EXPECT_EQ(text.find("today\t"), std::string::npos) << text;
  EXPECT_NE(text.find("cheap\t6\t0\n"), std::string::npos);
}

// Totals and counts at the top of their range stay there when a run adds
// to them; a file's negative figures read as 0.
TEST_F(CorpusTest, ExtendStopsTotalsAndCountsAtTheTop) {
  const std::string data = std::string(QX_TEST_DATA) + "/corpus";
  const std::string dictionary = folder_ + "/dictionary.txt";
  WriteFile(dictionary, "Token\t2147483647\t-3\ncheap\t2147483647\t-9\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ExtendDictionary((data + "/spam").c_str(), (data + "/ham").c_str(),
                             dictionary.c_str()),
            1);
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  std::string text = DictionaryText(dictionary);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Token\t2147483647\t2") << text;
  EXPECT_EQ(text.find("cheap\t2147483647\t0\n"), text.find('\n') + 1) << text;
}

// A file with more tokens than the table holds survives training and the
// saves of the filter whole; the corpus cleansing is the one way to shrink
// it, and says so.
TEST_F(CorpusTest, FileLargerThanTheTableIsKeptByTrainingAndShrunkOnlyByCleanse) {
  const std::string data = std::string(QX_TEST_DATA) + "/corpus";
  const std::string dictionary = folder_ + "/dictionary.txt";
  const int tokens = QX_DICTIONARY_SLOTS + 5;
  std::string text = "Token\t2\t1\n";
  text.reserve(8000000);
  char line[64];
  // Every other token is too weak to outlive a cleansing.
  for (int i = 0; i < tokens; i++) {
    snprintf(line, sizeof line, "tok%08x%d\t%d\t0\n", (unsigned)i * 2654435761u, i,
             i % 2 == 0 ? 9 : 1);
    text += line;
  }
  WriteFile(dictionary, text);

  gSettings.trainingMode = 1;
  testing::internal::CaptureStdout();
  LoadDictionary(&gDictionary, dictionary.c_str());
  TrainSpam(&gDictionary, (data + "/spam/s1.eml").c_str());
  ReleaseDictionary(&gDictionary);
  fflush(stdout);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Dictionary table full: 5 tokens of the file not loaded\n"),
            std::string::npos);
  EXPECT_NE(output.find("Dictionary not saved: " + dictionary), std::string::npos);
  EXPECT_TRUE(ReadFile(dictionary) == text) << "the file was rewritten";

  gSettings.trainingMode = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CleanseDictionaryFile(dictionary.c_str()), 1);
  fflush(stdout);
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Cleansing shrinks " + dictionary + " to the tokens the table holds"),
            std::string::npos)
      << output.substr(0, 2000);
  std::string shrunk = DictionaryText(dictionary);
  // The header and the strong half of the tokens the table held; the ones
  // beyond the table are gone.
  EXPECT_EQ(shrunk.compare(0, 10, "Token\t2\t1\n"), 0);
  EXPECT_EQ(std::count(shrunk.begin(), shrunk.end(), '\n'), 1 + QX_DICTIONARY_SLOTS / 2);
  snprintf(line, sizeof line, "\ntok%08x%d\t", (unsigned)(tokens - 1) * 2654435761u, tokens - 1);
  EXPECT_EQ(shrunk.find(line), std::string::npos);
}

TEST_F(CorpusTest, ListPrintsEveryTokenWithItsHamCount) {
  const std::string dictionary = folder_ + "/dictionary.txt";
  WriteFile(dictionary, "Token\t5\t3\nmeeting\t0\t4\noffer\t7\t1\n");
  testing::internal::CaptureStdout();
  LoadDictionary(&gDictionary, dictionary.c_str());
  ListDictionary(&gDictionary);
  fflush(stdout);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Dictionary Loaded.\nmeeting [4]\noffer [1]\n"), std::string::npos)
      << output;
}

TEST_F(CorpusTest, BuildIntoAFolderThatDoesNotExistReportsFailure) {
  const std::string data = std::string(QX_TEST_DATA) + "/corpus";
  const std::string dictionary = folder_ + "/absent/dictionary.txt";
  testing::internal::CaptureStdout();
  int result =
      BuildDictionary((data + "/spam").c_str(), (data + "/ham").c_str(), dictionary.c_str());
  fflush(stdout);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_NE(output.find("Could not save dictionary " + dictionary + "\n"), std::string::npos);
}

}  // namespace
