// tests/tools/corpus_cli_test.cpp: the qxcorpus program as an administrator runs
// it: exit status 0 on success and 1 with a clear line on bad arguments, the
// SVG picture of a verification (well formed, ten bars with counts, labelled
// axes, the threshold line) and the threshold report's page and summary.
// Each run is a fresh process with a private registry file; the commands that
// save take the machine-wide update mutex.
// ctest: serial (the machine-wide update mutex)
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/portable.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/corpus_support.h"

using corpus_test::ReadFile;
using corpus_test::WriteFile;

namespace {

// Drives the qxcorpus program through a shell and judges it by exit status, captured text and the
// files it writes. Run starts one process per command line and sends its two output streams to
// files in the test's temporary folder, which Out and Err read back. The runs of one test share
// that folder and its registry file, so a dictionary saved by one command is there for the next.
// Several tests therefore build a dictionary first and then verify, extend or list it.
class QxcorpusTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no command is started with an
    // empty folder_.
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    data_ = std::string(QX_TEST_DATA) + "/corpus";
  }
  // The destructor of temp_ calls Remove again; after a successful removal that second call does
  // nothing.
  void TearDown() override { temp_.Remove(); }

  // Runs qxcorpus with arguments; standard output and error land in files.
  int Run(const std::string& arguments) {
    // The program path is quoted for the shell, while arguments goes in as it stands, so callers
    // quote their own paths.
    std::string program = "'" + std::string(QX_BUILD_DIR) + "/qxcorpus' " + arguments;
#if defined(_WIN32)
    // Set in this process, for the program to inherit.
    setenv("QX_REGISTRY", (folder_ + "/registry.sqlite").c_str(), 1);
#else
    // A shell assignment in front of the command sets the variable for that one program and leaves
    // the test process's own environment alone.
    program = "QX_REGISTRY='" + folder_ + "/registry.sqlite' " + program;
#endif
    return qxtest::RunProgram(program, "", folder_ + "/out.txt", folder_ + "/err.txt");
  }
  // The file names are the same for each run, so Out and Err speak of the latest one; read them
  // before calling Run again.
  std::string Out() { return QxTextAsRead(ReadFile(folder_ + "/out.txt")); }
  std::string Err() { return QxTextAsRead(ReadFile(folder_ + "/err.txt")); }
  // Single quotes keep the shell from acting on characters such as & and < in a path. The path
  // itself must not contain a single quote.
  std::string Quote(const std::string& path) { return "'" + path + "'"; }

  qxtest::TempFolder temp_{"qxcorpus-cli"};
  std::string folder_;
  std::string data_;
};

