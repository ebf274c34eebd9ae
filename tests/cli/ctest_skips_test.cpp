// tests/cli/ctest_skips_test.cpp: scripts/ctest-skips, which run-tests uses
// to print why each case was skipped: the reason a GoogleTest skip gave
// (all its lines, XML escapes undone), ctest's own message for a test it did
// not start, and no line for a test that ran, whatever its output says.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

// Reads the whole file through stream-buffer iterators, which keep spaces and newlines that
// formatted reads would skip. A file that can't be opened gives an empty string, not an error, so
// it shows up as a failed comparison in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// As ctest 3.25 writes it with --output-junit.
const char kJunit[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<testsuite name=\"(empty)\"\n\ttests=\"5\"\n\tskipped=\"3\"\n\t>\n"
    "\t<testcase name=\"A.Skips\" classname=\"A.Skips\" time=\"0.01\" status=\"notrun\">\n"
    "\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n"
    "\t\t<system-out>Running main() from gtest_main.cc\n"
    "[ RUN      ] A.Skips\n"
    "/src/tests/a_test.cpp:44: Skipped\n"
    "no &lt;redis-server&gt; here &amp; no\n"
    "  second line\n"
    "[  SKIPPED ] A.Skips (4 ms)\n"
    "[  SKIPPED ] 1 test, listed below:\n"
    "</system-out>\n"
    "\t</testcase>\n"
    "\t<testcase name=\"B.SkipsSilently\" classname=\"B.SkipsSilently\" time=\"0\" status=\"notrun\">\n"
    "\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n"
    "\t\t<system-out>/src/tests/b_test.cpp:9: Skipped\n"
    "\n"
    "[  SKIPPED ] B.SkipsSilently (0 ms)\n"
    "</system-out>\n"
    "\t</testcase>\n"
    "\t<testcase name=\"C.Off\" classname=\"C.Off\" time=\"0\" status=\"disabled\">\n"
    "\t\t<skipped message=\"Disabled\"/>\n"
    "\t</testcase>\n"
    "\t<testcase name=\"D.Passes\" classname=\"D.Passes\" time=\"0\" status=\"run\">\n"
    "\t\t<system-out>/src/tests/d_test.cpp:3: Skipped\nprinted, not skipped\n</system-out>\n"
    "\t</testcase>\n"
    "\t<testcase name=\"E.Fails\" classname=\"E.Fails\" time=\"0\" status=\"fail\">\n"
    "\t\t<failure message=\"Failed\"/>\n"
    "\t</testcase>\n"
    "</testsuite>\n";

TEST(CtestSkips, EachSkippedCaseWithItsReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: a script of the Linux test run";
#else
  qxtest::TempFolder folder("qxskips");
  ASSERT_TRUE(folder.made());
  std::string junit = folder / "junit.xml", out = folder / "out.txt";
  {
    // The inner block ends the stream's life here: its destructor flushes and closes the file, so
    // the script started below reads the complete report.
    std::ofstream file(junit, std::ios::binary);
    file << kJunit;
  }
  // Single quotes keep a path with spaces as one shell word; the trailing space separates the
  // script from the report path appended to it.
  const std::string script = std::string("'") + QX_TEST_DATA + "/../../scripts/ctest-skips' ";
  ASSERT_EQ(0, qxtest::RunProgram(script + "'" + junit + "'", "", out));
  // The whole output is compared, so an extra line fails too. A's two reason lines are joined by
  // one space with the indent gone; B has only a blank line after its location and gets the
  // fallback text; C's reason comes from the message attribute. D printed "Skipped" but has status
  // "run", and E failed, so neither is listed or counted: 3 of 5.
  EXPECT_EQ(
      "3 cases skipped:\n"
      "  skipped A.Skips: no <redis-server> here & no second line\n"
      "  skipped B.SkipsSilently: (the test gave no reason)\n"
      "  skipped C.Off: Disabled\n",
      Slurp(out));
  // Nothing creates none.xml, so this run covers an unreadable report: exit status 1 and a
  // message.
  EXPECT_EQ(1, qxtest::RunProgram(script + "'" + (folder / "none.xml") + "'", "", out));
  EXPECT_NE(std::string::npos, Slurp(out).find("cannot read")) << Slurp(out);
#endif
}

}  // namespace
