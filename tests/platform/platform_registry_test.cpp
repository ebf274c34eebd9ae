// tests/platform/platform_registry_test.cpp: the SQLite registry of the POSIX layer.
// Every test works on a private registry file in a fresh temporary folder
// (QX_REGISTRY plus QxRegReopen) and removes it afterwards. On Windows the
// same calls go to the real registry (a private key per QX_REGISTRY path):
// the size, case and deletion rules run there too; the cases about the
// SQLite file itself, its transactions and forked writers are Linux-only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sqlite3.h>
#endif

#include "platform/registry.h"
#include "platform/registry_admin.h"
#if !defined(_WIN32)
#include "platform/registry_file.h"
#endif
#include "platform/registry_seams.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace {

// Checks the registry calls through their public interface: a test writes keys and values, then
// reads them back through a handle or the list calls and compares size, type, data and error code.
// The fixture points the whole process at one registry file before each test, and UseFile switches
// it to another file during a test. SetString is the common way to write. Handles from an open or
// create are closed by whoever asked for them. Where a second process is needed, a child does the
// work and reports through its exit status, since failures recorded in a child never reach the
// parent's test result.
const char kKey[] = "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER";

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string. The Linux-only cases are the callers, hence the attribute for builds without
// them.
[[maybe_unused]] std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // registry outside the temporary folder.
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    UseFile(folder_ + "/registry.sqlite");
  }
  void TearDown() override {
    // The layer is reset before the folder goes, so that it does not carry on with a file that has
    // been removed.
    QxRegReopen();
    unsetenv("QX_REGISTRY");
    ASSERT_TRUE(temp_.Remove());
  }
  // May be called again within a test. Later calls then work on the new file, and keys written to
  // the earlier one are no longer seen.
  void UseFile(const std::string& path) {
    path_ = path;
    qxtest::UseRegistryFile(path);
  }
  // Creates the key if needed and overwrites a value of the same name. The assertions leave only
  // this helper when they fail, so the calling test goes on and its own checks must notice.
  void SetString(const char* key, const char* name, const char* text) {
    QxRegKey k = nullptr;
    ASSERT_EQ(QxRegCreateKey(key, &k), QX_ERROR_SUCCESS);
    // The stored size counts the terminator, so "22" is stored as 3 bytes. That is why readers can
    // compare the buffer as a C string.
    ASSERT_EQ(QxRegSetValue(k, name, QX_REG_SZ, reinterpret_cast<const unsigned char*>(text),
                            static_cast<uint32_t>(strlen(text) + 1)),
              QX_ERROR_SUCCESS);
    QxRegCloseKey(k);
  }
  qxtest::TempFolder temp_{"qxregtest"};
  std::string folder_;
  std::string path_;
};

