// tests/library/settings_test.cpp: FilterSettings, the registry helpers and counters.
// Every test works on a private registry file (QX_REGISTRY) with an empty
// main settings key and freshly reset settings; values are written with the
// raw registry calls so that types and sizes are exactly as meant.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "platform/registry_seams.h"
#if !defined(_WIN32)
#include "platform/registry_file.h"
#endif

namespace {

// Parent of the keys the tests write, QX_MAIN_KEY and QX_COUNTERS_KEY among them. Deleting this
// one tree therefore takes the registry back to "no value set", which is the starting point that
// the checks of defaults rely on.
const char kRoot[] = "SOFTWARE\\Quorvex";

// An existing value is replaced (the final 1 of setenv), which matters because two suites in this
// program point QX_REGISTRY at different files.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// The size is passed on as given, so a test can store a string without its terminator, or a null
// pointer with 0 bytes. The ASSERTs need a void function and leave just this helper: the calling
// test is marked failed but goes on.
void SetRaw(const char* key, const char* name, uint32_t type, const void* data, size_t size) {
  QxRegKey handle = nullptr;
  ASSERT_EQ(QxRegCreateKey(key, &handle), QX_ERROR_SUCCESS);
  ASSERT_EQ(QxRegSetValue(handle, name, type, static_cast<const unsigned char*>(data),
                          static_cast<uint32_t>(size)),
            QX_ERROR_SUCCESS);
  QxRegCloseKey(handle);
}

// A string value as RegSetValueExA stores it: the text and its terminator.
void SetString(const char* key, const char* name, const std::string& text) {
  SetRaw(key, name, QX_REG_SZ, text.c_str(), text.size() + 1);
}

void SetDword(const char* key, const char* name, uint32_t value) {
  // The bytes are laid out lowest first whatever the host's own order: 0x01020304 is stored as 04
  // 03 02 01.
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16),
                            static_cast<unsigned char>(value >> 24)};
  SetRaw(key, name, QX_REG_DWORD, bytes, 4);
}

// A missing key and a missing value both give false. With null for type and data the query's
// return code alone decides, so a value of another type or length still counts as present.
bool ValueExists(const char* key, const char* name) {
  QxRegKey handle = nullptr;
  if (QxRegOpenKey(key, &handle) != QX_ERROR_SUCCESS) return false;
  uint32_t size = 0;
  long rc = QxRegQueryValue(handle, name, nullptr, nullptr, &size);
  QxRegCloseKey(handle);
  return rc == QX_ERROR_SUCCESS;
}

// Fixture with one registry file for the whole suite. Isolation between tests comes from SetUp and
// TearDown, which clear both places where state survives: the registry tree and the process-wide
// gSettings.
class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The clock count keeps test processes that share a temporary folder from picking the same
    // file.
    path_ = ::testing::TempDir() + "qx_settings_test_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
            ".sqlite";
    SetEnvironment("QX_REGISTRY", path_.c_str());
#if !defined(_WIN32)
    QxRegAllowFileCreation(true);   // values are set here as qxreg would set them
#endif
    // Comes last, once the path and the permission to create the file are in place.
    QxRegReopen();
  }
  static void TearDownTestSuite() {
    QxRegReopen();
    // SQLite may keep "-wal" and "-shm" files beside the database; those that do not exist make
    // remove fail, which is ignored here.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  void SetUp() override {
    // Cleared before as well as after each test, so a test does not depend on what ran earlier.
    // Without the reset, a training interval kept by an earlier GetTrainingInterval would hide the
    // value a test sets.
    QxRegDeleteKeyTree(kRoot);
    ResetFilterSettings();
  }
  void TearDown() override {
    QxRegDeleteKeyTree(kRoot);
    ResetFilterSettings();
  }
  static std::string path_;
};
std::string Settings::path_;

