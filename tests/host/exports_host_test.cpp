// tests/host/exports_host_test.cpp: the built library as a host sees it: the
// export list, and an automatic training run set up with qxreg and driven
// through qxhost (whose own arguments and answers are tests/cli's).
// ctest: serial (qxhost loads the library, which creates the update mutex)
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "host/settings.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

const std::string kQxreg = std::string("'") + QX_BUILD_DIR + "/qxreg'";
const std::string kMainKey = "HKLM\\SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER";

TEST(ExportsHost, LibraryExportsExactlyTheThreeEntryPoints) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the DLL's export table is checked with objdump -p by tests/wine/run";
#endif
  ScratchFolder folder;
  std::string listing = folder / "nm.txt";
  ASSERT_EQ(0, RunProgram(std::string("nm -D --defined-only '") + QX_BUILD_DIR +
                              "/libqxbayes.so' | awk '$2 ~ /^[A-Z]$/ && $2 != \"A\" {print $3}' | sort",
                          "", listing));
  EXPECT_EQ((std::vector<std::string>{"QX_CleanUp", "QX_Execute", "QX_Initialize"}),
            Lines(ReadFile(listing)));
}

// The tokens that learning adds for one message, counted as TrainHam does.
std::map<std::string, long> TrainingTokens(const std::string& path) {
  static MessageTokenList list;
  memset(&list, 0, sizeof list);
  snprintf(list.path, sizeof list.path, "%s", path.c_str());
  list.trainingClass = QX_CLASS_HAM;
  std::map<std::string, long> tokens;
  EXPECT_EQ(1, ReadMessage(&list)) << path;
  TokenizeForTraining(&list, &gTokenizerState);
  for (int32_t i = 0; i < list.entriesUsed; ++i) tokens[list.entries[i].text] += list.entries[i].hamCount;
  FreeMessageTokens(&list);
  return tokens;
}

void Qxreg(const std::string& arguments, const std::string& log) {
  EXPECT_EQ(0, RunProgram(kQxreg + " " + arguments, "", log)) << arguments << ": " << ReadFile(log);
}

TEST(ExportsHost, AutomaticTrainingRunLearnsExactlyTheListedMessages) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  struct Message {
    std::string file, command;
    int learned;   // 0 not, 1 ham, 2 spam
  };
  const Message messages[] = {
      {"ham1.eml", "cmd_good.txt", 1},            // good sender, authenticated
      {"ham2.eml", "cmd_unauthenticated.txt", 0},  // good sender, status 0, no trap
      {"spam1.eml", "cmd_trap.txt", 2},           // a known spammer address among the recipients
      {"spam2.eml", "cmd_good_and_trap.txt", 1},  // both rules hold: ham is tried first
  };
  std::string log = folder / "qxreg.txt";
  Qxreg("add \"" + kMainKey + "\" /v \"Bayesian Training Mode\" /t REG_DWORD /d 1 /f", log);
  Qxreg("add \"" + kMainKey + "\" /v \"Bayesian Markup Status\" /t REG_DWORD /d 0 /f", log);
  Qxreg("add \"" + kMainKey + "\" /v \"Good Mail Addresses\" /t REG_SZ /d \"*@example.com\" /f", log);
  Qxreg("add \"" + kMainKey + "\" /v \"Known Spammer Addresses\" /t REG_SZ /d \"trap@example.org\" /f",
        log);
  Qxreg("add \"" + kMainKey + "\" /v \"Bayesian-Save\" /t REG_DWORD /d 1 /f", log);

  std::map<std::string, std::pair<long, long>> expected = ParseDictionary(dictionary).tokens;
  std::vector<std::string> requests;
  for (const Message& m : messages) {
    std::string path = folder.Copy(m.file);
    requests.push_back(ClassifyRequest(path, folder.Copy(m.command)));
    if (m.learned == 0) continue;
    for (const auto& token : TrainingTokens(path)) {
      (m.learned == 1 ? expected[token.first].second : expected[token.first].first) += token.second;
    }
  }

  std::string out = folder / "out.txt";
  HostProcess host("--init '" + Tag("FILENAME", dictionary) + "'", out, folder / "host.txt");
  ASSERT_TRUE(host.started());
  host.Send(requests[0]);
  ASSERT_TRUE(host.WaitForLines(1));
  // The first request saved the dictionary and put the flag back to 0.
  EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
  DictionaryFile first = ParseDictionary(dictionary);
  EXPECT_EQ(11, first.hamTotal);
  EXPECT_EQ(10, first.spamTotal);
  for (size_t i = 1; i < requests.size(); ++i) host.Send(requests[i]);
  ASSERT_TRUE(host.WaitForLines(requests.size()));
  EXPECT_EQ(first.hamTotal, ParseDictionary(dictionary).hamTotal);   // no save asked for
  Qxreg("add \"" + kMainKey + "\" /v \"Bayesian-Save\" /t REG_DWORD /d 1 /f", log);
  host.Send(ClassifyRequest(folder / "absent.eml"));   // learns nothing, saves
  ASSERT_TRUE(host.WaitForLines(requests.size() + 1));

  DictionaryFile saved = ParseDictionary(dictionary);
  EXPECT_EQ(12, saved.hamTotal);
  EXPECT_EQ(11, saved.spamTotal);
  EXPECT_EQ(expected, saved.tokens);
  EXPECT_EQ(0, GetDword(QX_MAIN_KEY, "Bayesian-Save"));
  EXPECT_EQ(12, GetDword(QX_COUNTERS_KEY, QX_COUNTER_HAM));
  EXPECT_EQ(11, GetDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM));
  // 2: the absent message was answered FAIL.
  EXPECT_EQ(2, host.Close()) << ReadFile(folder / "host.txt");
  EXPECT_EQ(expected, ParseDictionary(dictionary).tokens);   // the clean-up save agrees
}

}  // namespace