// The size argument works both ways: going in it is the room in the buffer, coming out it is the
// size of the data. It has to be set again before each query.
TEST_F(RegistryTest, QuerySizeRulesMatchWindows) {
  QxRegKey key = nullptr;
  ASSERT_EQ(QxRegCreateKey(kKey, &key), QX_ERROR_SUCCESS);
  const unsigned char hello[] = "hello";
  ASSERT_EQ(QxRegSetValue(key, "Text", QX_REG_SZ, hello, 6), QX_ERROR_SUCCESS);
  ASSERT_EQ(QxRegSetValue(key, "Empty", QX_REG_BINARY, nullptr, 0), QX_ERROR_SUCCESS);

  unsigned char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  // "hello" with its terminator needs 6 bytes, so 5 is one too few. The call must still report the
  // needed size and the type, so that a caller can retry with a larger buffer.
  uint32_t type = 0, size = 5;
  EXPECT_EQ(QxRegQueryValue(key, "Text", &type, buffer, &size), QX_ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, QX_REG_SZ);
  EXPECT_EQ(buffer[0], 'x');  // nothing copied when it does not fit

  // An exact fit succeeds, and the byte after the data keeps its fill, which shows that nothing is
  // written past the sixth byte.
  size = 6;
  EXPECT_EQ(QxRegQueryValue(key, "Text", &type, buffer, &size), QX_ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(memcmp(buffer, hello, 6), 0);
  EXPECT_EQ(buffer[6], 'x');

  // Without a buffer the call is a pure size question: it succeeds even though the size passed in
  // is 0, instead of reporting that more data exists.
  size = 0;
  EXPECT_EQ(QxRegQueryValue(key, "Text", nullptr, nullptr, &size), QX_ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);

  size = sizeof buffer;
  // Set to a value the call should not return, so the check below proves that the type is written
  // for an empty value too.
  type = 99;
  EXPECT_EQ(QxRegQueryValue(key, "Empty", &type, buffer, &size), QX_ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, QX_REG_BINARY);

  // A real buffer with no room is still enough for a value of 0 bytes, so this is a success and
  // not a shortage of space.
  size = 0;
  EXPECT_EQ(QxRegQueryValue(key, "Empty", nullptr, buffer, &size), QX_ERROR_SUCCESS);
  size = sizeof buffer;
  EXPECT_EQ(QxRegQueryValue(key, "Missing", nullptr, buffer, &size), QX_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QxRegDeleteValue(key, "Text"), QX_ERROR_SUCCESS);
  // Deleting is not silently repeatable: the second attempt reports that the value is missing.
  EXPECT_EQ(QxRegDeleteValue(key, "Text"), QX_ERROR_FILE_NOT_FOUND);
  size = sizeof buffer;
  EXPECT_EQ(QxRegQueryValue(key, "Text", nullptr, buffer, &size), QX_ERROR_FILE_NOT_FOUND);
  QxRegCloseKey(key);
}

// Writes the same key and value twice in different letter case. There must be one value
// afterwards, with the data of the second write and the name of the first.
TEST_F(RegistryTest, KeysAndNamesIgnoreAsciiCaseAndKeepTheFirstSpelling) {
  QxRegKey key = nullptr;
  // The key must not exist yet, otherwise the spelling kept below would not come from this test. A
  // failed open leaves the handle null.
  ASSERT_EQ(QxRegOpenKey(kKey, &key), QX_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  SetString(kKey, "Bayesian Training Mode", "1");
  SetString("software\\QUORVEX\\quorvex\\agents\\mta\\filters\\mtafilter", "BAYESIAN training MODE", "22");

  ASSERT_EQ(QxRegOpenKey("Software\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MtaFilter", &key), QX_ERROR_SUCCESS);
  unsigned char buffer[8];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(QxRegQueryValue(key, "bayesian training mode", nullptr, buffer, &size), QX_ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "22");
  QxRegCloseKey(key);

  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues(kKey, &values), QX_ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Bayesian Training Mode");
  std::vector<std::string> subkeys;
  // Lists direct children only, so "Filters" below "MTA" does not appear, and the name has the
  // spelling used at creation rather than that of the query.
  ASSERT_EQ(QxRegListSubkeys("SOFTWARE\\quorvex\\QUORVEX\\Agents", &subkeys), QX_ERROR_SUCCESS);
  EXPECT_EQ(subkeys, std::vector<std::string>{"MTA"});
  // Byte C4 is a capital letter in Windows-1252 and E4 is its small form. They differ by 20 hex
  // just as ASCII cases do, so a fold that treats bytes above 127 like ASCII would wrongly match
  // them.
  SetString("SOFTWARE\\\xC4", "v", "x");
#if defined(_WIN32)
  // The Windows registry folds letter case beyond ASCII (here in the ANSI
  // code page); the POSIX stand-in folds the 26 ASCII letters only.
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\\xE4"));
#else
  // Only the 26 ASCII letters fold.
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\\xE4"));
#endif
}

#if !defined(_WIN32)
// A path is folded and checked on the stack when short and through strings
// when long, and a thread reuses the fold of the path it opened last: every
// road gives the same answer, each path opened twice in turn with another.
TEST_F(RegistryTest, OpeningAPathTwiceOrAfterAnotherGivesTheSameAnswer) {
  const std::string element(200, 'e');
  // 9 + 200 + 1 + 200 gives 410 characters, while each element stays at 200. The path is long but
  // valid, unlike the row below with a single element of 256.
  const std::string longKey = "SOFTWARE\\" + element + "\\" + element;   // over 256 characters
  SetString(kKey, "v", "short");
  SetString(longKey.c_str(), "v", "long");
  // A null value means that the open must fail. The rows show that trailing separators are
  // ignored, while a leading or doubled inner one is an invalid parameter, and that a missing key
  // is reported alike in both spellings.
  struct Case {
    std::string path;
    long open;
    const char* value;   // what "v" reads through the key opened
  } cases[] = {
      {kKey, QX_ERROR_SUCCESS, "short"},
      {"software\\QUORVEX\\quorvex\\agents\\MTA\\filters\\MtaFilter\\\\", QX_ERROR_SUCCESS, "short"},
      {"SOFTWARE\\" + std::string(200, 'E') + "\\" + element, QX_ERROR_SUCCESS, "long"},
      {"SOFTWARE\\\\Quorvex", QX_ERROR_INVALID_PARAMETER, nullptr},
      {"\\SOFTWARE\\Quorvex", QX_ERROR_INVALID_PARAMETER, nullptr},
      {"SOFTWARE\\" + std::string(256, 'e'), QX_ERROR_INVALID_PARAMETER, nullptr},
      {"SOFTWARE\\Quorvex\\Missing", QX_ERROR_FILE_NOT_FOUND, nullptr},
      {"SOFTWARE\\quorvex\\Missing", QX_ERROR_FILE_NOT_FOUND, nullptr},
  };
  // Eight cases, each opened twice in two rounds, make 32 opens. The first open of a pair follows
  // a different path and the second follows the same one, so both a fresh and a reused fold are
  // tried, for refused paths too.
  for (int round = 0; round < 2; round++) {
    for (const Case& item : cases) {
      for (int time = 0; time < 2; time++) {
        SCOPED_TRACE(item.path.substr(0, 40) + " round " + std::to_string(round));
        QxRegKey key = nullptr;
        ASSERT_EQ(QxRegOpenKey(item.path.c_str(), &key), item.open);
        if (item.value == nullptr) {
          EXPECT_EQ(key, nullptr);
          // A failed open gives no handle, so there is nothing to query or close.
          continue;
        }
        unsigned char buffer[16] = {};
        uint32_t size = sizeof buffer;
        // The second pass asks in the other letter case, so value names are folded correctly
        // through a handle from a reused path as well.
        EXPECT_EQ(QxRegQueryValue(key, time == 0 ? "v" : "V", nullptr, buffer, &size), QX_ERROR_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(buffer), item.value);
        QxRegCloseKey(key);
      }
    }
  }
}
#endif

// Keys "B" and "B2" are neighbours whose paths start alike. Deleting the tree at "B" must take
// "B\C" along but leave "B2", which a plain prefix match would also remove.
TEST_F(RegistryTest, CreateMakesParentsAndTreeDeletionStopsAtTheKey) {
  SetString("SOFTWARE\\A\\B\\C", "v", "1");
  SetString("SOFTWARE\\A\\B2", "v", "2");
  // An empty name is the key's default value. Writing it to a key that already exists as a parent
  // must not add another subkey.
  SetString("SOFTWARE\\A\\B", "", "default");
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\A"));
  std::vector<std::string> subkeys;
  ASSERT_EQ(QxRegListSubkeys("SOFTWARE\\A", &subkeys), QX_ERROR_SUCCESS);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"B", "B2"}));
  EXPECT_EQ(QxRegListSubkeys("SOFTWARE\\Nothing", &subkeys), QX_ERROR_FILE_NOT_FOUND);

  // Opened before the deletion on purpose, so that the handle outlives its key.
  QxRegKey held = nullptr;
  ASSERT_EQ(QxRegOpenKey("SOFTWARE\\A\\B\\C", &held), QX_ERROR_SUCCESS);
  ASSERT_EQ(QxRegDeleteKeyTree("software\\a\\b"), QX_ERROR_SUCCESS);
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\A\\B"));
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\A\\B\\C"));
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\A\\B2"));
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues("SOFTWARE\\A\\B2", &values), QX_ERROR_SUCCESS);
  EXPECT_EQ(values.size(), 1u);
  // A handle to a deleted key takes no new values.