// Runs in a fresh process under ctest, so this is the value at library load.
TEST(FilterSettingsAtLoad, InitialValues) {
  // A plain TEST on purpose: the fixture's SetUp calls ResetFilterSettings, and the values would
  // then come from the reset instead of from the initialisation. Both tolerances and the reporting
  // mode are 0 here, and become 5, 5 and 1 with the first ReadFilterSettings even when the
  // registry is empty.
  EXPECT_EQ(gSettings.markupStatus, 1);
  EXPECT_EQ(gSettings.processHtml, 1);
  EXPECT_EQ(gSettings.calculationMode, 2);
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.0005);
  EXPECT_EQ(gSettings.minimumTokenCount, 2);
  EXPECT_EQ(gSettings.trainingMode, 0);
  EXPECT_EQ(gSettings.hamTolerance, 0u);
  EXPECT_EQ(gSettings.spamTolerance, 0u);
  EXPECT_EQ(gSettings.reportingMode, 0);
  EXPECT_EQ(gSettings.trainingInterval.load(), 0xFFFFFFFFu);
  EXPECT_EQ(gSettings.cleanseLimit, 3);
}

TEST_F(Settings, ResetRestoresInitialValues) {
  // Five fields get values unlike their initial ones, so a field the reset left out would show.
  gSettings.reportingMode = 1;
  gSettings.hamTolerance = 9;
  gSettings.purgeSignificance = 4.0;
  gSettings.trainingInterval.store(60);
  gSettings.cleanseLimit = 0;
  ResetFilterSettings();
  EXPECT_EQ(gSettings.reportingMode, 0);
  EXPECT_EQ(gSettings.hamTolerance, 0u);
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.0005);
  EXPECT_EQ(gSettings.trainingInterval.load(), 0xFFFFFFFFu);
  EXPECT_EQ(gSettings.cleanseLimit, 3);
}

