// tests/library/registry_values_test.cpp: every setting the filter reads, given a
// value of the wrong type, of 0 bytes, of a megabyte, or a string without its
// terminator. 32-bit settings take the raw bytes of any value of at most four
// bytes and their default otherwise; string settings take any value that
// fits their buffer (terminated inside it) and read as absent otherwise.
// Destinations are heap blocks of exactly their size, so under
// AddressSanitizer any byte written or read past one is a finding.
#include <chrono>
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

const size_t kMegabyte = 1024 * 1024;

void Set(const char* key, const char* name, uint32_t type, const std::string& data) {
  QxRegKey handle = nullptr;
  ASSERT_EQ(QxRegCreateKey(key, &handle), QX_ERROR_SUCCESS);
  ASSERT_EQ(QxRegSetValue(handle, name, type, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<uint32_t>(data.size())),
            QX_ERROR_SUCCESS);
  QxRegCloseKey(handle);
}

class RegistryValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = ::testing::TempDir() + "qx_registry_values_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".sqlite";
    setenv("QX_REGISTRY", path_.c_str(), 1);
#if !defined(_WIN32)
    QxRegAllowFileCreation(true);   // values are set here as qxreg would set them
#endif
    QxRegReopen();
  }
  static void TearDownTestSuite() {
    QxRegReopen();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    QxRegDeleteKeyTree("SOFTWARE\\Quorvex");
    ResetFilterSettings();
  }
  static std::string path_;
};
std::string RegistryValues::path_;

// A 32-bit setting, read the way the filter reads it; the result as a number.
struct NumberSetting {
  const char* name;
  double fallback;  // what an unreadable value gives
  double (*read)();
};

double ReadDword(const char* name) {
  int32_t value = 0;  // "unreadable counts as 0"
  ReadRegistryDword(QX_MAIN_KEY, name, &value);
  return value;
}

// The settings of FilterSettings come from a fresh ReadFilterSettings (or
// their own reader); the two request flags are read at each use.
const NumberSetting kNumberSettings[] = {
    {"Bayesian Markup Status", 1, [] { ReadMarkupSetting(); return double(gSettings.markupStatus); }},
    {"Bayesian Process HTML", 1, [] { ReadFilterSettings(); return double(gSettings.processHtml); }},
    {"Bayesian Calculation Mode", 2, [] { ReadFilterSettings(); return double(gSettings.calculationMode); }},
    {"Bayesian Minimum Token Count", 2,
     [] { ReadFilterSettings(); return double(gSettings.minimumTokenCount); }},
    {"Bayesian Training Mode", 0, [] { ReadFilterSettings(); return double(gSettings.trainingMode); }},
    {"Bayesian Ham Tolerance", 5, [] { ReadFilterSettings(); return double(gSettings.hamTolerance); }},
    {"Bayesian Spam Tolerance", 5, [] { ReadFilterSettings(); return double(gSettings.spamTolerance); }},
    {"Bayesian Reporting Mode", 1, [] { ReadFilterSettings(); return double(gSettings.reportingMode); }},
    {"Auto Train Update Interval", 1800,
     [] { ResetFilterSettings(); return double(GetTrainingInterval()); }},
    {"Bayesian-Reload", 0, [] { return ReadDword("Bayesian-Reload"); }},
    {"Bayesian-Save", 0, [] { return ReadDword("Bayesian-Save"); }},
};

TEST_F(RegistryValues, NumberSettingsTakeFourBytesOfAnyTypeAndTheirDefaultOtherwise) {
  struct Form {
    const char* what;
    uint32_t type;
    std::string data;
    bool taken;    // read as the raw bytes below, else the setting's default
    double value;  // the bytes as a little-endian 32-bit number
  } forms[] = {
      {"a string of two bytes", QX_REG_SZ, std::string("7\0", 2), true, 0x37},
      {"a string of six bytes", QX_REG_SZ, std::string("12345\0", 6), false, 0},
      {"zero bytes", QX_REG_DWORD, "", true, 0},
      {"three binary bytes", QX_REG_BINARY, "\x01\x02\x03", true, 0x030201},
      {"a 64-bit value", QX_REG_QWORD, std::string("\x09\0\0\0\0\0\0\0", 8), false, 0},
      {"a megabyte", QX_REG_BINARY, std::string(kMegabyte, '\x01'), false, 0},
      {"a megabyte string", QX_REG_SZ, std::string(kMegabyte - 1, '7') + '\0', false, 0},
  };
  for (const NumberSetting& s : kNumberSettings) {
    Clear();
    EXPECT_EQ(s.read(), s.fallback) << s.name << ": no value";
    for (const Form& f : forms) {
      Clear();
      Set(QX_MAIN_KEY, s.name, f.type, f.data);
      EXPECT_EQ(s.read(), f.taken ? f.value : s.fallback) << s.name << ": " << f.what;
    }
  }
}

