// tests/platform/platform_system_test.cpp: the small system services of the POSIX
// layer: socket start-up counting, the executable path, clocks, libraries.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/system.h"

namespace {

// Calls the small system services directly and checks their return values together with the last
// error and the library error text they leave behind. That error state is shared between calls, so
// each test reads it straight after the call that should have set it. The socket test relies on
// the start-up count being zero when it begins: two starts allow two cleanups, and the third must
// fail.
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
  // Room for 7 characters and the terminator. The fill of 'x' means that a missing terminator
  // would not go unnoticed as a short string.
  char small[8];
  memset(small, 'x', sizeof small);
  QxExecutablePath(small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);
  EXPECT_EQ(std::string(small), std::string(path, 7));
}

TEST(SystemTest, ClocksAndLastError) {
  // Two readings may fall in the same millisecond, so equality is allowed but going backwards is
  // not.
  long before = QxClockMs();
  EXPECT_GE(before, 0);
  EXPECT_GE(QxClockMs(), before);
  // Rules out a clock that counts from the start of the program or the machine instead of from
  // 1970.
  EXPECT_GT(QxTimeSeconds(), 1600000000);
  QxSetLastError(288);
  EXPECT_EQ(QxLastError(), 288u);
}

TEST(SystemTest, LibrariesLoadAndSayWhyWhenTheyDoNot) {
#if defined(_WIN32)
  void* lib = QxLoadLibrary("msvcrt.dll");
#else
  void* lib = QxLoadLibrary("libm.so.6");
#endif
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(QxLibrarySymbol(lib, "cos"), nullptr);
  EXPECT_EQ(QxLibrarySymbol(lib, "NoSuchSymbolHere"), nullptr);
  // The text must name the symbol just asked for, so it is read before another library call can
  // replace it.
  EXPECT_NE(strstr(QxLibraryError(), "NoSuchSymbolHere"), nullptr);
  QxFreeLibrary(lib);
  EXPECT_EQ(QxLoadLibrary("/nonexistent/libnothing.so"), nullptr);
  EXPECT_NE(strstr(QxLibraryError(), "libnothing"), nullptr);
  EXPECT_TRUE(QxReportEvent("Quorvex", 1, "first", "second"));
  EXPECT_FALSE(QxReportEvent("", 1, "first", "second"));
}

#if defined(_WIN32)
// The event is written through RegisterEventSourceA / ReportEventA; Windows
// keeps it in the Application log. Wine's event log calls are stubs that
// report success and store nothing, so under Wine the read-back finds no
// record and the test checks that it is Wine that is running.
TEST(SystemTest, EventIsInTheApplicationLogOrWineKeepsNone) {
  ASSERT_TRUE(QxReportEvent("Quorvex", 4242, "first line", "second line"));
  bool found = false;
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log != nullptr) {
    static unsigned char buffer[65536];
    DWORD got = 0, needed = 0;
    // Reads from the newest record back, since the event was just written. One call can return
    // several records.
    while (!found && ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer,
                                   sizeof buffer, &got, &needed) && got > 0) {
      for (DWORD at = 0; at < got;) {
        EVENTLOGRECORD* record = reinterpret_cast<EVENTLOGRECORD*>(buffer + at);
        const char* source = reinterpret_cast<const char*>(record + 1);
        // The upper half of EventID carries severity and facility bits, so only the lower 16 are
        // compared with 4242.
        if ((record->EventID & 0xFFFF) == 4242 && strcmp(source, "Quorvex") == 0 && record->NumStrings == 2) {
          const char* first = reinterpret_cast<const char*>(buffer + at + record->StringOffset);
          EXPECT_STREQ(first, "first line");
          // The strings lie back to back: "first line" takes 10 bytes and a terminator, so the
          // second starts 11 bytes on.
          EXPECT_STREQ(first + strlen(first) + 1, "second line");
          found = true;
          break;
        }
        // Records vary in size, and their own length leads to the next.
        at += record->Length;
      }
    }
    CloseEventLog(log);
  }
  if (!found) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    EXPECT_TRUE(wine) << "the reported event is not in the Application log";
    printf("Wine: the event was reported but Wine's event log stores nothing to read back\n");
  }
}
#endif

}  // namespace
