// tests/dictionary/xml_version_test.cpp: the DOM version chosen from "XML Version".
// The choice is made once per process, so every case runs in a process of
// its own (a death test in the re-executing style) with its own registry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dictionary/xml_file.h"
#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_seams.h"
#if !defined(_WIN32)
#include "platform/registry_file.h"
#endif

namespace {

// In the child: a fresh registry holding value (or no value when null), the
// first document made, then the version changed to "4" and a second made.
// Exits with the first choice times 10 plus the version seen afterwards.
[[noreturn]] void ChooseIn(const char* value) {
  char path[] = "/tmp/qx_xml_version_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) _exit(99);
  close(fd);
  unlink(path);
  setenv("QX_REGISTRY", path, 1);
#if !defined(_WIN32)
  QxRegAllowFileCreation(true);   // the values are set here as qxreg would
#endif
  QxRegReopen();
  auto set = [](const char* text) {
    QxRegKey key = nullptr;
    if (QxRegCreateKey(QX_STORE_KEY, &key) != QX_ERROR_SUCCESS) _exit(98);
    QxRegSetValue(key, "XML Version", QX_REG_SZ, (const unsigned char*)text,
                  (uint32_t)strlen(text) + 1);
    QxRegCloseKey(key);
  };
  if (value != nullptr) set(value);
  if (ChosenDomVersion() != 0) _exit(97);
  delete CreateDomDocument("Unable to load MSXML Library");
  int first = ChosenDomVersion();
  set("4");
  delete CreateDomDocument("Unable to load MSXML Library");
  int after = ChosenDomVersion();
  QxRegReopen();
  unlink(path);
  std::string wal = std::string(path) + "-wal";
  std::string shm = std::string(path) + "-shm";
  unlink(wal.c_str());
  unlink(shm.c_str());
  _exit(first * 10 + after);
}

struct VersionCase {
  const char* value;  // null: no value
  int version;
  const char* name;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class XmlVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(XmlVersionTest, ChosenOnceFromTheFirstCharacter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const VersionCase& c = GetParam();
  int expected = c.version * 10 + c.version;
  EXPECT_EXIT(ChooseIn(c.value), ::testing::ExitedWithCode(expected), "");
}

INSTANTIATE_TEST_SUITE_P(Values, XmlVersionTest,
                         ::testing::Values(VersionCase{"6.0", 6, "Six"}, VersionCase{"5", 3, "Five"},
                                           VersionCase{nullptr, 3, "Missing"},
                                           VersionCase{"4.0", 4, "Four"},
                                           VersionCase{"", 3, "Empty"},
                                           VersionCase{"36", 3, "ThirtySix"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