#if defined(_WIN32)
  // Windows answers ERROR_KEY_DELETED; Wine refuses the write with
  // ERROR_ACCESS_DENIED instead.
  long deleted = QxRegSetValue(held, "v", QX_REG_DWORD, reinterpret_cast<const unsigned char*>("\1\0\0\0"), 4);
  EXPECT_TRUE(deleted == QX_ERROR_KEY_DELETED || deleted == QX_ERROR_ACCESS_DENIED) << deleted;
  if (deleted == QX_ERROR_ACCESS_DENIED) printf("Wine: a write through a deleted key gives error 5, not 1018\n");
#else
  // The four bytes are the number 1, lowest byte first. Type and size are valid, so the refusal
  // can only come from the deleted key, which a write must not bring back.
  EXPECT_EQ(QxRegSetValue(held, "v", QX_REG_DWORD, reinterpret_cast<const unsigned char*>("\1\0\0\0"), 4),
            QX_ERROR_KEY_DELETED);
#endif
  QxRegCloseKey(held);
  EXPECT_EQ(QxRegDeleteKeyTree("SOFTWARE\\A\\B"), QX_ERROR_FILE_NOT_FOUND);

  QxRegKey key = nullptr;
  // Creation applies the same path rules as opening: no empty element in the middle, and no
  // element as long as 300 characters.
  EXPECT_EQ(QxRegCreateKey("SOFTWARE\\\\Double", &key), QX_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QxRegCreateKey(std::string(300, 'k').c_str(), &key), QX_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, RolledBackBatchLeavesNothing) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the Windows registry has no transaction; the batch calls only report success there";