TEST_F(QxcorpusTest, ExitStatusOfEachCommandLine) {
  const std::string dictionary = folder_ + "/dictionary.txt";
  const std::string spam = Quote(data_ + "/spam"), ham = Quote(data_ + "/ham");
  const std::string absent = Quote(folder_ + "/absent");
  std::filesystem::create_directories(folder_ + "/empty");
  const std::string empty = Quote(folder_ + "/empty");
  const std::string page = " --html " + Quote(folder_ + "/report.html");
  // The order of the rows matters. The early verify and extend rows expect a load failure because
  // no dictionary has been saved yet; the successful build row creates it, and the later rows use
  // it. The option errors placed before that build show that a bad command line is reported
  // without a usable dictionary. Note that build takes spam before ham, and report takes ham
  // before spam.
  struct Case {
    std::string arguments;
    int status;
    const char* message;  // expected on standard error
  } cases[] = {
      {"--help", 0, ""},
      {"", 1, "usage: qxcorpus"},
      {"frobnicate x", 1, "unknown command frobnicate"},
      {"build " + spam + " " + ham, 1, "build needs SPAMDIR HAMDIR DICT"},
      {"build " + absent + " " + ham + " " + Quote(dictionary), 1, "folder does not exist"},
      {"build " + spam + " " + ham + " " + Quote(folder_ + "/absent/d.txt"), 1, "build failed"},
      {"verify " + Quote(dictionary) + " " + Quote(data_ + "/check"), 1,
       "dictionary cannot be loaded"},
      {"extend " + spam + " " + ham + " " + Quote(dictionary), 1, "dictionary cannot be loaded"},
      {"cleanse " + Quote(folder_), 1, "dictionary cannot be loaded"},
      {"list " + absent, 1, "dictionary cannot be loaded"},
      {"list " + Quote(dictionary) + " --plot " + Quote(folder_ + "/p.svg"), 1,
       "--plot belongs to verify only"},
      {"verify " + Quote(dictionary) + " --plot", 1, "--plot needs a file name"},
      {"build " + spam + " " + ham + " " + Quote(dictionary), 0, ""},
      {"verify " + Quote(dictionary) + " " + absent, 1, "folder does not exist"},
      {"verify " + Quote(dictionary) + " " + Quote(data_ + "/check"), 0, ""},
      {"extend " + spam + " " + ham + " " + Quote(dictionary), 0, ""},
      {"cleanse " + Quote(dictionary), 0, ""},
      {"report " + Quote(dictionary) + " " + ham + " " + spam, 1,
       "report needs DICT HAMFOLDER SPAMFOLDER --html FILE"},
      {"verify " + Quote(dictionary) + " " + ham + page, 1, "--html belongs to report only"},
      {"report " + Quote(dictionary) + " " + ham + " " + spam + " --html", 1,
       "--html needs a file name"},
      {"report " + absent + " " + ham + " " + spam + page, 1, "dictionary cannot be loaded"},
      {"report " + Quote(dictionary) + " " + absent + " " + spam + page, 1,
       "folder does not exist"},
      {"report " + Quote(dictionary) + " " + ham + " " + empty + page, 1,
       "folder holds no messages"},
      {"report " + Quote(dictionary) + " " + ham + " " + spam + " --html " +
           Quote(folder_ + "/absent/r.html"),
       1, "the folder of the report does not exist"},
      {"report " + Quote(dictionary) + " " + ham + " " + spam + " --html " + Quote(folder_), 1,
       "could not write the report"},
      {"report " + Quote(dictionary) + " " + ham + " " + spam + page, 0, ""},
      {"list " + Quote(dictionary), 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.status) << c.arguments << "\n" << Err();
    // An empty message is found at position 0 in any text, so the rows with "" check the exit
    // status alone.
    EXPECT_NE(Err().find(c.message), std::string::npos) << c.arguments << "\n" << Err();
  }
  // This reads the output of the last row, the list command, so that row has to stay last. The
  // number in brackets is the ham count, 0 for a word learned from spam only.
  EXPECT_NE(Out().find("cheap [0]\n"), std::string::npos) << Out();
}

TEST_F(QxcorpusTest, HelpNamesEveryCommand) {
  ASSERT_EQ(Run("--help"), 0);
  for (const char* word : {"build SPAMDIR HAMDIR DICT", "extend SPAMDIR HAMDIR DICT",
                           "cleanse DICT", "verify DICT FOLDER [--plot FILE.svg]", "list DICT",
                           "report DICT HAMFOLDER SPAMFOLDER --html FILE"}) {
    EXPECT_NE(Out().find(word), std::string::npos) << word;
  }
}