TEST_F(RegistryValues, PurgeSignificanceTakesAnyValueThatFitsItsBuffer) {
  struct Form {
    const char* what;
    uint32_t type;
    std::string data;
    double value;
  } forms[] = {
      {"a 32-bit value holding a digit", QX_REG_DWORD, std::string("2\0\0\0", 4), 2.0},
      {"a 32-bit number", QX_REG_DWORD, std::string("\x05\0\0\0", 4), 0.0},  // no number in the text
      {"zero bytes", QX_REG_SZ, "", 0.0005},
      {"no terminator", QX_REG_BINARY, "0.25", 0.25},
      {"1,024 bytes, none of them a terminator", QX_REG_BINARY, "0.5" + std::string(1021, '0'), 0.5},
      {"1,024 bytes with the terminator", QX_REG_SZ, "0.75" + std::string(1019, '0') + '\0', 0.75},
      {"1,025 bytes", QX_REG_SZ, "0.5" + std::string(1021, '0') + '\0', 0.0005},
      {"a megabyte", QX_REG_SZ, "0.5" + std::string(kMegabyte - 4, '0') + '\0', 0.0005},
  };
  for (const Form& f : forms) {
    Clear();
    Set(QX_MAIN_KEY, "Bayesian Purge Significance", f.type, f.data);
    gSettings.purgeSignificance = 99.0;
    ReadFilterSettings();
    EXPECT_DOUBLE_EQ(gSettings.purgeSignificance, f.value) << f.what;
  }
}

// A string setting: its reader and the buffer its user passes.
struct StringSetting {
  const char* key;
  const char* name;
  bool registryString;  // ReadRegistryString, else ReadSettingString
  size_t size;
};

const StringSetting kStringSettings[] = {
    {QX_MAIN_KEY, "Bayesian Filtering Default Dictionary", false, 1024},
    {QX_MAIN_KEY, "Good Mail Addresses", true, 2048},
    {QX_MAIN_KEY, "Known Spammer Addresses", true, 2048},
    {QX_STORE_KEY, "XML Version", false, 64},
    {QX_MAIN_KEY, "Bayesian Purge Significance", false, 1024},
};

TEST_F(RegistryValues, StringSettingsReadWhatFitsAndNothingBeyondTheirBuffers) {
  for (const StringSetting& s : kStringSettings) {
    // The bytes the query may fill: one less with ReadRegistryString.
    const size_t room = s.registryString ? s.size - 1 : s.size;
    struct Form {
      const char* what;
      uint32_t type;
      std::string data;
      int result;
      std::string text;
    } forms[] = {
        {"a 32-bit value", QX_REG_DWORD, std::string("ab\0\0", 4), 1, "ab"},
        {"a 32-bit value without a terminator", QX_REG_DWORD, "abcd", 1, "abcd"},
        {"binary data with a zero inside", QX_REG_BINARY, std::string("x\0y", 3), 1, "x"},
        {"zero bytes", QX_REG_SZ, "", 0, ""},
        {"no terminator, as many bytes as the query may fill", QX_REG_BINARY, std::string(room, 'n'), 1,
         std::string(s.size - 1, 'n')},
        {"no terminator, one byte more", QX_REG_BINARY, std::string(room + 1, 'n'), 0, ""},
        {"a string that just fits", QX_REG_SZ, std::string(room - 1, 'f') + '\0', 1, std::string(room - 1, 'f')},
        {"a string one byte too long", QX_REG_SZ, std::string(room, 'f') + '\0', 0, ""},
        {"a megabyte", QX_REG_SZ, std::string(kMegabyte - 1, 'm') + '\0', 0, ""},
    };
    for (const Form& f : forms) {
      Clear();
      Set(s.key, s.name, f.type, f.data);
      std::vector<char> destination(s.size, 'M');
      char* d = destination.data();
      int r = s.registryString ? ReadRegistryString(s.key, s.name, s.size, d)
                               : ReadSettingString(s.key, s.name, d, s.size);
      EXPECT_EQ(r, f.result) << s.name << ": " << f.what;
      EXPECT_EQ(std::string(d, strnlen(d, s.size)), f.text) << s.name << ": " << f.what;
      EXPECT_LT(strnlen(d, s.size), s.size) << s.name << ": " << f.what << ": not terminated";
    }
  }
}

}  // namespace