#else
  SetString(kKey, "Kept", "1");
  ASSERT_EQ(QxRegBeginBatch(), QX_ERROR_SUCCESS);
  // SetString works unchanged inside a batch, because its writes join the open transaction.
  SetString(kKey, "Dropped", "2");
  SetString("SOFTWARE\\NewKey", "v", "3");
  // Deletes the key that held "Kept" before the batch, so the rollback has to restore old rows as
  // well as drop new ones.
  ASSERT_EQ(QxRegDeleteKeyTree(kKey), QX_ERROR_SUCCESS);
  QxRegRollbackBatch();
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\NewKey"));
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues(kKey, &values), QX_ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Kept");

  // A new batch can begin after a rollback. The commit keeps "Added" beside the restored "Kept",
  // which makes two values.
  ASSERT_EQ(QxRegBeginBatch(), QX_ERROR_SUCCESS);
  SetString(kKey, "Added", "2");
  ASSERT_EQ(QxRegCommitBatch(), QX_ERROR_SUCCESS);
  ASSERT_EQ(QxRegListValues(kKey, &values), QX_ERROR_SUCCESS);
  EXPECT_EQ(values.size(), 2u);
#endif
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceBothSucceed) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: forked writers on one SQLite file";
#else
  SetString(kKey, "Start", "1");  // the file exists and is in WAL mode
  const int kWrites = 300;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // The child works on a copy of the parent's memory, so its captured c stays 0 or 1 while the
    // parent's loop moves on.
    children[c] = qxtest::StartChild([&] {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        char name[32];
        // The process number in the name keeps the two sets apart. No write replaces another, so
        // the final count shows any that was lost.
        snprintf(name, sizeof name, "P%d-%d", c, i);
        QxRegKey key = nullptr;
        if (QxRegCreateKey(kKey, &key) != QX_ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        uint32_t v = static_cast<uint32_t>(i);
        if (QxRegSetValue(key, name, QX_REG_DWORD, reinterpret_cast<unsigned char*>(&v), 4) != QX_ERROR_SUCCESS)
          ++failures;
        // "Start" holds "1" and its terminator, 2 bytes, which fit in the 4 of v. Reading after
        // each write mixes readers with the other process's writes.
        uint32_t size = 4;
        if (QxRegQueryValue(key, "Start", nullptr, reinterpret_cast<unsigned char*>(&v), &size) !=
            QX_ERROR_SUCCESS)
          ++failures;
        QxRegCloseKey(key);
      }
      // An exit status carries only 8 bits: 256 failures would arrive as 0 and look like success,
      // so the count stops at 255.
      return failures > 255 ? 255 : failures;
    });
    ASSERT_GE(children[c], 0);
  }
  for (pid_t child : children) EXPECT_EQ(qxtest::WaitChild(child), 0);
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues(kKey, &values), QX_ERROR_SUCCESS);
  // Two times 300 writes and "Start" make 601 values.
  EXPECT_EQ(values.size(), 2u * kWrites + 1);
