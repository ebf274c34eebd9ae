// tests/robust/robust_disk_test.cpp: saves and header markup on a full disk.
// Each runs in a child whose files may not grow past a limit
// (tests/support/full_disk.h), so that every write past it fails with
// EFBIG, as on a disk that is full. One limit stops the copy early, the other only a few bytes before its
// end, so the failure comes at the last flush. Each save and each markup
// must fail with its printed line, leave the old file byte for byte as it
// was, and leave no temporary file behind.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "scoring/markup.h"
#include "tests/robust/robust_support.h"
#include "tests/support/dictionary_support.h"
#include "tests/support/full_disk.h"

using namespace dictionary_test;
using namespace robust_test;

namespace {

const int kTokens = 2000;

// The files in folder other than the registry and the named ones.
std::string OtherFiles(const std::filesystem::path& folder, const std::string& keep1,
                       const std::string& keep2) {
  std::string others;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name == keep1 || name == keep2 || name.rfind("registry.sqlite", 0) == 0) continue;
    others += name + " ";
  }
  return others;
}

struct SaveCase {
  const char* name;
  const char* expectedLine;
  bool errorAsNumber;  // "(error 27)" rather than the error's text
};

void PrintTo(const SaveCase& form, std::ostream* out) { *out << form.name; }

class SaveOnFullDisk : public DictionaryTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveOnFullDisk, FailsWithItsLineAndKeepsTheOldFile) {
  const SaveCase& form = GetParam();
  const std::string path = PathOf(form.name);
  BuildDictionary(KnownContents(kTokens, 0), path);
  Save();
  const std::string oldBytes = ReadFile(path);
  // The new contents written in full elsewhere give the size of the copy.
  BuildDictionary(KnownContents(kTokens, 1), PathOf("full") + form.name);
  Save();
  const long newSize = (long)ReadFile(PathOf("full") + form.name).size();
  std::filesystem::remove(PathOf("full") + form.name);
  ASSERT_GT(newSize, 20000);
  snprintf(gDictionary.path, sizeof gDictionary.path, "%s", path.c_str());

  for (long limit : {4096L, newSize - 3}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string printedPath = PathOf("printed.txt");
    int status = qxtest::RunWithFileLimit(limit, printedPath, [] {
      return SaveDictionary(&gDictionary) ? 1 : 0;
    });
    std::string printed = ReadFile(printedPath);
    EXPECT_EQ(0, status) << "the save was reported as complete";
    EXPECT_NE(std::string::npos, printed.find(form.expectedLine)) << printed;
    EXPECT_NE(std::string::npos, printed.find(path)) << printed;
    std::string reason = form.errorAsNumber ? "(error " + std::to_string(EFBIG) + ")"
                                            : std::string("(") + strerror(EFBIG) + ")";
    EXPECT_NE(std::string::npos, printed.find(reason)) << printed;
    EXPECT_TRUE(ReadFile(path) == oldBytes) << "the old file was changed";
    EXPECT_EQ("", OtherFiles(folder_, form.name, "printed.txt"));
  }
  // The old file still loads to the old contents.
  Load(path);
  EXPECT_TRUE(Snapshot() == KnownContents(kTokens, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SaveOnFullDisk,
    ::testing::Values(SaveCase{"dict.txt", "Dictionary could not be saved to", true},
                      SaveCase{"dict.xml", "Unable to save the XML dictionary", false}),
    [](const ::testing::TestParamInfo<SaveCase>& info) {
      return std::string(info.param.name).substr(5);
    });

class MarkupOnFullDisk : public DictionaryTest {};

TEST_F(MarkupOnFullDisk, LeavesTheMessageWhole) {
  const std::string path = PathOf("message.eml");
  std::string message = "From: a@example.com\r\nSubject: full disk\r\n\r\n";
  while (message.size() < 30000) message += "body line of the message that fills the disk\r\n";
  WriteFile(path, message);

  for (long limit : {4096L, (long)message.size() + 5}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string printedPath = PathOf("printed.txt");
    int status = qxtest::RunWithFileLimit(limit, printedPath, [&path] {
      return MarkMessageHeader(path.c_str(), "X-QX-Bayesian", "99.000000");
    });
    std::string printed = ReadFile(printedPath);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos,
              printed.find("Could not write the new copy of the message file. Error Code: " +
                           std::to_string(EFBIG)))
        << printed;
    EXPECT_TRUE(ReadFile(path) == message) << "the message was changed";
    EXPECT_EQ("", OtherFiles(folder_, "message.eml", "printed.txt"));
  }
}

}  // namespace
