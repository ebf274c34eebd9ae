// tests/regfile/regfile_test.cpp: .reg files as qxreg imports and exports
// them: the round trip of every kind of value, files as regedit writes them
// (Unicode and REGEDIT4), deletions, and malformed files refused whole with
// their line. Every run is a fresh qxreg process on a private registry file
// (tests/support/qxreg_support.h); qxreg is built for POSIX only.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "tests/support/qxreg_support.h"

#ifndef _WIN32

using namespace qxregtest;

namespace {

// Goes from the filled registry to a file, into a second registry and out to a file again.
// Comparing the trees checks the stored types and bytes; comparing the two files also checks that
// the output depends on nothing but the contents.
TEST_F(QxregTest, ExportThenImportGivesTheSameValues) {
  FillEveryKind();
  Tree before = Snapshot();
  // Without this count, a fill that stored nothing would let two empty trees compare equal below.
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(Run(std::string("export ") + kKeyArg + " '" + File("out.reg") + "'"), 0) << output();
  EXPECT_EQ(output(), "The operation completed successfully.\n");

  // The import goes to a registry file of its own, so the values found there can only have come
  // from out.reg and not from the original keys.
  std::string second = folder_ + "/second.sqlite";
  ASSERT_EQ(Run("import '" + File("out.reg") + "'", "", second), 0) << output();
  Use(second);
  Tree after = Snapshot();
  EXPECT_EQ(after, before);

  // Exported again from the copy, the file comes out byte for byte the same.
  ASSERT_EQ(Run(std::string("export ") + kKeyArg + " '" + File("again.reg") + "'", "", second), 0);
  std::string file = ReadBytes(File("out.reg"));
  EXPECT_EQ(ReadBytes(File("again.reg")), file);

  // The file is as regedit writes it.
  ASSERT_GE(file.size(), 2u);
  // These two bytes are the byte order mark of UTF-16 little-endian.
  EXPECT_EQ(file.substr(0, 2), "\xff\xfe");
  // Most fragments begin with the CR LF of the line before, so a match also proves that the text
  // starts a line. In "multi", 6f,00,6e,00,65,00 is "one", the next 00,00 ends it, and after "two"
  // come its own terminator and the one closing the list. The first line of "long binary" has 18
  // characters of name and prefix, 20 bytes at three characters each and the backslash, 79 in all;
  // one more byte would pass 80.
  const char* lines[] = {
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest]\r\n",
      "\r\n@=\"the default value\"\r\n",
      "\r\n\"plain\"=\"C:\\\\Program Files\\\\Quorvex\\\\dict.txt\"\r\n",
      "\r\n\"quote\\\\and \\\"backslash\\\"\"=\"say \\\"hi\\\" \\\\ bye\\\\\"\r\n",
      "\r\n\"empty\"=\"\"\r\n",
      "\r\n\"dword\"=dword:0000001e\r\n",
      "\r\n\"dword max\"=dword:ffffffff\r\n",
      "\r\n\"short dword\"=hex(4):01,02\r\n",
      "\r\n\"multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\r\n",
      "\r\n\"no terminator\"=hex(1):61,00,62,00,63,00\r\n",
      "\r\n\"zero bytes\"=hex(1):\r\n",
      "\r\n\"empty binary\"=hex:\r\n",
      "\r\n\"odd type\"=hex(12345):78,79,7a\r\n",
      "\r\n\"long binary\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,\\\r\n"
      "  8c,93,9a,a1,",
      "\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Empty]\r\n\r\n",
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Sub Key\\Deeper [1]]\r\n@=\"deep default\"\r\n\r\n",
  };
  for (const char* line : lines) EXPECT_NE(file.find(Utf16(line)), std::string::npos) << line;
  // Windows-1252 letters are written as their Unicode characters.
  EXPECT_NE(file.find(Utf16("\"ansi ") + "\xe9" + '\0' + Utf16("\"=\"caf") + "\xe9" + '\0' + Utf16(" ") +
                      "\xac\x20"),
            std::string::npos);
  // No line of the file is longer than regedit's 80 characters.
  size_t start = 2;
  // Offsets count bytes while the limit counts characters, hence the division by 2. The encoded CR
  // LF takes 4 bytes, and a last line without one is measured up to the end of the file.
  while (start < file.size()) {
    size_t end = file.find(Utf16("\r\n"), start);
    if (end == std::string::npos) end = file.size();
    EXPECT_LE((end - start) / 2, 80u);
    start = end + 4;
  }
}