TEST_F(QxcorpusTest, VerifyWritesAWellFormedPlotWithTenBars) {
  const std::string dictionary = folder_ + "/dictionary.txt";
  const std::string plot = folder_ + "/histogram.svg";
  ASSERT_EQ(Run("build " + Quote(data_ + "/spam") + " " + Quote(data_ + "/ham") + " " +
                Quote(dictionary)),
            0);
  // The plot option may stand before the words too.
  ASSERT_EQ(Run("--plot " + Quote(plot) + " verify " + Quote(dictionary) + " " +
                Quote(data_ + "/check")),
            0)
      << Err();
  EXPECT_NE(Out().find("Verified: 2 files\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("Plot written: " + plot), std::string::npos);
  std::string svg = ReadFile(plot);
  ASSERT_FALSE(svg.empty());
  // The XML check runs only where xmllint is installed; elsewhere the test relies on the text
  // searches below.
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    std::string check = "xmllint --noout '" + plot + "' 2>'" + folder_ + "/xmllint.txt'";
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadFile(folder_ + "/xmllint.txt");
  }
  size_t bars = 0;
  for (size_t at = svg.find("class=\"bar\""); at != std::string::npos;
       at = svg.find("class=\"bar\"", at + 1)) {
    bars++;
  }
  EXPECT_EQ(bars, 10u);
  // The two verified messages fall into the first and the last bar, one each, and a bar without
  // messages still carries its count of 0.
  EXPECT_NE(svg.find("<title>0-10%: 1</title>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<title>50-60%: 0</title>"), std::string::npos);
  EXPECT_NE(svg.find("<title>90-100%: 1</title>"), std::string::npos);
  EXPECT_NE(svg.find(">90-100%</text>"), std::string::npos);
  EXPECT_NE(svg.find("Spam percentages of check"), std::string::npos);
  // Both axes are labelled, and without a reject percentage the dashed line
  // stands at 90 (x 70 + 630 * 90 / 100).
  EXPECT_NE(svg.find("class=\"y-label\""), std::string::npos);
  EXPECT_NE(svg.find(">messages</text>"), std::string::npos);
  // 630 * 90 / 100 is 567, and the left edge at 70 brings it to 637.
  EXPECT_NE(svg.find("<line class=\"marker\" x1=\"637\""), std::string::npos) << svg;
  EXPECT_NE(svg.find(">90 (no reject percentage set)</text>"), std::string::npos);
}

TEST_F(QxcorpusTest, ReportPrintsTheSummaryAndWritesThePage) {
  const std::string report = std::string(QX_TEST_DATA) + "/report";
  const std::string page = folder_ + "/report.html";
  // The report data brings its own dictionary, so no build comes first.
  ASSERT_EQ(Run("report " + Quote(report + "/dictionary.txt") + " " + Quote(report + "/ham") +
                " " + Quote(report + "/spam") + " --html " + Quote(page)),
            0)
      << Err();
  std::string out = Out();
  // The leading line break ties a table row to the start of its line. Of 3 spam messages 2 give
  // 66.7%, and of 4 ham messages 1 gives 25.0%.
  for (const char* line : {"Mode 1: 4 ham and 3 spam messages classified\n",
                           "\n0     50         66.7% (2 of 3)         25.0% (1 of 4)\n",
                           "\n1     90         66.7% (2 of 3)         25.0% (1 of 4)\n",
                           "Bayesian Milter Quarantine Percentage is not set",
                           "Report written: "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  std::string html = ReadFile(page);
  EXPECT_NE(html.find("id=\"mode-2-table\""), std::string::npos);
  // The closing tag shows that the page was written to its end.
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

TEST_F(QxcorpusTest, PlotTitleIsEscapedAndAnUnwritablePlotFails) {
  const std::string dictionary = folder_ + "/dictionary.txt";
#if defined(_WIN32)
  // "<" and ">" cannot be part of a Windows file name.
  const std::string odd = folder_ + "/a&b";
  const char* title = "Spam percentages of a&amp;b";
#else
  // The name holds characters that mean something to both the shell and XML: Quote gets them past
  // the shell, and the plot has to escape them in its title.
  const std::string odd = folder_ + "/a&b<c>";
  const char* title = "Spam percentages of a&amp;b&lt;c&gt;";
#endif
  std::filesystem::create_directories(odd);
  WriteFile(odd + "/m.eml", "Subject: cheap pills\n\ncheap pills\n");
  ASSERT_EQ(Run("build " + Quote(data_ + "/spam") + " " + Quote(data_ + "/ham") + " " +
                Quote(dictionary)),
            0);
  ASSERT_EQ(Run("verify " + Quote(dictionary) + " " + Quote(odd) + " --plot " +
                Quote(folder_ + "/odd.svg")),
            0);
  EXPECT_NE(ReadFile(folder_ + "/odd.svg").find(title),
            std::string::npos);
  // The same verify succeeded just above, so the status 1 comes from the plot file, whose folder
  // does not exist.
  EXPECT_EQ(Run("verify " + Quote(dictionary) + " " + Quote(odd) + " --plot " +
                Quote(folder_ + "/absent/p.svg")),
            1);
  EXPECT_NE(Err().find("could not write the plot"), std::string::npos);
}

}  // namespace
