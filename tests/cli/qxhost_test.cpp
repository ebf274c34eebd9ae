// tests/cli/qxhost_test.cpp: the qxhost program as a mail server's stand-in
// runs it: its arguments and the one line a bad one gets, the result lines
// in input order, and memory that stays flat over many requests.
// ctest: serial (qxhost loads the library, which creates the update mutex)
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

#include "tests/support/host_support.h"

using namespace hosttest;

namespace {

const std::string kQxhost = std::string("'") + QX_BUILD_DIR + "/qxhost'";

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