TEST_F(QxregTest, ImportsAFileAsRegeditWritesIt) {
  std::string fixture = std::string(QX_TEST_DATA) + "/registry/regedit_export.reg";
  ASSERT_EQ(Run("import '" + fixture + "'"), 0) << output();
  EXPECT_EQ(output(), "The operation completed successfully.\n");
  const std::string main = "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER";
  // The explicit lengths keep the zero bytes that a plain literal would lose: "0.0005" is six
  // characters and its terminator, 7 bytes. The list of two addresses is 18 + 1 + 17 + 1 bytes and
  // a final zero, 38.
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"", QX_REG_SZ, std::string("Filter \"MTA\" settings\0", 22)},
      {"Bayesian Filtering Default Dictionary", QX_REG_SZ,
       std::string("C:\\Program Files\\Quorvex\\dictionary.txt\0", 40)},
      {"Bayesian Purge Significance", QX_REG_SZ, std::string("0.0005\0", 7)},
      {"Bayesian Calculation Mode", QX_REG_DWORD, std::string("\x02\0\0\0", 4)},
      {"Auto Train Update Interval", QX_REG_DWORD, std::string("\x1e\0\0\0", 4)},
      {"Good Mail Addresses", QX_REG_MULTI_SZ, std::string("friend@example.com\0*@partner.example\0\0", 38)},
      {"Data Path", QX_REG_EXPAND_SZ, std::string("%ProgramFiles%\\Quorvex\0", 23)},
      {"Blob", QX_REG_BINARY, "\xde\xad\xbe\xef"},
      {"caf\xe9", QX_REG_SZ, std::string("na\xefve \x80\0", 8)},  // stored as ANSI
  };
  for (const Case& c : cases) {
    Value v = Get(main, c.name);
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  // Comparing with four zero bytes checks the length too, so a value with empty data does not pass
  // for a stored zero.
  EXPECT_EQ(Get(main + "\\Counters", "Bayesian Dictionary Current Spam").data, std::string(4, '\0'));
}

TEST_F(QxregTest, ImportsAnsiFileWithDeletions) {
  // The key to be deleted has a subkey, so the deletion has to take the whole tree below it.
  SetSz(std::string(kBase) + "\\Gone\\Below", "x", "1");
  SetSz(kBase, "old", "1");
  SetSz(kBase, "kept", "1");
  SetSz(kBase, "", "default");
  // Deleting a key or value that does not exist must not fail the import. Names match without
  // regard to case: "OLD" removes "old", and the lower-case hklm path reaches the same key. Spaces
  // around the equals sign are accepted, and the two continued lines join into the bytes 01, 02,
  // 03.
  WriteBytes(File("ansi.reg"),
             "REGEDIT4\n"
             "; a comment line\n"
             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Gone]\n"
             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Never There]\n"
             "[hklm\\software\\qxregtest]\n"
             "\"OLD\"=-\n"
             "\"never there\"=-\n"
             "@=-\n"
             "\"path\"=hex(2):25,41,25,00\n"
             "\"caf\xe9\"=\"\xe9t\xe9\"\n"
             "\"wide\" = dword:FFFFFFFF\n"
             "\"bytes\"=hex:01,\\\n"
             "    02,\\\n"
             "  03\n");
  ASSERT_EQ(Run("import '" + File("ansi.reg") + "'"), 0) << output();
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\QxregTest\\Gone"));
  Tree t = Snapshot();
  ASSERT_EQ(t.size(), 1u);
  std::map<std::string, Value> expected = {
      {"kept", {QX_REG_SZ, std::string("1\0", 2)}},
      {"path", {QX_REG_EXPAND_SZ, std::string("%A%\0", 4)}},  // REGEDIT4 text data is ANSI
      {"caf\xe9", {QX_REG_SZ, std::string("\xe9t\xe9\0", 4)}},
      {"wide", {QX_REG_DWORD, "\xff\xff\xff\xff"}},
      {"bytes", {QX_REG_BINARY, "\x01\x02\x03"}},
  };
  // The whole map is compared, so this also proves that "old" and the default value are gone and
  // that "kept", which the file never mentions, survived.
  EXPECT_EQ(t[kBase], expected);
}

