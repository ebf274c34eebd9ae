// tests/dictionary/dictionary_file_test.cpp: loading and saving the dictionary file.
// The text form's readings of header and token lines, the round trip, the
// back-end choice by path, the remote form, and the two save mends: a save
// that cannot complete keeps the old file, and a file that could not be read
// is not overwritten by the next save.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "tests/support/dictionary_support.h"
#include "tests/support/full_disk.h"
#include "tests/support/process.h"

using namespace dictionary_test;
namespace fs = std::filesystem;

namespace {

class DictionaryFile : public DictionaryTest {
 protected:
  static std::string Fixture(const char* name) {
    return std::string(QX_TEST_DATA) + "/dictionary/" + name;
  }
  struct Expected {
    const char* text;
    int32_t spam;
    int32_t ham;
  };
  void ExpectSlots(const std::vector<Expected>& expected) {
    ASSERT_EQ(gDictionary.slotsInUse, (int32_t)expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      const DictionarySlot& slot = gDictionary.slots[i];
      ASSERT_NE(slot.text, nullptr) << i;
      EXPECT_STREQ(slot.text, expected[i].text) << i;
      EXPECT_EQ(slot.spamCount, expected[i].spam) << expected[i].text;
      EXPECT_EQ(slot.hamCount, expected[i].ham) << expected[i].text;
      EXPECT_EQ(slot.inUse, 1) << expected[i].text;
    }
  }
};

TEST_F(DictionaryFile, HeaderAndTokenLinesReadAsTheFormatSays) {
  std::string printed = Load(Fixture("lines.txt"));
  EXPECT_EQ(gDictionary.spamTotal, 7);
  EXPECT_EQ(gDictionary.hamTotal, 3);
  std::string x63(63, 'x');
  ExpectSlots({
      {"free", 4, 1},           // the repeat further down is dropped whole
      {"two", 4, 4},            // two fields: the last serves as both counts
      {"notab", 0, 0},          // no tab: no counts, nothing left from "two"
      {x63.c_str(), 1, 2},      // 63 characters load, 64 do not; blank skipped
      {"Free", 2, 8},           // letter case counts
      {"big", INT32_MAX, 0},    // held within 0..2,147,483,647
      {"  spaced", 12, 0},      // digits up to the first other character
      {"last", 1, 1},           // an empty token field is skipped, and a line
                                // longer than the buffer whole, tail included
  });
  EXPECT_EQ(FindToken(&gDictionary.index, "ghost"), -1);
  EXPECT_EQ(gDictionary.tokenCount, 8);
  EXPECT_TRUE(DictionaryLoaded(&gDictionary));
  EXPECT_EQ(printed.rfind("Loading Dictionary...\n\nDictionary Load Status:\nTime Taken: ", 0), 0u);
  EXPECT_NE(printed.find(" milliseconds\nDictionary Size: 8 tokens\n\nDictionary Loaded.\n"),
            std::string::npos);
}

// Empty, spaced and extra count fields: each field ends at its own tab, so
// the digits of a later field are never read into an empty one.
TEST_F(DictionaryFile, EachCountIsReadFromItsOwnField) {
  std::string path = PathOf("fields.txt");
  WriteFile(path,
            "Token\t\t4\n"
            "emptyspam\t\t5\n"
            "emptyham\t7\t\t9\n"
            "spacedtab\t \t 6\n"
            "fourfields\t1\t2\t3\n"
            "twotabs\t8\t\n"
            "signs\t-5\t+6x\n");
  Load(path);
  EXPECT_EQ(gDictionary.spamTotal, 0);
  EXPECT_EQ(gDictionary.hamTotal, 4);
  ExpectSlots({
      {"emptyspam", 0, 5},
      {"emptyham", 7, 0},
      {"spacedtab", 0, 6},
      {"fourfields", 1, 2},
      {"twotabs", 8, 0},
      {"signs", 0, 6},          // no count is below 0
  });
}

// A count or total is a number of messages or occurrences: whatever a file
// holds, in either form, it reads within 0..2,147,483,647.
TEST_F(DictionaryFile, CountsAndTotalsReadWithinTheirRange) {
  struct Case {
    const char* written;
    int32_t read;
  } cases[] = {
      {"0", 0},
      {"17", 17},
      {"-1", 0},
      {"-5", 0},
      {"-2147483648", 0},
      {"-99999999999", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"4294967295", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
  };
  for (const Case& c : cases) {
    std::string v = c.written;
    std::string text = PathOf("counts.txt");
    WriteFile(text, "Token\t" + v + "\t" + v + "\ntoken\t" + v + "\t5\n");
    std::string xml = PathOf("counts.xml");
    WriteFile(xml, "<ELEMENTS><ENTRIES W=\"" + v + "\" B=\"" + v + "\"><E W=\"5\" B=\"" + v +
                       "\">token</E></ENTRIES></ELEMENTS>");
    for (const std::string& path : {text, xml}) {
      ResetDictionaryForTests();
      Load(path);
      EXPECT_EQ(gDictionary.spamTotal, c.read) << path << ": " << v;
      EXPECT_EQ(gDictionary.hamTotal, c.read) << path << ": " << v;
      ASSERT_EQ(gDictionary.slotsInUse, 1) << path << ": " << v;
      EXPECT_EQ(gDictionary.slots[0].spamCount, c.read) << path << ": " << v;
      EXPECT_EQ(gDictionary.slots[0].hamCount, 5) << path << ": " << v;
    }
  }
}

// The 1,024-byte line buffer holds 1,023 characters and the terminating
// zero: a line of up to 1,023 characters before its line end is read, a
// longer one is skipped whole and the next line is read as it stands.
TEST_F(DictionaryFile, LinesUpTo1023CharactersAreReadLongerOnesSkipped) {
  struct Case {
    size_t length;
    bool read;
  } cases[] = {{1022, true}, {1023, true}, {1024, false}, {1025, false}};
  for (const Case& c : cases) {
    for (const char* end : {"\n", "\r\n"}) {
      std::string line = "long\t5\t7\t";
      line.append(c.length - line.size(), 'p');
      std::string path = PathOf("lines.txt");
      WriteFile(path, "Token\t1\t1\n" + line + end + "after\t2\t3\n");
      ResetDictionaryForTests();
      Load(path);
      std::string label = std::to_string(c.length) + (end[0] == '\r' ? " CR LF" : " LF");
      if (c.read) {
        ExpectSlots({{"long", 5, 7}, {"after", 2, 3}});
      } else {
        ExpectSlots({{"after", 2, 3}});
      }
      EXPECT_FALSE(HasFailure()) << label;
      if (HasFailure()) return;
    }
    // The same line last in the file, without a line end.
    std::string line = "long\t5\t7\t";
    line.append(c.length - line.size(), 'p');
    std::string path = PathOf("lines.txt");
    WriteFile(path, "Token\t1\t1\n" + line);
    ResetDictionaryForTests();
    Load(path);
    EXPECT_EQ(gDictionary.slotsInUse, c.read ? 1 : 0) << c.length << " at the end";
  }
}

TEST_F(DictionaryFile, OtherFileShapes) {
  struct Case {
    const char* fixture;
    int32_t spamTotal;
    int32_t hamTotal;
    int32_t tokens;
    const char* printed;
  } cases[] = {
      {"crlf.txt", 5, 6, 2, "Dictionary Size: 2 tokens\n"},
      {"notab_header.txt", 0, 0, 1, "Dictionary Size: 1 tokens\n"},
      {"empty.txt", 0, 0, 0, "Loading Dictionary...\n\nEmpty dictionary loaded\nDictionary Loaded.\n"},
  };
  for (const Case& c : cases) {
    ResetDictionaryForTests();
    std::string printed = Load(Fixture(c.fixture));
    EXPECT_EQ(gDictionary.spamTotal, c.spamTotal) << c.fixture;
    EXPECT_EQ(gDictionary.hamTotal, c.hamTotal) << c.fixture;
    EXPECT_EQ(gDictionary.slotsInUse, c.tokens) << c.fixture;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << c.fixture << ": " << printed;
  }
  ResetDictionaryForTests();
  Load(Fixture("crlf.txt"));
  EXPECT_STREQ(gDictionary.slots[1].text, "beta");
  EXPECT_EQ(gDictionary.slots[1].hamCount, 4);
}

TEST_F(DictionaryFile, SaveAndLoadKeepTotalsTokensCountsAndOrder) {
  std::string path = PathOf("dict.txt");
  Load(path);
  const char* tokens[] = {"offer", "Z", "meeting", "purged", "\xe9t\xe9", "free", "Free"};
  int32_t spam = 1;
  for (const char* text : tokens) {
    TokenEntry entry = Entry(text, 0, spam);
    ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
    spam += 3;
  }
  gDictionary.slots[0].hamCount = INT32_MAX;
  gDictionary.slots[3].inUse = 0;  // purged: not written
  gDictionary.spamTotal = 12;
  gDictionary.hamTotal = 30;
  std::string printed = Save();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(saveCompleted_);
  EXPECT_EQ(ReadFile(path),
            QxTextOnDisk("Token\t12\t30\noffer\t1\t2147483647\nZ\t4\t0\nmeeting\t7\t0\n\xe9t\xe9\t13\t0\n"
                         "free\t16\t0\nFree\t19\t0\n"));

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ResetDictionaryForTests();
  Load(path);
  EXPECT_EQ(gDictionary.spamTotal, 12);
  EXPECT_EQ(gDictionary.hamTotal, 30);
  ExpectSlots({{"offer", 1, INT32_MAX},
               {"Z", 4, 0},
               {"meeting", 7, 0},
               {"\xe9t\xe9", 13, 0},
               {"free", 16, 0},
               {"Free", 19, 0}});
  EXPECT_EQ(gDictionary.index.root.slot, 1);
  Save();
  EXPECT_TRUE(saveCompleted_);
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  // Nothing is left beside the file.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.path().filename().string().rfind("registry.sqlite", 0) != 0) {
      entries++;
    }
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(DictionaryFile, MissingFileLoadsEmptyAndTheFirstSaveCreatesIt) {
  std::string path = PathOf("new.txt");
  std::string printed = Load(path);
  EXPECT_EQ(printed, "Loading Dictionary...\n\nLoading Dictionary Failed.\nDictionary Loaded.\n");
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_TRUE(DictionaryLoaded(&gDictionary));
  TokenEntry entry = Entry("hello", 0, 2);
  ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  EXPECT_EQ(Save(), "");
  EXPECT_EQ(ReadFile(path), QxTextOnDisk("Token\t0\t0\nhello\t2\t0\n"));
}

TEST_F(DictionaryFile, EmptyPathLoadsNothingAndSavesNothing) {
  std::string printed = Load("");
  EXPECT_NE(printed.find("\nLoading Dictionary Failed.\n"), std::string::npos);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  printed = Save();
  EXPECT_FALSE(saveCompleted_);
  EXPECT_NE(printed.find("could not be saved"), std::string::npos);

  // A path too long for the buffer is refused, not cut to another name.
  std::string longPath = PathOf("") + std::string(QX_PATH_SIZE, 'd');
  printed = Load(longPath);
  EXPECT_NE(printed.find("refused"), std::string::npos) << printed;
  EXPECT_STREQ(gDictionary.path, "");
}

TEST_F(DictionaryFile, SaveThatCannotCompleteKeepsWhatWasThere) {
  // The folder does not exist, or the path is a folder holding a file.
  std::string missing = (folder_ / "nowhere" / "dict.txt").string();
  fs::create_directories(folder_ / "isfolder");
  WriteFile(folder_ / "isfolder" / "inside", "kept");
  for (const std::string& path : {missing, (folder_ / "isfolder").string()}) {
    ResetDictionaryForTests();
    ClearDictionary(&gDictionary);
    snprintf(gDictionary.path, sizeof(gDictionary.path), "%s", path.c_str());
    TokenEntry entry = Entry("hello", 0, 2);
    ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
    std::string printed = Save();
    EXPECT_FALSE(saveCompleted_) << path;
    EXPECT_EQ(printed.rfind("Dictionary could not be saved to " + path, 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
  EXPECT_TRUE(fs::is_directory(folder_ / "isfolder"));
  EXPECT_EQ(ReadFile(folder_ / "isfolder" / "inside"), "kept");
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

TEST_F(DictionaryFile, SaveThatFailsPartWayKeepsTheOldFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a file-size limit on a forked child (POSIX only)";
#else
  std::string path = PathOf("dict.txt");
  WriteFile(path, "Token\t1\t1\nkeep\t3\t4\n");
  Load(path);
  for (int i = 0; i < 2000; i++) {
    std::string text = ScatteredToken(i);
    TokenEntry entry = Entry(text.c_str(), 0, 1);
    ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  }
  // In a child whose files may not grow past 512 bytes the temporary file
  // fails part-way, as on a full disk.
  EXPECT_EQ(0, qxtest::RunWithFileLimit(512, "", [&] {
              StartCapture();
              bool completed = SaveDictionary(&gDictionary);
              std::string printed = EndCapture();
              bool said = printed.rfind("Dictionary could not be saved to " + path, 0) == 0 &&
                          std::count(printed.begin(), printed.end(), '\n') == 1;
              return said && !completed ? 0 : 1;
            }));
  EXPECT_EQ(ReadFile(path), "Token\t1\t1\nkeep\t3\t4\n");
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
#endif
}

TEST_F(DictionaryFile, FileThatCouldNotBeReadIsNotOverwrittenUntilALoadSucceeds) {
  // The dictionary file was replaced by a folder when the load ran.
  std::string path = PathOf("dict.txt");
  fs::create_directories(path);
  std::string printed = Load(path);
  EXPECT_NE(printed.find("\nLoading Dictionary Failed.\n"), std::string::npos);
  EXPECT_EQ(gDictionary.slotsInUse, 0);

  // The file is back, readable: a save of the empty dictionary must not
  // replace it.
  fs::remove(path);
  WriteFile(path, "Token\t1\t1\nkeep\t1\t1\n");
  TokenEntry entry = Entry("hello", 0, 2);
  ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  printed = Save();
  EXPECT_FALSE(saveCompleted_);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("not saved"), std::string::npos) << printed;
  EXPECT_EQ(ReadFile(path), "Token\t1\t1\nkeep\t1\t1\n");

  // Once a load has read it, saves go through again.
  ResetDictionaryForTests();
  Load(path);
  ASSERT_EQ(gDictionary.slotsInUse, 1);
  TokenEntry more = Entry("keep", 0, 8);
  ASSERT_EQ(AddToken(&gDictionary, &more, QX_CLASS_SPAM), 1);
  EXPECT_EQ(Save(), "");
  EXPECT_TRUE(saveCompleted_);
  EXPECT_EQ(ReadFile(path), QxTextOnDisk("Token\t1\t1\nkeep\t9\t1\n"));
}

// A FIFO named as the dictionary, in either form, is refused at once as a
// file that could not be read: the load does not wait for a writer, and the
// next save leaves the FIFO as it is. Each load runs in a child with an
// alarm, so a load that waits fails the case instead of hanging the suite.
TEST_F(DictionaryFile, FifoAsDictionaryIsRefusedWithoutWaiting) {
#if defined(_WIN32)
  GTEST_SKIP() << "FIFOs in the file system are POSIX only";
#else
  for (const char* name : {"fifo.txt", "fifo.xml"}) {
    std::string path = PathOf(name);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    int status = qxtest::RunInChild([&] {
      alarm(10);
      std::string loaded = Load(path);
      bool refused = gDictionary.slotsInUse == 0 &&
                     (loaded.find("\nLoading Dictionary Failed.\n") != std::string::npos ||
                      loaded.find("it is not a regular file") != std::string::npos);
      TokenEntry entry = Entry("hello", 0, 2);
      AddToken(&gDictionary, &entry, QX_CLASS_SPAM);
      std::string saved = Save();
      bool kept = !saveCompleted_ && saved.find("not saved") != std::string::npos;
      return refused && kept ? 0 : 1;
    });
    ASSERT_GE(status, 0) << name;
    EXPECT_LT(status, 128) << name << ": the load waited on the FIFO";  // a signal ended it
    EXPECT_EQ(status, 0) << name;
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
  }
#endif
}

TEST_F(DictionaryFile, MoreTokensThanTheTableHoldsAreDroppedWithOneLine) {
  std::string path = PathOf("big.txt");
  {
    std::string text = "Token\t1\t2\n";
    text.reserve(7000000);
    for (int i = 0; i < QX_DICTIONARY_SLOTS + 3; i++) text += ScatteredToken(i) + "\t1\t1\n";
    text += ScatteredToken(5) + "\t7\t7\n";  // a repeat is no dropped token
    WriteFile(path, text);
  }
  std::string printed = Load(path);
  EXPECT_EQ(gDictionary.slotsInUse, QX_DICTIONARY_SLOTS);
  EXPECT_STREQ(gDictionary.slots[QX_DICTIONARY_SLOTS - 1].text,
               ScatteredToken(QX_DICTIONARY_SLOTS - 1).c_str());
  EXPECT_EQ(FindToken(&gDictionary.index, ScatteredToken(QX_DICTIONARY_SLOTS).c_str()), -1);
  EXPECT_NE(printed.find("Dictionary table full: 3 tokens of the file not loaded\n"),
            std::string::npos) << printed;

  // A save would cut the tokens that did not fit: it is refused with one
  // line, and the file stays as it was.
  std::string before = ReadFile(path);
  gDictionary.slots[0].spamCount = 9;
  printed = Save();
  EXPECT_FALSE(saveCompleted_);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("not saved"), std::string::npos) << printed;
  EXPECT_NE(printed.find("qxcorpus cleanse"), std::string::npos) << printed;
  EXPECT_TRUE(ReadFile(path) == before);

  // Once a load has read a file whole, saves go through again.
  WriteFile(path, "Token\t1\t2\nsmall\t1\t1\n");
  Load(path);
  EXPECT_EQ(Save(), "");
  EXPECT_TRUE(saveCompleted_);
}

TEST_F(DictionaryFile, PathFormChoosesTheBackEnd) {
  struct Case {
    const char* path;
    DictionaryForm form;
  } cases[] = {
      {"C:\\dict\\bayes.txt", QX_FORM_TEXT},  {"/var/dict.Xml", QX_FORM_XML},
      {"/var/dict.xml", QX_FORM_XML},         {"http://host/dict", QX_FORM_REMOTE},
      {"HTTP://host/dict.XML", QX_FORM_XML},  {"", QX_FORM_TEXT},
  };
  for (const Case& c : cases) EXPECT_EQ(DictionaryFormOf(c.path), c.form) << c.path;

  // A text-form file behind an XML name is not read by the text loader.
  std::string xml = PathOf("dict.Xml");
  WriteFile(xml, "Token\t1\t1\nalpha\t3\t3\n");
  Load(xml);
  EXPECT_EQ(gDictionary.slotsInUse, 0);
}

TEST_F(DictionaryFile, RemoteFormStartsAndStopsOnlyItsOwnSocketSessions) {
  std::string printed = Load("http://dictionary.example/bayes");
  EXPECT_EQ(printed,
            "Loading Dictionary...\n"
            "Initiating Shared Dictionary Service with Remote Quorvex Content Analysis Service\n"
            "Opened Session Quorvex Content Analysis Service\n"
            "Dictionary Loaded.\n");
  EXPECT_EQ(gDictionary.slotsInUse, 0);
  EXPECT_EQ(OutstandingSocketStarts(), 1);
  const char* closing =
      "Closing Session Quorvex Content Analysis Service\n"
      "Closed Session Quorvex Content Analysis Service\n";
  EXPECT_EQ(Save(), closing);
  EXPECT_EQ(OutstandingSocketStarts(), 0);
  EXPECT_FALSE(saveCompleted_);
  EXPECT_EQ(Save(), closing);  // no start of ours left: nothing is cleaned up
  EXPECT_EQ(OutstandingSocketStarts(), 0);
}

}  // namespace
