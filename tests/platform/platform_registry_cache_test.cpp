// tests/platform/platform_registry_cache_test.cpp: reads answered from memory.
// A repeated read of an unchanged value must not reach the SQLite file, and
// every change, whether made by this process or by qxreg in another one,
// must be seen by the very next read. A forked child never answers from
// the parent's connection or cache.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "host/settings.h"
#include "platform/registry.h"
#include "platform/registry_seams.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#if !defined(_WIN32)

namespace {

const char kReg[] = "HKLM\\SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER";

class RegistryCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.made());
    folder_.UsePrivateRegistry();
  }
  void TearDown() override {
    QxRegReopen();
    unsetenv("QX_REGISTRY");
    ASSERT_TRUE(folder_.Remove());
  }
  // Runs qxreg in a process of its own on the same file.
  void Qxreg(const std::string& arguments) {
    std::string command = std::string("'") + QX_BUILD_DIR + "/qxreg' " + arguments;
    ASSERT_EQ(qxtest::RunProgram(command, "", "/dev/null"), 0) << command;
  }
  // "Bayesian-Reload" as the request path reads it; -1 when unreadable.
  int32_t Reload() {
    int32_t value = -1;
    return ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Reload", &value) ? value : -1;
  }
  qxtest::TempFolder folder_{"qxregcache"};
};

TEST_F(RegistryCache, RepeatedReadsStayInMemoryAndOwnWritesShowAtOnce) {
  ASSERT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Reload", 1), 1);
  EXPECT_EQ(Reload(), 1);
  EXPECT_EQ(Reload(), 1);
  uint64_t lookups = QxRegLookupsRun();
  // With nothing committed since, a check does not ask the database either.
  uint64_t queries = QxRegVersionQueriesRun();
  for (int i = 0; i < 5; i++) EXPECT_EQ(Reload(), 1);
  EXPECT_EQ(QxRegVersionQueriesRun(), queries);
  int32_t missing = 0;
  EXPECT_EQ(ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Save", &missing), 0);
  uint64_t afterMiss = QxRegLookupsRun();
  EXPECT_EQ(ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Save", &missing), 0);
  EXPECT_EQ(afterMiss, lookups + 1);  // the first miss asked the file, the repeat did not
  EXPECT_EQ(QxRegLookupsRun(), afterMiss);

  ASSERT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Reload", 0), 1);
  EXPECT_EQ(Reload(), 0);
  ASSERT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Save", 3), 1);
  EXPECT_EQ(ReadRegistryDword(QX_MAIN_KEY, "Bayesian-Save", &missing), 1);
  EXPECT_EQ(missing, 3);
}

TEST_F(RegistryCache, ChangesByQxregInAnotherProcessAreSeenByTheNextRead) {
  // Each step is read (and so cached) before qxreg changes it.
  EXPECT_EQ(Reload(), -1);  // no key yet
  const std::string value = std::string("\"") + kReg + "\" /v Bayesian-Reload ";
  Qxreg("add " + value + "/t REG_DWORD /d 1 /f");
  EXPECT_EQ(Reload(), 1);
  EXPECT_EQ(Reload(), 1);
  Qxreg("add " + value + "/t REG_DWORD /d 0 /f");
  EXPECT_EQ(Reload(), 0);
  Qxreg("add " + value + "/t REG_SZ /d 7 /f");  // two bytes: "7" and its terminator
  EXPECT_EQ(Reload(), '7');
  Qxreg("delete " + value + "/f");
  EXPECT_EQ(Reload(), -1);

  char text[64] = "x";
  Qxreg(std::string("add \"") + kReg + "\" /v \"Good Mail Addresses\" /t REG_SZ /d a@b.example /f");
  EXPECT_EQ(ReadRegistryString(QX_MAIN_KEY, "Good Mail Addresses", sizeof text, text), 1);
  EXPECT_STREQ(text, "a@b.example");
  Qxreg(std::string("add \"") + kReg + "\" /v \"Good Mail Addresses\" /t REG_SZ /d c@d.example /f");
  EXPECT_EQ(ReadRegistryString(QX_MAIN_KEY, "Good Mail Addresses", sizeof text, text), 1);
  EXPECT_STREQ(text, "c@d.example");
  Qxreg(std::string("delete \"") + kReg + "\" /f");
  EXPECT_EQ(ReadRegistryString(QX_MAIN_KEY, "Good Mail Addresses", sizeof text, text), 0);
  EXPECT_EQ(Reload(), -1);
}

TEST_F(RegistryCache, AForkedChildReadsThroughAConnectionOfItsOwn) {
  ASSERT_EQ(WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, QX_MAIN_KEY, "Bayesian-Reload", 1), 1);
  EXPECT_EQ(Reload(), 1);  // cached in the parent
  // The child, and a child of that child, each open their own connection:
  // their first read asks the file instead of the parent's cache.
  auto readsTheFile = [this]() {
    uint64_t lookups = QxRegLookupsRun();
    if (Reload() != 1) return 1;
    return QxRegLookupsRun() > lookups ? 0 : 2;
  };
  EXPECT_EQ(qxtest::RunInChild(readsTheFile), 0);
  EXPECT_EQ(qxtest::RunInChild([&]() {
              if (readsTheFile() != 0) return 3;
              return qxtest::RunInChild(readsTheFile);
            }),
            0);
  // The parent keeps its own.
  uint64_t lookups = QxRegLookupsRun();
  EXPECT_EQ(Reload(), 1);
  EXPECT_EQ(QxRegLookupsRun(), lookups);
}

}  // namespace

#endif