#endif
}

// The length is given separately because the bytes may contain zeros: strlen would stop after the
// 15 characters of "SQLite format 3". With foreignDatabase set, bytes and length are not used.
struct UnusableCase {
  const char* what;
  bool foreignDatabase;
  const char* bytes;
  size_t length;
};

TEST_F(RegistryTest, UnusableFileFailsEveryCallPrintsOneLineAndStaysUntouched) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the SQLite file that stands in for the registry";
#else
  const UnusableCase cases[] = {
      {"text file", false, "this is not a database, it is a text file\n", 42},
      {"damaged header", false, "SQLite format 3\0\x10\x00garbage garbage garbage garbage garbage garbage", 60},
      {"another program's database", true, nullptr, 0},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = folder_ + "/bad-" + std::to_string(&c - cases) + ".sqlite";
    if (c.foreignDatabase) {
      sqlite3* db = nullptr;
      // A valid SQLite database with somebody else's table. It opens without error, so only a
      // check of its contents can tell that it is not a registry.
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE mail(id INTEGER); INSERT INTO mail VALUES(7);", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    } else {
      std::ofstream(path, std::ios::binary).write(c.bytes, static_cast<std::streamsize>(c.length));
    }
    // Taken after the writer has closed the file, so that it holds the complete contents to
    // compare with at the end.
    std::string before = ReadBytes(path);
    UseFile(path);
    // Capture starts before the first call, because the message may appear only once for all the
    // calls that follow.
    testing::internal::CaptureStdout();
    QxRegKey key = nullptr;
    EXPECT_NE(QxRegOpenKey(kKey, &key), QX_ERROR_SUCCESS);
    EXPECT_NE(QxRegCreateKey(kKey, &key), QX_ERROR_SUCCESS);
    EXPECT_EQ(key, nullptr);
    EXPECT_NE(QxRegBeginBatch(), QX_ERROR_SUCCESS);
    // The empty path is the root, and even that does not exist when the file is unusable.
    EXPECT_FALSE(QxRegKeyExists(""));
    std::vector<QxRegValueRecord> values;
    EXPECT_NE(QxRegListValues(kKey, &values), QX_ERROR_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the text.
    EXPECT_EQ(out.rfind("Registry " + path + " cannot be used (", 0), 0u) << out;
    EXPECT_EQ(ReadBytes(path), before);
    // A non-zero answer means there is no such file. Switching a foreign database to WAL mode
    // could leave one beside it.
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0);
  }
#endif
}

// A file with our mark whose rows were written by something else: NULL
// names, data stored as text or a number, types out of range. Every call
// still answers, and nothing is read through a null pointer.
TEST_F(RegistryTest, ForeignRowsInOurFileReadWithoutACrash) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the SQLite file that stands in for the registry";
#else
  std::string path = folder_ + "/foreign.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite lets a column hold values of other types, so these rows are accepted. The
  // application_id is the mark that lets the layer take the file as its own.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE reg_keys(folded TEXT PRIMARY KEY, parent TEXT, name TEXT) WITHOUT ROWID;"
                         "CREATE TABLE reg_values(key TEXT, folded TEXT, name TEXT, type INTEGER, data BLOB,"
                         " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
                         "PRAGMA application_id = 1364742727;"
                         "INSERT INTO reg_keys VALUES('software', '', NULL);"
                         "INSERT INTO reg_keys VALUES('software\\x', 'software', 'X');"
                         "INSERT INTO reg_values VALUES('software\\x', 'a', NULL, 'text', NULL);"
                         "INSERT INTO reg_values VALUES('software\\x', 'b', 'b', -5, x'41');"
                         "INSERT INTO reg_values VALUES('software\\x', 'c', 'c', 1, 12345);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  UseFile(path);
  std::vector<std::string> names;
  // Only the row whose parent is empty lies under the root. Its NULL name is returned as an empty
  // string and the row is not left out.
  ASSERT_EQ(QxRegListSubkeys("", &names), QX_ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{""});
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues("SOFTWARE\\X", &values), QX_ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "");
  EXPECT_TRUE(values[0].data.empty());
  // The stored type -5 becomes 2^32 - 5 as an unsigned 32-bit number, which is FFFFFFFB in hex.
  EXPECT_EQ(values[1].type, 0xFFFFFFFBu);
  // The number 12345 in the data column is read as its five digits of text.
  EXPECT_EQ(std::string(values[2].data.begin(), values[2].data.end()), "12345");
  QxRegKey key = nullptr;
  ASSERT_EQ(QxRegOpenKey("SOFTWARE\\X", &key), QX_ERROR_SUCCESS);
  unsigned char data[8] = {0};
  uint32_t size = sizeof data;
  EXPECT_EQ(QxRegQueryValue(key, "a", nullptr, data, &size), QX_ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  QxRegCloseKey(key);
#endif
}