TEST_F(Settings, ReadRegistryDwordTakesAnyValueOfAtMostFourBytes) {
  // Short values are read lowest byte first with the missing high bytes as zero: 34 12 gives
  // 0x1234, and "ab" with its terminator (61 62 00) gives 0x6261.
  const unsigned char two[2] = {0x34, 0x12};
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  SetDword(QX_MAIN_KEY, "dword", 0x01020304);
  SetDword(QX_MAIN_KEY, "all bits", 0xFFFFFFFFu);
  SetRaw(QX_MAIN_KEY, "binary2", QX_REG_BINARY, two, 2);
  SetRaw(QX_MAIN_KEY, "string", QX_REG_SZ, "ab", 3);
  SetRaw(QX_MAIN_KEY, "empty", QX_REG_BINARY, nullptr, 0);
  SetRaw(QX_MAIN_KEY, "binary5", QX_REG_BINARY, five, 5);
  struct Case {
    const char* key;
    const char* name;
    int result;
    int32_t value;
  } cases[] = {
      {QX_MAIN_KEY, "dword", 1, 0x01020304},
      {QX_MAIN_KEY, "DWORD", 1, 0x01020304},  // names ignore case
      {QX_MAIN_KEY, "all bits", 1, -1},
      {QX_MAIN_KEY, "binary2", 1, 0x1234},
      {QX_MAIN_KEY, "string", 1, 0x6261},
      {QX_MAIN_KEY, "empty", 1, 0},
      {QX_MAIN_KEY, "binary5", 0, 77},  // too long: untouched
      {QX_MAIN_KEY, "missing", 0, 77},
      {QX_COUNTERS_KEY, "dword", 0, 77},  // key missing
      {"", "dword", 0, 77},
  };
  for (const Case& c : cases) {
    // 77 tells a failed read from a successful read of zero: "empty" returns 1 and stores 0, while
    // "binary5" and "missing" return 0 and leave the 77 alone.
    int32_t value = 77;
    EXPECT_EQ(ReadRegistryDword(c.key, c.name, &value), c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

// A destination with a canary area behind it.
struct Buffer {
  // The first size bytes are the destination proper; the 64 '#' behind them are the canary, so an
  // overrun of up to 64 bytes can be noticed.
  std::vector<char> memory;
  size_t size;
  explicit Buffer(size_t s) : memory(s + 64, '#'), size(s) {
    // Five bytes are "MARK" and its terminator. A destination of fewer than five bytes gets no
    // mark and starts out as '#' without a terminator.
    std::memcpy(memory.data(), "MARK", s >= 5 ? 5 : 0);
  }
  char* dest() { return memory.data(); }
  bool canaryIntact() const {
    for (size_t i = size; i < memory.size(); i++)
      if (memory[i] != '#') return false;
    return true;
  }
};

TEST_F(Settings, StringReadersSizeRules) {
  // SetString adds the terminator, so each name is one less than the bytes stored. "2046" takes
  // 2,047 bytes, the most ReadRegistryString accepts for a size of 2,048; "2047" takes 2,048,
  // which ReadSettingString still accepts at that size and ReadRegistryString does not.
  SetString(QX_MAIN_KEY, "1023", std::string(1023, 'a'));
  SetString(QX_MAIN_KEY, "1024", std::string(1024, 'b'));
  SetString(QX_MAIN_KEY, "2046", std::string(2046, 'c'));
  SetString(QX_MAIN_KEY, "2047", std::string(2047, 'd'));
  SetRaw(QX_MAIN_KEY, "zero bytes", QX_REG_SZ, nullptr, 0);
  SetString(QX_MAIN_KEY, "empty text", "");
  struct Case {
    bool registryString;  // ReadRegistryString, else ReadSettingString
    const char* name;
    size_t size;
    int result;
    size_t length;     // of the destination text; (size_t)-1: untouched
  } cases[] = {
      {false, "1023", 1024, 1, 1023},  // 1,023 characters and the terminator fit
      {false, "1024", 1024, 0, 0},     // 1,025 bytes do not: empty
      {true, "1023", 1024, 0, 0},      // one byte less room with this reader
      {true, "2046", 2048, 1, 2046},   // 2,047 bytes fit 2,048
      {true, "2047", 2048, 0, 0},      // 2,048 bytes read as empty
      {false, "2047", 2048, 1, 2047},
      {false, "missing", 64, 0, 0},
      {true, "missing", 64, 0, 0},
      {false, "zero bytes", 64, 0, 0},
      {true, "zero bytes", 64, 0, 0},
      {false, "empty text", 64, 1, 0},
      {true, "empty text", 64, 1, 0},
      {false, "1023", 0, 0, (size_t)-1},  // no room: untouched
      {true, "1023", 0, 0, (size_t)-1},
      {true, "empty text", 1, 0, 0},  // the query may fill 0 bytes
  };
  for (const Case& c : cases) {
    // At least five bytes, so that the mark fits even for the sizes 0 and 1. The reader is still
    // told c.size.
    Buffer b(c.size < 5 ? 5 : c.size);
    int r = c.registryString ? ReadRegistryString(QX_MAIN_KEY, c.name, c.size, b.dest())
                             : ReadSettingString(QX_MAIN_KEY, c.name, b.dest(), c.size);
    std::string label = std::string(c.registryString ? "ReadRegistryString " : "ReadSettingString ") +
                        c.name + " size " + std::to_string(c.size);
    EXPECT_EQ(r, c.result) << label;
    // With size 0 there is no room even for a terminator, so the mark must survive. In the other
    // cases a failed read must leave an empty string, which strlen sees as length 0.
    if (c.length == (size_t)-1)
      EXPECT_STREQ(b.dest(), "MARK") << label;
    else
      EXPECT_EQ(std::strlen(b.dest()), c.length) << label;
    EXPECT_TRUE(b.canaryIntact()) << label;
  }
  // A missing key behaves like a missing value: the result is 0 and the old text is replaced by an
  // empty string.
  Buffer missingKey(64);
  EXPECT_EQ(ReadSettingString("SOFTWARE\\Quorvex\\Nowhere", "x", missingKey.dest(), 64), 0);
  EXPECT_STREQ(missingKey.dest(), "");
}

TEST_F(Settings, StringWithoutTerminatorIsTerminatedInside) {
  SetRaw(QX_MAIN_KEY, "raw6", QX_REG_BINARY, "abcdef", 6);
  SetRaw(QX_MAIN_KEY, "raw4", QX_REG_BINARY, "wxyz", 4);
  // Four bytes of a 32-bit value that happen to be readable as text: 'A', 'B' and two zeros, the
  // first of which ends the string.
  const unsigned char dword[4] = {'A', 'B', 0, 0};
  SetRaw(QX_MAIN_KEY, "dword", QX_REG_DWORD, dword, 4);
  struct Case {
    bool registryString;
    const char* name;
    size_t size;
    int result;
    const char* text;
  } cases[] = {
      {false, "raw6", 8, 1, "abcdef"},
      {false, "raw6", 4, 0, ""},   // longer than the query may fill
      {false, "raw4", 4, 1, "wxy"},  // exactly size bytes: size - 1 kept
      {true, "raw4", 5, 1, "wxyz"},
      {true, "raw4", 4, 0, ""},
      {false, "dword", 16, 1, "AB"},  // another type is not refused
      {true, "dword", 16, 1, "AB"},
  };
  for (const Case& c : cases) {
    // With size 4 the buffer begins as '#' without a terminator, so the comparison below holds
    // only if the reader wrote one. For "raw4" ReadSettingString fills all four bytes and gives up
    // the last for the terminator, hence "wxy"; ReadRegistryString needs size 5 to return "wxyz".
    Buffer b(c.size);
    int r = c.registryString ? ReadRegistryString(QX_MAIN_KEY, c.name, c.size, b.dest())
                             : ReadSettingString(QX_MAIN_KEY, c.name, b.dest(), c.size);
    EXPECT_EQ(r, c.result) << c.name << " " << c.size;
    EXPECT_STREQ(b.dest(), c.text) << c.name << " " << c.size;
    EXPECT_TRUE(b.canaryIntact()) << c.name << " " << c.size;
  }
}

TEST_F(Settings, WriteRegistryDwordCreatesTheKey) {
  // Makes sure that the key seen afterwards was created by the write.
  ASSERT_FALSE(QxRegKeyExists(QX_COUNTERS_KEY));
  EXPECT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_COUNTERS_KEY, QX_COUNTER_SPAM, 4321), 1);
  EXPECT_TRUE(QxRegKeyExists(QX_COUNTERS_KEY));
  QxRegKey key = nullptr;
  ASSERT_EQ(QxRegOpenKey(QX_COUNTERS_KEY, &key), QX_ERROR_SUCCESS);
  // Twice the expected length, so a value stored with more than four bytes would show up in size
  // instead of failing the query for lack of room.
  unsigned char data[8] = {0};
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  ASSERT_EQ(QxRegQueryValue(key, QX_COUNTER_SPAM, &type, data, &size), QX_ERROR_SUCCESS);
  QxRegCloseKey(key);
  EXPECT_EQ(type, static_cast<uint32_t>(QX_REG_DWORD));
  EXPECT_EQ(size, 4u);
  // Puts the number together lowest byte first: 4321 is 0x10E1, stored as E1 10 00 00.
  EXPECT_EQ(data[0] | (data[1] << 8) | (data[2] << 16) | (data[3] << 24), 4321);
  // Overwrites an existing value; an unknown root fails.
  EXPECT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_COUNTERS_KEY, QX_COUNTER_SPAM, 5), 1);
  int32_t value = 0;
  EXPECT_EQ(ReadRegistryDword(QX_COUNTERS_KEY, QX_COUNTER_SPAM, &value), 1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(WriteRegistryDword(reinterpret_cast<void*>(0x80000001), QX_COUNTERS_KEY, "x", 1), 0);
  // The key exists from the writes above, so false here means that the value itself was not
  // written.
  EXPECT_FALSE(ValueExists(QX_COUNTERS_KEY, "x"));
}

