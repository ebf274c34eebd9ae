// tests/host/exports_host_test.cpp: the built library and qxhost as a host sees
// them: the export list, the host program's arguments, and an automatic
// training run set up with qxreg and driven through qxhost.
// ctest: serial (qxhost loads the library, which creates the update mutex)
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "host/settings.h"
#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

const std::string kQxhost = std::string("'") + QX_BUILD_DIR + "/qxhost'";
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

TEST(ExportsHost, BadArgumentsAndMissingLibraryExitWithOneLine) {
  ScratchFolder folder;
  std::string log = folder / "log.txt";
  const std::pair<std::string, std::string> cases[] = {
      {"--threads 0", "--threads needs a number"},
      {"--threads 8x", "--threads needs a number"},
      {"--threads", "needs a value"},
      {"--frobnicate", "unknown argument"},
      {"--library " + folder / "nothing.so", "cannot load library"},
      {"--library /etc/hostname", "cannot load library"},
      {"--out " + folder / "no/such/folder.txt", "cannot write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(1, RunProgram(kQxhost + " " + c.first, "", log)) << c.first;
    EXPECT_NE(std::string::npos, ReadFile(log).find(c.second)) << c.first << ": " << ReadFile(log);
  }
  EXPECT_EQ(0, RunProgram(kQxhost + " --help", "", log));
  EXPECT_NE(std::string::npos, ReadFile(log).find("usage: qxhost"));
}

TEST(ExportsHost, ResultLinesInInputOrderWithDashForTraining) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string ham = folder.Copy("ham1.eml");
  std::string spam = folder.Copy("spam1.eml");
  std::string input = folder / "in.txt";
  WriteFile(input, ClassifyRequest(spam) + "\n" + Tag("ACTION", "Train-Ham") + Tag("FILENAME", ham) +
                       "\n" + ClassifyRequest(folder / "absent.eml") + "\r\n" +
                       ClassifyRequest(ham) + "\n");
  std::string out = folder / "out.txt";
  std::string log = folder / "log.txt";
  // Without --library: the library beside qxhost.
  ASSERT_EQ(0, RunProgram(kQxhost + " --init '" + Tag("FILENAME", dictionary) + "' --out '" + out +
                              "'",
                          input, log))
      << ReadFile(log);
  std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_EQ(4u, lines.size()) << ReadFile(out);
  EXPECT_EQ(0u, lines[0].find("<RESULT><WC>"));
  EXPECT_EQ("-", lines[1]);
  EXPECT_EQ("<RESULT>FAIL</RESULT>", lines[2]);
  EXPECT_EQ(0u, lines[3].find("<RESULT><WC>"));
  EXPECT_NE(lines[0], lines[3]);
  EXPECT_NE(std::string::npos, ReadFile(log).find("Dictionary Loaded."));   // library lines kept
}

// The tokens that learning adds for one message, counted as TrainHam does.
std::map<std::string, long> TrainingTokens(const std::string& path) {
  static MessageTokenList list;
  memset(&list, 0, sizeof list);
  snprintf(list.path, sizeof list.path, "%s", path.c_str());
  list.classFlag = 1;
  std::map<std::string, long> tokens;
  EXPECT_EQ(1, ReadMessage(&list)) << path;
  TokenizeForTraining(&list, &gDictionary);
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
  EXPECT_EQ(0, host.Close()) << ReadFile(folder / "host.txt");
  EXPECT_EQ(expected, ParseDictionary(dictionary).tokens);   // the clean-up save agrees
}

#if !defined(_WIN32)
// Peak resident size in KB of one qxhost run over the requests in inputPath.
long QxhostPeakKb(const std::string& arguments, const std::string& inputPath) {
  pid_t child = fork();
  if (child == 0) {
    int in = open(inputPath.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    // The sanitizer's quarantine would hold freed answers back from reuse.
    setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=1", 1);
    std::string command = std::string("exec '") + QX_BUILD_DIR + "/qxhost' " + arguments;
    execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments;
  return usage.ru_maxrss;
}
#endif

TEST(ExportsHost, MemoryStaysFlatOverManyRequests) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the peak resident size is read from wait4";
#else
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string request = ClassifyRequest(folder / "absent.eml") + "\n";
  std::string few = folder / "few.txt";
  std::string many = folder / "many.txt";
  std::string text;
  for (int i = 0; i < 15000; ++i) text += request;
  WriteFile(few, text);
  for (int i = 0; i < 9; ++i) text += text.substr(0, 15000 * request.size());
  WriteFile(many, text);
  // Every answer is kept until written and freed then: ten times the
  // requests must not cost the megabytes that keeping them would.
  std::string arguments = "--threads 4 --init '" + Tag("FILENAME", dictionary) + "'";
  long fewKb = QxhostPeakKb(arguments, few);
  long manyKb = QxhostPeakKb(arguments, many);
  ASSERT_GT(fewKb, 0);
  EXPECT_LT(manyKb - fewKb, 2048) << "15,000 requests: " << fewKb << " KB, 150,000: " << manyKb << " KB";
#endif
}

}  // namespace
