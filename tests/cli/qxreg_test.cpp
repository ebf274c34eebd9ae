// tests/cli/qxreg_test.cpp: the qxreg program as an administrator runs it:
// query, add and delete, bad command lines, an unusable registry file (the
// .reg files it imports and exports are tests/regfile's). Every run is a
// fresh qxreg process on a private registry file (tests/support/
// qxreg_support.h). qxreg is built for POSIX only (Windows has reg.exe and
// regedit).
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "tests/support/qxreg_support.h"

#ifndef _WIN32

using namespace qxregtest;

namespace {

// Values and subkeys are set out of order on purpose: the listing must come back with the default
// value first and the rest by name, whatever order they were stored in.
TEST_F(QxregTest, QueryPrintsAsRegExe) {
  const std::string k = kBase;
  SetSz(k, "", "default text");
  SetSz(k, "Name", "C:\\x y");
  // Numbers are stored lowest byte first, so 1e 00 00 00 prints as 0x1e. The explicit length is
  // needed because a plain literal would end at its first zero byte.
  Set(k, "Count", QX_REG_DWORD, std::string("\x1e\0\0\0", 4));
  Set(k, "Bytes", QX_REG_BINARY, std::string("\0\xff\x10", 3));
  Set(k, "List", QX_REG_MULTI_SZ, std::string("a\0b c\0\0", 7));
  // Seven bytes: a, zero, "b c", then the zero that ends the last string and the one that ends the
  // list. The zero between strings prints as a literal \0, and the two at the end are not shown.
  Set(k, "Path", QX_REG_EXPAND_SZ, std::string("%TEMP%\\q\0", 9));
  // The second group of four bytes is the high half, so 10 00 00 00 01 00 00 00 reads as
  // 0x100000010. A value cut to 32 bits would print 0x10.
  Set(k, "Big", QX_REG_QWORD, std::string("\x10\0\0\0\x01\0\0\0", 8));
  SetSz(k + "\\Child", "x", "1");
  // Lower-case "another" must be listed before "Child". In plain byte order 'C' (0x43) would come
  // before 'a' (0x61), so this pair shows that letter case is ignored in sorting.
  SetSz(k + "\\another", "x", "1");
  ASSERT_EQ(Run(std::string("query ") + kKeyArg), 0);
  // Subkeys appear by name, without their own value x: a query does not descend into them.
  EXPECT_EQ(output(),
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\n"
            "    (Default)    REG_SZ    default text\n"
            "    Big    REG_QWORD    0x100000010\n"
            "    Bytes    REG_BINARY    00FF10\n"
            "    Count    REG_DWORD    0x1e\n"
            "    List    REG_MULTI_SZ    a\\0b c\n"
            "    Name    REG_SZ    C:\\x y\n"
            "    Path    REG_EXPAND_SZ    %TEMP%\\q\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\another\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Child\n");
  // The name is matched without regard to letter case, but the output shows it as stored, Count.
  ASSERT_EQ(Run(std::string("query ") + kKeyArg + " /v count"), 0);
  EXPECT_EQ(output(), "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\n    Count    REG_DWORD    0x1e\n\n");
  // Child has no default value. With /ve that is still a success and prints a placeholder, whereas
  // /v with an absent name is an error (see the bad command lines below).
  ASSERT_EQ(Run("query 'HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Child' /ve"), 0);
  EXPECT_EQ(output(),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Child\n    (Default)    REG_SZ    (value not set)\n\n");
}

TEST_F(QxregTest, AddStoresEachTypeAsRegExeDoes) {
  const std::string k = kBase;
  struct Case {
    const char* arguments;  // after "add KEY /v NAME"
    uint32_t type;
    // The exact bytes expected in the registry, terminators included: C:\dict.txt is 11 characters
    // and is stored as 12 bytes. An empty REG_MULTI_SZ is a single zero, and an empty REG_BINARY
    // has no bytes.
    std::string data;
  } cases[] = {
      {"/d 'C:\\dict.txt'", QX_REG_SZ, std::string("C:\\dict.txt\0", 12)},
      {"/t REG_SZ /d ''", QX_REG_SZ, std::string("\0", 1)},
      {"", QX_REG_SZ, std::string("\0", 1)},
      {"/t reg_expand_sz /d '%TEMP%'", QX_REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},
      {"/t REG_MULTI_SZ /d 'a\\0bc'", QX_REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"/t REG_MULTI_SZ /s , /d 'a,bc'", QX_REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"/t REG_MULTI_SZ", QX_REG_MULTI_SZ, std::string("\0", 1)},
      {"/t REG_DWORD /d 30", QX_REG_DWORD, std::string("\x1e\0\0\0", 4)},
      {"/t REG_DWORD /d 0x1E", QX_REG_DWORD, std::string("\x1e\0\0\0", 4)},
      {"/t REG_DWORD /d 4294967295", QX_REG_DWORD, "\xff\xff\xff\xff"},
      {"/t REG_BINARY /d 00ff10", QX_REG_BINARY, std::string("\0\xff\x10", 3)},
      {"/t REG_BINARY", QX_REG_BINARY, ""},
  };
  for (const Case& c : cases) {
    // Every case writes the same value v, so from the second one on the value already exists.
    // Without /f the program would ask, find no answer and exit with 1.
    ASSERT_EQ(Run(std::string("add ") + kKeyArg + " /v v " + c.arguments + " /f"), 0) << c.arguments << output();
    EXPECT_EQ(output(), "The operation completed successfully.\n");
    Value v = Get(k, "v");
    EXPECT_EQ(v.type, c.type) << c.arguments;
    EXPECT_EQ(v.data, c.data) << c.arguments;
  }
  // /ve and a missing /v set the default value; parents are created.
  ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\QxregTest\\New\\Deep' /ve /d top /f"), 0);
  EXPECT_EQ(Get(k + "\\New\\Deep", "").data, std::string("top\0", 4));
  // With no value option nothing is stored, so there is nothing to confirm and /f is not needed.
  ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\QxregTest\\Bare'"), 0);
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTest\\Bare"));
  EXPECT_EQ(Get(k + "\\Bare", "").type, 0xFFFFFFFFu);  // only the key
}

TEST_F(QxregTest, AddOverwritesOnlyWithForceOrAYes) {
  const std::string k = kBase;
  SetSz(k, "v", "old");
  // The second argument of Run is what the program reads as its standard input, here the answer to
  // the overwrite question.
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d new", "No\n"), 1);
  EXPECT_EQ(output().find("Value v exists, overwrite (Yes/No)? "), 0u) << output();
  EXPECT_NE(output().find("ERROR: The operation was canceled by the user."), std::string::npos);
  // End of input counts as a refusal, so a script that forgets /f fails instead of overwriting.
  // The check below covers both this run and the "No" before it.
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d new"), 1);  // no answer at all
  EXPECT_EQ(Get(k, "v").data, std::string("old\0", 4));
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d yes", "yes\n"), 0);
  EXPECT_EQ(Get(k, "v").data, std::string("yes\0", 4));
  // V names the existing v, and the forced write replaces the type as well as the data: a REG_SZ
  // becomes a REG_DWORD.
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v V /t REG_DWORD /d 7 /f"), 0);
  EXPECT_EQ(Get(k, "v").type, static_cast<uint32_t>(QX_REG_DWORD));
  // A new value needs no answer.
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v fresh /d 1"), 0);
  EXPECT_EQ(Get(k, "fresh").data, std::string("1\0", 2));
}

TEST_F(QxregTest, DeleteKeyAndValues) {
  const std::string k = kBase;
  SetSz(k, "a", "1");
  SetSz(k, "b", "2");
  SetSz(k, "", "d");
  SetSz(k + "\\Sub\\Deeper", "x", "1");
  // This key shares the whole text of the base key as a prefix, so a delete that compared plain
  // prefixes without the separator would take it too.
  SetSz("SOFTWARE\\QxregTestSibling", "x", "1");

  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /v A /f"), 0) << output();
  EXPECT_EQ(Get(k, "a").type, 0xFFFFFFFFu);
  // /f suppresses the question, not the error: deleting the same value a second time fails because
  // it is already gone.
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /v a /f"), 1);
  EXPECT_EQ(output(), "ERROR: The system was unable to find the specified registry key or value.\n");
  // /ve takes the default value alone, so b must still be there two checks later.
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /ve /f"), 0);
  EXPECT_EQ(Get(k, "").type, 0xFFFFFFFFu);
  EXPECT_EQ(Get(k, "b").type, static_cast<uint32_t>(QX_REG_SZ));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /va", "n\n"), 1);  // asked, refused
  EXPECT_EQ(Get(k, "b").type, static_cast<uint32_t>(QX_REG_SZ));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /va /f"), 0);
  EXPECT_EQ(Snapshot()[k].size(), 0u);
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTest\\Sub\\Deeper"));  // values only

  // Without a value option the target is the key with its whole subtree. A refusal leaves it in
  // place, and the "Yes" below removes Sub\Deeper along with it.
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg, "no\n"), 1);
  EXPECT_TRUE(QxRegKeyExists(kBase));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg, "Yes\n"), 0);
  EXPECT_FALSE(QxRegKeyExists(kBase));
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\QxregTest\\Sub\\Deeper"));
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTestSibling"));  // a longer name is another key
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /f"), 1);
  // rfind with position 0 can match at the start alone, so the output must begin with the error
  // text, not merely contain it.
  EXPECT_EQ(output().rfind("ERROR: ", 0), 0u);
}