TEST_F(Settings, CountersWaitForTheFirstReadOfTheSettings) {
  // PublishCounter returns 1 even when reporting is off and nothing is written, so its result
  // proves nothing; the registry has to be looked at.
  EXPECT_EQ(PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, 12), 1);
  EXPECT_FALSE(QxRegKeyExists(QX_COUNTERS_KEY));  // reporting mode still 0
  // This read is what turns reporting on: with no value present the mode goes from its initial 0
  // to the default 1, and the same PublishCounter call then stores the 12.
  EXPECT_EQ(ReadFilterSettings(), 1);
  EXPECT_EQ(gSettings.reportingMode, 1);  // no value: the default
  EXPECT_EQ(PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, 12), 1);
  int32_t value = 0;
  EXPECT_EQ(ReadRegistryDword(QX_COUNTERS_KEY, QX_COUNTER_HAM, &value), 1);
  EXPECT_EQ(value, 12);
}

TEST_F(Settings, ReportingModeZeroStopsCounters) {
  // An explicit 0 must win over the default of 1 that a missing value would give.
  SetDword(QX_MAIN_KEY, "Bayesian Reporting Mode", 0);
  ReadFilterSettings();
  EXPECT_EQ(gSettings.reportingMode, 0);
  EXPECT_EQ(PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_SPAM, 3), 1);
  EXPECT_FALSE(ValueExists(QX_COUNTERS_KEY, QX_COUNTER_SPAM));
}