TEST_F(QxregTest, MalformedFileIsRefusedWithItsLineAndChangesNothing) {
  FillEveryKind();
  Tree before = Snapshot();
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest]\r\n";
  // Every file first deletes the key and sets a value, so a partial import would show.
  const std::string start = "Windows Registry Editor Version 5.00\r\n\r\n"
                            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest]\r\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest]\r\n"
                            "\"new\"=\"x\"\r\n";
  // The bytes 00 d8 are the code unit D800, a high surrogate, and a carriage return follows where
  // its low half would have to be. The length is given because the first byte is zero.
  std::string utf16BadSurrogate = "\xff\xfe" + Utf16(start) + std::string("\x00\xd8", 2) + Utf16("\r\n");
  struct Case {
    std::string file;
    int line;
  } cases[] = {
      {"", 1},
      {"Windows Registry Editor Version 4.00\r\n[HKLM\\SOFTWARE\\QxregTest]\r\n", 1},
      {"\r\n\r\nnot a header\r\n", 3},
      {start + "\"b\"=dword:xyz\r\n", 6},
      {start + "\"b\"=dword:123456789\r\n", 6},
      {start + "\"b\"=\"not closed\r\n", 6},
      {start + "\"b\"=\"x\" trailing\r\n", 6},
      {start + "\"b\"=\"bad \\q escape\"\r\n", 6},
      {start + "\"b\"=hex:01,2g\r\n", 6},
      {start + "\"b\"=hex:01,,02\r\n", 6},
      {start + "\"b\"=hex:01,\\\r\n", 6},  // continued, but no line follows
      {start + "\"b\"=hex(7):41,00,42\r\n", 6},  // half a UTF-16 character
      {start + "\"b\"=hex(zz):00\r\n", 6},
      {start + "\"b\"=word:1\r\n", 6},
      {start + "\"b\"\r\n", 6},
      {start + "b=\"x\"\r\n", 6},
      {start + "[HKEY_CURRENT_USER\\Software]\r\n", 6},
      {start + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\r\n", 6},
      {start + "[-HKEY_LOCAL_MACHINE]\r\n", 6},
      {start + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest]\r\n\"b\"=\"x\"\r\n", 7},
      {"Windows Registry Editor Version 5.00\r\n\"b\"=\"x\"\r\n", 2},
      {start + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\\\Twice]\r\n", 6},  // the registry refuses it
      {"\xff\xfe" + Utf16(head) + Utf16("\"b\"=\"") + std::string("\x3a\x26", 2) + Utf16("\"\r\n"), 4},
      {utf16BadSurrogate, 6},
      {"\xff\xfe" + Utf16(start) + "x", 6},  // half a UTF-16 code unit at the end
      {"\xfe\xff" + std::string(1, '\0') + "W", 1},  // big-endian
  };
  // One snapshot serves all the cases, because each refused import must leave the registry as it
  // found it. A case that did change something would make the later comparisons fail as well.
  for (const Case& c : cases) {
    WriteBytes(File("bad.reg"), c.file);
    EXPECT_EQ(Run("import '" + File("bad.reg") + "'"), 1) << c.file;
    EXPECT_EQ(output().rfind("ERROR: ", 0), 0u) << output();
    EXPECT_NE(output().find("bad.reg line " + std::to_string(c.line) + ":"), std::string::npos)
        << c.file << "\n" << output();
    EXPECT_NE(output().find("nothing was imported"), std::string::npos) << output();
    EXPECT_EQ(Snapshot(), before) << c.file;
  }
}

TEST_F(QxregTest, ImportOfAMissingOrUnreadableFileFails) {
  // The first path does not exist; the second exists but is a folder, which cannot be read as a
  // file. Both must end in the read error, not in a complaint about a malformed line.
  for (const std::string& path : {File("absent.reg"), folder_}) {
    EXPECT_EQ(Run("import '" + path + "'"), 1);
    EXPECT_EQ(output().rfind("ERROR: cannot read ", 0), 0u) << output();
  }
}

}  // namespace

#endif  // !_WIN32