TEST_F(QxregTest, BadCommandLinesFailWithAnErrorLine) {
  // Fills the registry first, so that the snapshot compared at the end would show a value changed
  // or lost by a rejected command.
  FillEveryKind();
  Tree before = Snapshot();
  const std::string key = kKeyArg;
  // Several rows sit just past a limit: 4294967296 is one more than a REG_DWORD holds, 0x has no
  // digits, 123 is an odd number of hex digits, ab is a separator of two characters, and the
  // doubled backslash leaves an empty key name. Many carry /f so that the failure cannot come from
  // an unanswered question.
  const char* const cases[] = {
      "",
      "frobnicate",
      "query",
      "query 'HKCU\\Software'",
      "query 'HKLM\\SOFTWARE\\Absent'",
      "query 'HKLM\\SOFTWARE\\QxregTest' /v absent",
      "query 'HKLM\\SOFTWARE\\QxregTest' /z",
      "query 'HKLM\\SOFTWARE\\QxregTest' /t REG_SZ",
      "add",
      "add 'HKCU\\Software\\X' /v a /d 1 /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /v b /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_FOO /d 1 /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_DWORD /d 12x /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_DWORD /d 4294967296 /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_DWORD /d 0x /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_BINARY /d 0g /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /t REG_BINARY /d 123 /f",
      "add 'HKLM\\SOFTWARE\\QxregTest\\\\Twice' /v a /d 1 /f",
      "add 'HKLM\\SOFTWARE\\QxregTest' /v a /s ab /d 1 /f",
      "delete 'HKLM\\SOFTWARE\\Absent' /f",
      "delete 'HKLM' /f",
      "delete 'HKLM\\SOFTWARE\\QxregTest' /v a /va /f",
      "delete 'HKLM\\SOFTWARE\\QxregTest' /d x /f",
      "import",
      "import a.reg b.reg",
      "export 'HKLM\\SOFTWARE\\QxregTest'",
      "export 'HKLM\\SOFTWARE\\Absent' x.reg",
      "export 'HKCU\\Software' x.reg",
      "export 'HKLM\\SOFTWARE\\QxregTest' x.reg /z",
  };
  for (const char* arguments : cases) {
    EXPECT_EQ(Run(arguments), 1) << arguments;
    EXPECT_EQ(output().rfind("ERROR: ", 0), 0u) << arguments << "\n" << output();
  }
  // An export to a folder that does not exist, or onto a folder, fails too.
  for (const std::string& target : {File("absent/x.reg"), folder_}) {
    EXPECT_EQ(Run("export " + key + " '" + target + "'"), 1) << target;
    EXPECT_EQ(output().rfind("ERROR: cannot write ", 0), 0u) << output();
  }
  // Arguments must be checked before anything is written: a command that stored its value and then
  // failed on a later option would show up here.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\Absent"));

  ASSERT_EQ(Run("--help"), 0);
  for (const char* word : {"query KEY", "add KEY", "delete KEY", "import FILE.reg", "export KEY FILE.reg",
                           "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_BINARY", "/f", "ERROR:", "QX_REGISTRY"})
    EXPECT_NE(output().find(word), std::string::npos) << word;
}