TEST_F(Settings, ReadFilterSettingsDefaultsAndValuesSilently) {
  // Standard output is captured around both reads, the one with an empty registry and the one with
  // values, since neither may print.
  testing::internal::CaptureStdout();
  ReadFilterSettings();
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(gSettings.processHtml, 1);
  EXPECT_EQ(gSettings.calculationMode, 2);
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.0005);
  EXPECT_EQ(gSettings.minimumTokenCount, 2);
  EXPECT_EQ(gSettings.trainingMode, 0);
  EXPECT_EQ(gSettings.hamTolerance, 5u);
  EXPECT_EQ(gSettings.spamTolerance, 5u);
  EXPECT_EQ(gSettings.reportingMode, 1);
  EXPECT_EQ(gSettings.cleanseLimit, 3);

  // Each of the eight values differs from the default checked above, so a setting that was not
  // read again would fail its check below.
  SetDword(QX_MAIN_KEY, "Bayesian Process HTML", 0);
  SetDword(QX_MAIN_KEY, "Bayesian Calculation Mode", 3);
  SetString(QX_MAIN_KEY, "Bayesian Purge Significance", "0.01");
  SetDword(QX_MAIN_KEY, "Bayesian Minimum Token Count", 7);
  SetDword(QX_MAIN_KEY, "Bayesian Training Mode", 1);
  // Has the top bit set: the tolerance must come back as a large unsigned number and not as -16.
  SetDword(QX_MAIN_KEY, "Bayesian Ham Tolerance", 0xFFFFFFF0u);
  SetDword(QX_MAIN_KEY, "Bayesian Spam Tolerance", 9);
  SetDword(QX_MAIN_KEY, "Bayesian Reporting Mode", 2);
  testing::internal::CaptureStdout();
  ReadFilterSettings();
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(gSettings.processHtml, 0);
  EXPECT_EQ(gSettings.calculationMode, 3);
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.01);
  EXPECT_EQ(gSettings.minimumTokenCount, 7);
  EXPECT_EQ(gSettings.trainingMode, 1);
  EXPECT_EQ(gSettings.hamTolerance, 0xFFFFFFF0u);
  EXPECT_EQ(gSettings.spamTolerance, 9u);
  EXPECT_EQ(gSettings.reportingMode, 2);
  // The markup setting and the interval are not among them.
  EXPECT_EQ(gSettings.trainingInterval.load(), 0xFFFFFFFFu);
}

TEST_F(Settings, PurgeSignificanceIsADecimalNumber) {
  struct Case {
    const char* text;  // null: no value
    double value;
  } cases[] = {
      {"0.01", 0.01},  {"abc", 0.0},       {"", 0.0},       {nullptr, 0.0005},
      {"  2.5e-3x", 0.0025}, {"1,5", 1.0}, {"-0.2", -0.2},
  };
  for (const Case& c : cases) {
    // Removes the previous case's string; otherwise the case without a value would read that one
    // instead of falling back to the default.
    QxRegDeleteKeyTree(kRoot);
    if (c.text != nullptr) SetString(QX_MAIN_KEY, "Bayesian Purge Significance", c.text);
    // A value no case expects, so leaving the field untouched cannot pass. Text without a number
    // gives 0.0 and an absent value gives 0.0005. Parsing skips leading blanks and stops at the
    // first character that does not belong to the number: "  2.5e-3x" gives 0.0025 and "1,5" gives
    // 1.0.
    gSettings.purgeSignificance = 99.0;
    ReadFilterSettings();
    EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, c.value) << (c.text ? c.text : "(none)");
  }
  // A zero-byte value cannot be read as a string: the default.
  QxRegDeleteKeyTree(kRoot);
  SetRaw(QX_MAIN_KEY, "Bayesian Purge Significance", QX_REG_SZ, nullptr, 0);
  // The field still holds -0.2 from the last case, so 0.0005 shows that the default is put back
  // and not merely left in place.
  ReadFilterSettings();
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.0005);
}

