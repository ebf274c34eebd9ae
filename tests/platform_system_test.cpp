// tests/platform_system_test.cpp: the small system services of the POSIX
// layer: socket start-up counting, the executable path, clocks, libraries.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace {

// Start-ups are counted: two starts pay for two clean-ups, and the third finds none left, returns
// 10093 and leaves the same code for QxLastError. A start-up still outstanding on entry would let
// that third clean-up succeed.
TEST(SystemTest, ExtraSocketCleanupFailsAsWinsockDoes) {
  EXPECT_EQ(QxSocketStartup(), 0);
  EXPECT_EQ(QxSocketStartup(), 0);
  EXPECT_EQ(QxSocketCleanup(), 0);
  EXPECT_EQ(QxSocketCleanup(), 0);
  EXPECT_EQ(QxSocketCleanup(), 10093);
  EXPECT_EQ(QxLastError(), 10093u);
}

TEST(SystemTest, ExecutablePathIsTerminatedAndCutToFit) {
  char path[4096];
  QxExecutablePath(path, sizeof path);
  EXPECT_NE(strstr(path, "platform_system_test"), nullptr) << path;
  char small[8];
  // With no zero byte in the buffer beforehand, strlen gives 7 only if the call itself writes the
  // terminator into the last of the 8 bytes.
  memset(small, 'x', sizeof small);
  QxExecutablePath(small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);
  EXPECT_EQ(std::string(small), std::string(path, 7));
}

TEST(SystemTest, ClocksAndLastError) {
  // Two readings may fall within the same millisecond, so the second may equal the first.
  long before = QxClockMs();
  EXPECT_GE(before, 0);
  EXPECT_GE(QxClockMs(), before);
  EXPECT_GT(QxTimeSeconds(), 1600000000);
  QxSetLastError(288);
  EXPECT_EQ(QxLastError(), 288u);
}

TEST(SystemTest, LibrariesLoadAndSayWhyWhenTheyDoNot) {
  void* lib = QxLoadLibrary("libm.so.6");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(QxLibrarySymbol(lib, "cos"), nullptr);
  EXPECT_EQ(QxLibrarySymbol(lib, "NoSuchSymbolHere"), nullptr);
  // The text is read straight after the failed lookup, so it must name that symbol.
  EXPECT_NE(strstr(QxLibraryError(), "NoSuchSymbolHere"), nullptr);
  QxFreeLibrary(lib);
  EXPECT_EQ(QxLoadLibrary("/nonexistent/libnothing.so"), nullptr);
  EXPECT_NE(strstr(QxLibraryError(), "libnothing"), nullptr);
  EXPECT_TRUE(QxReportEvent("Quorvex", 1, "first", "second"));
  EXPECT_FALSE(QxReportEvent("", 1, "first", "second"));
}

}  // namespace