TEST_F(QxregTest, UnusableRegistryFailsEveryCommandAndStaysUntouched) {
  std::string bad = File("bad.sqlite");
  const std::string text = "not a database, just text that fills the header area of a file........\n";
  WriteBytes(bad, text);
  // A valid import file, so the import below can fail on nothing but the registry itself.
  WriteBytes(File("ok.reg"), "REGEDIT4\n[HKLM\\SOFTWARE\\X]\n\"a\"=\"1\"\n");
  const std::string commands[] = {
      "query 'HKLM\\SOFTWARE'", "add 'HKLM\\SOFTWARE\\X' /v a /d 1 /f", "delete 'HKLM\\SOFTWARE\\X' /f",
      "import '" + File("ok.reg") + "'", "export 'HKLM\\SOFTWARE' '" + File("x.reg") + "'"};
  for (const std::string& c : commands) {
    // The third argument of Run replaces the fixture's registry file with the one given.
    EXPECT_EQ(Run(c, "", bad), 1) << c;
    EXPECT_NE(output().find("cannot be used"), std::string::npos) << c << "\n" << output();
    EXPECT_NE(output().find("ERROR: "), std::string::npos) << c << "\n" << output();
  }
  // The file must be byte for byte the same: an unusable registry is neither repaired nor replaced
  // by a new one.
  EXPECT_EQ(ReadBytes(bad), text);
  EXPECT_FALSE(std::ifstream(File("x.reg")).good());
}