TEST_F(Settings, PurgeSignificanceIgnoresTheHostLocale) {
  const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252"};
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale may overwrite the text that the returned pointer
  // refers to.
  std::string saved = old ? old : "C";
  const char* found = nullptr;
  // A successful setlocale also switches the locale, so the loop stops with the found one in
  // force. If none is installed the locale is unchanged and the skip below has nothing to restore.
  for (const char* name : candidates)
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  if (found == nullptr) {
    std::printf("no locale with a decimal comma is installed (de_DE.UTF-8): case skipped\n");
    GTEST_SKIP() << "no locale with a decimal comma available";
  }
  SetString(QX_MAIN_KEY, "Bayesian Purge Significance", "0.01");
  // Runs under the decimal comma. A conversion that followed the locale would stop at the '.' of
  // "0.01" and give 0.
  ReadFilterSettings();
  // Restored before the check, so that the later tests in this process run under the old locale
  // whatever the outcome.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.01) << found;
}

TEST_F(Settings, TrainingIntervalIsReadOnce) {
  // The first call keeps its answer in gSettings.trainingInterval, even when that answer is the
  // default. Later changes in the registry go unseen until ResetFilterSettings marks the interval
  // as unread.
  EXPECT_EQ(GetTrainingInterval(), 1800u);  // no value
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 60);
  EXPECT_EQ(GetTrainingInterval(), 1800u);  // kept from the first read
  ResetFilterSettings();
  EXPECT_EQ(GetTrainingInterval(), 60u);
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 120);
  EXPECT_EQ(GetTrainingInterval(), 60u);
  ResetFilterSettings();
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0);
  // Zero is an interval like any other and is not replaced by the default of 1800.
  EXPECT_EQ(GetTrainingInterval(), 0u);
}

TEST_F(Settings, TrainingIntervalOfAllBitsIsReadAgain) {
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 0xFFFFFFFFu);
  // All bits set is also the mark for "not read yet", so keeping this value leaves the setting
  // looking unread. The next call goes to the registry again and finds the 30 without a reset in
  // between.
  EXPECT_EQ(GetTrainingInterval(), 0xFFFFFFFFu);
  SetDword(QX_MAIN_KEY, "Auto Train Update Interval", 30);
  EXPECT_EQ(GetTrainingInterval(), 30u);
}

TEST_F(Settings, MarkupSetting) {
  // Neither the default nor a value set here, so the check shows that a missing value writes 1
  // over the old one.
  gSettings.markupStatus = 5;
  ReadMarkupSetting();
  EXPECT_EQ(gSettings.markupStatus, 1);  // no value
  SetDword(QX_MAIN_KEY, "Bayesian Markup Status", 0);
  ReadMarkupSetting();
  EXPECT_EQ(gSettings.markupStatus, 0);
}

TEST(SettingsUnusableRegistry, ReadsGiveDefaultsAndWritesFail) {
  // A registry file that is no database: every read fails, every write too.
  std::string path = ::testing::TempDir() + "qx_settings_bad_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("this is not a database, just some text that fills the header area....\n", file);
  std::fclose(file);
  // The variable keeps this path after the test. GoogleTest runs the tests of a suite together and
  // SetUpTestSuite sets its own path, so the Settings test defined further down does not meet this
  // file.
  SetEnvironment("QX_REGISTRY", path.c_str());
  QxRegReopen();
  ResetFilterSettings();
  ReadFilterSettings();
  // A failed read counts as an absent value: the tolerance moves from the reset's 0 to the default
  // 5, as with an empty registry.
  EXPECT_EQ(gSettings.hamTolerance, 5u);
  EXPECT_EQ(gSettings.reportingMode, 1);
  EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, 0.0005);
  EXPECT_EQ(GetTrainingInterval(), 1800u);
  EXPECT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_COUNTERS_KEY, QX_COUNTER_HAM, 1), 0);
  // Reporting is on at this point (mode 1), yet the result is 1 although the direct write just
  // above fails: a counter that cannot be stored is not reported to the caller.
  EXPECT_EQ(PublishCounter(QX_COUNTERS_KEY, QX_COUNTER_HAM, 1), 1);
  QxRegReopen();
  ResetFilterSettings();
  std::remove(path.c_str());
}

}  // namespace

