// tests/cli/qxhost_test.cpp: the qxhost program as a mail server's stand-in
// runs it: its arguments and the one line a bad one gets, the result lines
// in input order, its own lines on standard error (a request before any
// dictionary, a dictionary that failed to load, the message of each request)
// with the library's lines left as they are, its exit status, and memory
// that stays flat over many requests.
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
  // Without --library: the library beside qxhost. The FAIL for the absent
  // message makes the status 2.
  ASSERT_EQ(2, RunProgram(kQxhost + " --init '" + Tag("FILENAME", dictionary) + "' --out '" + out +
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

// qxhost's status and its own lines, each case with the library's standard
// output and qxhost's standard error apart, then together (in order).
TEST(ExportsHost, ExitStatusAndOwnLinesOnStandardError) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string ham = folder.Copy("ham1.eml");
  std::string input = folder / "in.txt";
  std::string absentInput = folder / "absent.txt";
  WriteFile(input, ClassifyRequest(ham) + "\n" + ClassifyRequest(ham) + "\n");
  WriteFile(absentInput, ClassifyRequest(ham) + "\n" + ClassifyRequest(folder / "absent.eml") + "\n");
  const std::string noRequest = "came before any dictionary was loaded";
  const std::string failedLoad = "qxhost: warning: the dictionary of --init could not be loaded";
  struct Case {
    std::string arguments, input;
    int status;
    std::string ownLine;   // "" when qxhost prints nothing of its own
  };
  const Case cases[] = {
      {"", input, 2, noRequest},
      {"--init '" + Tag("FILENAME", folder / "missing.txt") + "'", input, 0, failedLoad},
      {"--init '" + Tag("FILENAME", dictionary) + "'", input, 0, ""},
      {"--threads 2 --init '" + Tag("FILENAME", dictionary) + "'", absentInput, 2, ""},
  };
  std::string out = folder / "out.txt", errors = folder / "errors.txt", both = folder / "both.txt";
  for (const Case& c : cases) {
    QxRegReopen();
    EXPECT_EQ(c.status, qxtest::RunProgram(kQxhost + " " + c.arguments, c.input, out, errors)) << c.arguments;
    std::string printed = ReadFile(out), own = ReadFile(errors);
    EXPECT_EQ(std::string::npos, printed.find("qxhost:")) << c.arguments << ": " << printed;
    if (c.ownLine.empty()) {
      EXPECT_EQ("", own) << c.arguments;
    } else {
      EXPECT_EQ(1u, Lines(own).size()) << c.arguments << ": " << own;
      EXPECT_NE(std::string::npos, own.find(c.ownLine)) << c.arguments << ": " << own;
    }
    EXPECT_EQ(c.status, RunProgram(kQxhost + " " + c.arguments, c.input, both)) << c.arguments;
    std::string merged = ReadFile(both);
    if (c.ownLine == failedLoad) {
      size_t libraryLine = merged.find("Loading Dictionary Failed.");
      ASSERT_NE(std::string::npos, libraryLine) << merged;
      EXPECT_LT(libraryLine, merged.find(failedLoad)) << merged;
      EXPECT_NE(std::string::npos, printed.find("Dictionary Loaded.")) << printed;
    }
  }
}

TEST(ExportsHost, NamesPutEachMessageBeforeTheLibraryLinesOfItsRequest) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string ham = folder.Copy("ham1.eml");
  std::string spam = folder.Copy("spam1.eml");
  std::string input = folder / "in.txt";
  WriteFile(input, ClassifyRequest(ham) + "\n" + ClassifyRequest(spam) + "\n");
  std::string log = folder / "log.txt";
  ASSERT_EQ(0, RunProgram(kQxhost + " --names --init '" + Tag("FILENAME", dictionary) + "'", input, log));
  std::vector<std::string> lines = Lines(ReadFile(log));
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();   // Windows text mode
  }
  std::vector<std::string> named;   // each qxhost line with the library line after it
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("qxhost: ", 0) == 0) named.push_back(lines[i] + "|" + lines[i + 1].substr(0, 3));
  }
  const std::vector<std::string> expected = {"qxhost: request 1: " + ham + "| W:",
                                             "qxhost: request 2: " + spam + "| W:"};
  EXPECT_EQ(expected, named) << ReadFile(log);
}

#if !defined(_WIN32)
// The library with no registry file, or a QX_REGISTRY whose folder is
// missing: its defaults serve every request, and nothing is created.
TEST(ExportsHost, LibraryWorksOnDefaultsWithoutARegistryFileAndMakesNone) {
  ScratchFolder folder;
  std::string dictionary = folder.Copy("dictionary.txt");
  std::string ham = folder.Copy("ham1.eml");
  std::string input = folder / "in.txt";
  WriteFile(input, ClassifyRequest(ham) + "\n");
  std::string out = folder / "out.txt", log = folder / "log.txt";
  for (const std::string& registry : {folder / "later.sqlite", folder / "no/dir/reg.sqlite",
                                      std::string("/nonexistent/dir/reg.sqlite")}) {
    folder.Copy("ham1.eml");
    EXPECT_EQ(0, RunProgram("QX_REGISTRY='" + registry + "' " + kQxhost + " --init '" +
                                Tag("FILENAME", dictionary) + "' --out '" + out + "'",
                            input, log))
        << registry << ": " << ReadFile(log);
    EXPECT_EQ(0u, ReadFile(out).find("<RESULT><WC>")) << registry;
    // Markup is on by default: the message has its header.
    EXPECT_NE(std::string::npos, ReadFile(ham).find("X-QX-Bayesian: ")) << registry;
    EXPECT_FALSE(Exists(registry)) << registry;
    if (registry.find("/dir/") != std::string::npos) {
      std::string missing = registry.substr(0, registry.rfind('/'));
      EXPECT_NE(std::string::npos, ReadFile(log).find("the folder " + missing + " does not exist"))
          << ReadFile(log);
    }
  }
  EXPECT_FALSE(Exists(folder / "no"));
  EXPECT_FALSE(Exists("/nonexistent"));
}
#endif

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
  // Every request names an absent message: each answer is FAIL.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments;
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