TEST_F(QxregTest, OnlyWritesMakeTheFileAndNoCommandMakesAFolder) {
  // No file yet: the reading commands say so and make none.
  const std::string reads[] = {"query 'HKLM\\SOFTWARE'", "delete 'HKLM\\SOFTWARE\\X' /f",
                               "export 'HKLM\\SOFTWARE' '" + File("x.reg") + "'"};
  // These runs must come before the add below, which creates the file. Delete belongs with them
  // because a registry that does not exist has nothing to remove.
  for (const std::string& c : reads) {
    EXPECT_EQ(Run(c), 1) << c;
    EXPECT_NE(output().find("ERROR: The registry " + registry_ + " does not exist yet"), std::string::npos)
        << c << "\n" << output();
    EXPECT_FALSE(std::ifstream(registry_).good()) << c;
  }
  EXPECT_EQ(Run("add 'HKLM\\SOFTWARE\\X' /v a /d 1 /f"), 0) << output();
  EXPECT_TRUE(std::ifstream(registry_).good());
  WriteBytes(File("ok.reg"), "REGEDIT4\n[HKLM\\SOFTWARE\\X]\n\"a\"=\"1\"\n");
  // Import gets a path of its own, since the add above has already created the fixture's registry
  // and would hide whether import can make one.
  std::string fresh = File("imported.sqlite");
  EXPECT_EQ(Run("import '" + File("ok.reg") + "'", "", fresh), 0) << output();
  EXPECT_TRUE(std::ifstream(fresh).good());

  // A QX_REGISTRY whose folder is missing: refused by every command, with
  // the folder named, and nothing made.
  const std::string commands[] = {reads[0], reads[1], reads[2], "add 'HKLM\\SOFTWARE\\X' /v a /d 1 /f",
                                  "import '" + File("ok.reg") + "'"};
  // One path is absolute, the other lies two missing levels below the test folder. Even add and
  // import, which may create the file, must not create its folder.
  for (const std::string& folder : {std::string("/nonexistent/dir"), File("no/such")}) {
    for (const std::string& c : commands) {
      EXPECT_EQ(Run(c, "", folder + "/reg.sqlite"), 1) << c;
      EXPECT_NE(output().find("its folder " + folder + " does not exist"), std::string::npos)
          << c << "\n" << output();
    }
  }
  EXPECT_FALSE(std::ifstream("/nonexistent").good());
  // Looks for the topmost missing folder, so a path made only in part would be noticed too.
  EXPECT_FALSE(std::ifstream(File("no")).good());
}

}  // namespace

#else

// A plain TEST without the registry fixture, so a Windows run reports a skip instead of silently
// having no qxreg tests.
TEST(QxregTest, BuiltForPosixOnly) { GTEST_SKIP() << "qxreg is not built on Windows, which has reg.exe"; }

#endif