// The chi-square scoring's values: absent ones (and ones out of range, or
// of the wrong type) leave the defaults, so that nothing changes unless the
// scoring is asked for.
TEST_F(Settings, ScoringMethodAndItsParameters) {
  // The parameters' defaults (the scoring method's own is checked apart).
  auto expectDefaultParameters = [] {
    // Used twice: with no values at all, and after unusable values have replaced good ones.
    EXPECT_DOUBLE_EQ(gSettings.robinsonStrength, FilterDefaults::robinsonStrength);
    EXPECT_DOUBLE_EQ(gSettings.robinsonPrior, 0.5);
    EXPECT_DOUBLE_EQ(gSettings.minimumDeviation, FilterDefaults::minimumDeviation);
    EXPECT_DOUBLE_EQ(gSettings.sharedTokenWeight, FilterDefaults::sharedTokenWeight);
    EXPECT_DOUBLE_EQ(gSettings.receivedTokenWeight, FilterDefaults::receivedTokenWeight);
    EXPECT_EQ(gSettings.scoringTokens, 0);
  };
  ReadFilterSettings();
  EXPECT_EQ(gSettings.scoringMethod, 0);
  expectDefaultParameters();

  SetDword(QX_MAIN_KEY, "Bayesian Scoring Method", 1);
  SetString(QX_MAIN_KEY, "Bayesian Robinson Strength", "0.25");
  SetString(QX_MAIN_KEY, "Bayesian Robinson Prior", "0.4");
  SetString(QX_MAIN_KEY, "Bayesian Minimum Deviation", "0.375");
  // "1" is still accepted for this weight, while the -0.5 tried later is not.
  SetString(QX_MAIN_KEY, "Bayesian Shared Token Weight", "1");
  SetString(QX_MAIN_KEY, "Bayesian Received Token Weight", "0.5");
  SetDword(QX_MAIN_KEY, "Bayesian Scoring Tokens", 15);
  ReadFilterSettings();
  EXPECT_EQ(gSettings.scoringMethod, 1);
  EXPECT_DOUBLE_EQ(gSettings.robinsonStrength, 0.25);
  EXPECT_DOUBLE_EQ(gSettings.robinsonPrior, 0.4);
  EXPECT_DOUBLE_EQ(gSettings.minimumDeviation, 0.375);
  EXPECT_DOUBLE_EQ(gSettings.sharedTokenWeight, 1.0);
  EXPECT_DOUBLE_EQ(gSettings.receivedTokenWeight, 0.5);
  EXPECT_EQ(gSettings.scoringTokens, 15);

  // The block before left good values in gSettings, so these must bring the defaults back and not
  // just be ignored. A strength of 0, a prior of 1.5, a deviation that is not a number, weights of
  // -0.5 and 2, and a token count that is -1 as a signed number are all refused. The scoring
  // method stays at 1 in the registry, which is why the lambda leaves it out.
  SetString(QX_MAIN_KEY, "Bayesian Robinson Strength", "0");
  SetString(QX_MAIN_KEY, "Bayesian Robinson Prior", "1.5");
  SetString(QX_MAIN_KEY, "Bayesian Minimum Deviation", "nan");
  SetString(QX_MAIN_KEY, "Bayesian Shared Token Weight", "-0.5");
  SetString(QX_MAIN_KEY, "Bayesian Received Token Weight", "2");
  SetDword(QX_MAIN_KEY, "Bayesian Scoring Tokens", 0xFFFFFFFFu);
  ReadFilterSettings();
  expectDefaultParameters();
}