TEST_F(RegistryTest, MissingFolderIsRefusedAndAFolderIsNoRegistry) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the SQLite file that stands in for the registry";
#else
  // A mistyped QX_REGISTRY: one line names the missing folder, and no
  // folder is made, by a write either.
  std::string folder = folder_ + "/var/lib/qxbayes";
  UseFile(folder + "/registry.sqlite");
  std::string path, shownFolder;
  EXPECT_EQ(QxRegFileStatus(&path, &shownFolder), QX_REGFILE_NO_FOLDER);
  EXPECT_EQ(shownFolder, folder);
  testing::internal::CaptureStdout();
  QxRegKey key = nullptr;
  // A missing folder is a database error, whereas a missing file in an existing folder just reads
  // as an empty registry.
  EXPECT_EQ(QxRegCreateKey(kKey, &key), QX_ERROR_BADDB);
  EXPECT_NE(QxRegOpenKey(kKey, &key), QX_ERROR_SUCCESS);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the folder " + folder + " does not exist"), std::string::npos) << out;
  // Looks at the topmost missing level, so a folder tree made only in part would be noticed too.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/var"));

  // Here the path exists but is a folder. Switching files makes the layer judge the new path
  // afresh and print a message for it.
  UseFile(folder_);
  testing::internal::CaptureStdout();
  EXPECT_NE(QxRegCreateKey(kKey, &key), QX_ERROR_SUCCESS);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cannot be used"), std::string::npos);
#endif
}

TEST_F(RegistryTest, MissingFileReadsAsEmptyAndIsMadeOnlyWhenAllowed) {
#if defined(_WIN32)
  GTEST_SKIP() << "Linux-only: the SQLite file that stands in for the registry";
#else
  std::string file = folder_ + "/later.sqlite";
  UseFile(file);
  // In a child, so that the permission the tests hold stays as it is.
  int status = qxtest::RunInChild([&]() {
    // With creation forbidden, even a create call must answer that nothing was found and must
    // leave the disk as it was.
    QxRegAllowFileCreation(false);
    std::string path, folder;
    // Each step returns its own number, from 10 to 17, so the status seen by the parent tells
    // which one failed.
    if (QxRegFileStatus(&path, &folder) != QX_REGFILE_ABSENT || path != file) return 10;
    fflush(stdout);
    QxRegKey key = nullptr;
    if (QxRegOpenKey(kKey, &key) != QX_ERROR_FILE_NOT_FOUND) return 11;
    if (QxRegCreateKey(kKey, &key) != QX_ERROR_FILE_NOT_FOUND) return 12;
    if (QxRegKeyExists(kKey)) return 13;
    std::vector<QxRegValueRecord> values;
    if (QxRegListValues(kKey, &values) != QX_ERROR_FILE_NOT_FOUND) return 14;
    if (std::filesystem::exists(file)) return 15;
    // Made by another program meanwhile: the next call reads it.
    if (qxtest::RunInChild([&]() {
          QxRegAllowFileCreation(true);
          // Drops the registry state inherited from the parent process, so the create below works
          // from the new permission.
          QxRegReopen();
          QxRegKey made = nullptr;
          if (QxRegCreateKey(kKey, &made) != QX_ERROR_SUCCESS) return 1;
          QxRegCloseKey(made);
          return 0;
        }) != 0)
      return 16;
    // This process has not reset its layer since it found no file, so success shows that the
    // absence is looked up again on later calls.
    if (QxRegOpenKey(kKey, &key) != QX_ERROR_SUCCESS) return 17;
    QxRegCloseKey(key);
    return 0;
  });
  EXPECT_EQ(status, 0);
#endif
}

}  // namespace
