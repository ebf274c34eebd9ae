// tests/cli/qxreg_test.cpp: the qxreg program as an administrator runs it.
// Every run is a fresh qxreg process on a private registry file; what it did
// is checked through the registry calls of this process (QX_REGISTRY plus
// QxRegReopen), so types and data bytes are compared exactly. qxreg is
// built for POSIX only (Windows has reg.exe and regedit).
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"

#ifndef _WIN32

namespace {

const char kBase[] = "SOFTWARE\\QxregTest";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ASCII text as UTF-16LE bytes, for looking into exported files.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

std::string Bytes(const std::vector<unsigned char>& data) { return std::string(data.begin(), data.end()); }

// One key of a registry tree: its values, compared by name, type and bytes.
struct Value {
  uint32_t type;
  std::string data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
};
typedef std::map<std::string, std::map<std::string, Value>> Tree;  // key path -> name -> value

void Collect(const std::string& path, Tree* tree) {
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues(path.c_str(), &values), QX_ERROR_SUCCESS) << path;
  std::map<std::string, Value>& key = (*tree)[path];
  for (const QxRegValueRecord& v : values) key[v.name] = Value{v.type, Bytes(v.data)};
  std::vector<std::string> subkeys;
  ASSERT_EQ(QxRegListSubkeys(path.c_str(), &subkeys), QX_ERROR_SUCCESS) << path;
  for (const std::string& s : subkeys) Collect(path + "\\" + s, tree);
}

void PrintTo(const Value& v, std::ostream* os) {
  *os << "type " << v.type << " data";
  for (unsigned char c : v.data) *os << ' ' << static_cast<int>(c);
}

class QxregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxregtool.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    registry_ = folder_ + "/registry.sqlite";
    Use(registry_);
  }
  void TearDown() override {
    QxRegReopen();
    unsetenv("QX_REGISTRY");
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Points this process's registry calls at a file.
  void Use(const std::string& path) {
    setenv("QX_REGISTRY", path.c_str(), 1);
    QxRegReopen();
  }

  // Runs qxreg with arguments (already quoted for the shell) on a registry
  // file, answering input on standard input; output() is what it printed.
  int Run(const std::string& arguments, const std::string& input = "", const std::string& registry = "") {
    WriteBytes(folder_ + "/in.txt", input);
    std::string command = "QX_REGISTRY='" + (registry.empty() ? registry_ : registry) + "' '" +
                          std::string(QX_BUILD_DIR) + "/qxreg' " + arguments + " <'" + folder_ +
                          "/in.txt' >'" + folder_ + "/out.txt' 2>&1";
    int status = std::system(command.c_str());
    output_ = ReadBytes(folder_ + "/out.txt");
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  const std::string& output() const { return output_; }

  std::string File(const char* name) { return folder_ + "/" + name; }

  void Set(const std::string& key, const char* name, uint32_t type, const std::string& data) {
    QxRegKey k = nullptr;
    ASSERT_EQ(QxRegCreateKey(key.c_str(), &k), QX_ERROR_SUCCESS);
    ASSERT_EQ(QxRegSetValue(k, name, type, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<uint32_t>(data.size())),
              QX_ERROR_SUCCESS);
    QxRegCloseKey(k);
  }
  void SetSz(const std::string& key, const char* name, const std::string& text) {
    Set(key, name, QX_REG_SZ, text + std::string(1, '\0'));
  }

  // The value as stored; type 0xFFFFFFFF when it is not there.
  Value Get(const std::string& key, const char* name) {
    Value v{0xFFFFFFFFu, ""};
    QxRegKey k = nullptr;
    if (QxRegOpenKey(key.c_str(), &k) != QX_ERROR_SUCCESS) return v;
    uint32_t size = 0, type = 0;
    if (QxRegQueryValue(k, name, &type, nullptr, &size) == QX_ERROR_SUCCESS) {
      std::vector<unsigned char> data(size + 1);
      if (QxRegQueryValue(k, name, &type, data.data(), &size) == QX_ERROR_SUCCESS) {
        v.type = type;
        v.data.assign(reinterpret_cast<char*>(data.data()), size);
      }
    }
    QxRegCloseKey(k);
    return v;
  }

  Tree Snapshot(const std::string& path = kBase) {
    Tree tree;
    if (QxRegKeyExists(path.c_str())) Collect(path, &tree);
    return tree;
  }

  // Fills the test key with every kind of value that an export must carry.
  void FillEveryKind() {
    const std::string k = kBase;
    SetSz(k, "", "the default value");
    SetSz(k, "plain", "C:\\Program Files\\Quorvex\\dict.txt");
    SetSz(k, "quote\\and \"backslash\"", "say \"hi\" \\ bye\\");
    SetSz(k, "empty", "");
    SetSz(k, "ansi \xe9", "caf\xe9 \x80 \x81");  // Windows-1252 letters, an unassigned byte
    Set(k, "inner nul", QX_REG_SZ, std::string("a\0b\0", 4));
    Set(k, "no terminator", QX_REG_SZ, "abc");
    Set(k, "zero bytes", QX_REG_SZ, "");
    Set(k, "line\nfeed", QX_REG_SZ, std::string("one\ntwo\r\0", 9));
    Set(k, "expand", QX_REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15));
    Set(k, "multi", QX_REG_MULTI_SZ, std::string("one\0two\0\0", 9));
    Set(k, "dword", QX_REG_DWORD, std::string("\x1e\0\0\0", 4));
    Set(k, "dword max", QX_REG_DWORD, "\xff\xff\xff\xff");
    Set(k, "short dword", QX_REG_DWORD, std::string("\x01\x02", 2));
    Set(k, "qword", QX_REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8));
    Set(k, "none", QX_REG_NONE, "\x05");
    Set(k, "odd type", 0x12345, "xyz");
    std::string binary;
    for (int i = 0; i < 200; ++i) binary.push_back(static_cast<char>(i * 7));
    Set(k, "long binary", QX_REG_BINARY, binary);
    Set(k, "empty binary", QX_REG_BINARY, "");
    SetSz(k + "\\Sub Key", "inside", "x");
    SetSz(k + "\\Sub Key\\Deeper [1]", "", "deep default");
    QxRegKey empty = nullptr;
    ASSERT_EQ(QxRegCreateKey((k + "\\Empty").c_str(), &empty), QX_ERROR_SUCCESS);
    QxRegCloseKey(empty);
  }

  std::string folder_;
  std::string registry_;
  std::string output_;
};

const char kKeyArg[] = "'HKLM\\SOFTWARE\\QxregTest'";

TEST_F(QxregTest, ExportThenImportGivesTheSameValues) {
  FillEveryKind();
  Tree before = Snapshot();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(Run(std::string("export ") + kKeyArg + " '" + File("out.reg") + "'"), 0) << output();
  EXPECT_EQ(output(), "The operation completed successfully.\n");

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
  EXPECT_EQ(file.substr(0, 2), "\xff\xfe");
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
  EXPECT_EQ(Get(main + "\\Counters", "Bayesian Dictionary Current Spam").data, std::string(4, '\0'));
}

TEST_F(QxregTest, ImportsAnsiFileWithDeletions) {
  SetSz(std::string(kBase) + "\\Gone\\Below", "x", "1");
  SetSz(kBase, "old", "1");
  SetSz(kBase, "kept", "1");
  SetSz(kBase, "", "default");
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
  for (const std::string& path : {File("absent.reg"), folder_}) {
    EXPECT_EQ(Run("import '" + path + "'"), 1);
    EXPECT_EQ(output().rfind("ERROR: cannot read ", 0), 0u) << output();
  }
}

TEST_F(QxregTest, QueryPrintsAsRegExe) {
  const std::string k = kBase;
  SetSz(k, "", "default text");
  SetSz(k, "Name", "C:\\x y");
  Set(k, "Count", QX_REG_DWORD, std::string("\x1e\0\0\0", 4));
  Set(k, "Bytes", QX_REG_BINARY, std::string("\0\xff\x10", 3));
  Set(k, "List", QX_REG_MULTI_SZ, std::string("a\0b c\0\0", 7));
  Set(k, "Path", QX_REG_EXPAND_SZ, std::string("%TEMP%\\q\0", 9));
  Set(k, "Big", QX_REG_QWORD, std::string("\x10\0\0\0\x01\0\0\0", 8));
  SetSz(k + "\\Child", "x", "1");
  SetSz(k + "\\another", "x", "1");
  ASSERT_EQ(Run(std::string("query ") + kKeyArg), 0);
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
  ASSERT_EQ(Run(std::string("query ") + kKeyArg + " /v count"), 0);
  EXPECT_EQ(output(), "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\n    Count    REG_DWORD    0x1e\n\n");
  ASSERT_EQ(Run("query 'HKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Child' /ve"), 0);
  EXPECT_EQ(output(),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\QxregTest\\Child\n    (Default)    REG_SZ    (value not set)\n\n");
}

TEST_F(QxregTest, AddStoresEachTypeAsRegExeDoes) {
  const std::string k = kBase;
  struct Case {
    const char* arguments;  // after "add KEY /v NAME"
    uint32_t type;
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
    ASSERT_EQ(Run(std::string("add ") + kKeyArg + " /v v " + c.arguments + " /f"), 0) << c.arguments << output();
    EXPECT_EQ(output(), "The operation completed successfully.\n");
    Value v = Get(k, "v");
    EXPECT_EQ(v.type, c.type) << c.arguments;
    EXPECT_EQ(v.data, c.data) << c.arguments;
  }
  // /ve and a missing /v set the default value; parents are created.
  ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\QxregTest\\New\\Deep' /ve /d top /f"), 0);
  EXPECT_EQ(Get(k + "\\New\\Deep", "").data, std::string("top\0", 4));
  ASSERT_EQ(Run("add 'HKLM\\SOFTWARE\\QxregTest\\Bare'"), 0);
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTest\\Bare"));
  EXPECT_EQ(Get(k + "\\Bare", "").type, 0xFFFFFFFFu);  // only the key
}

TEST_F(QxregTest, AddOverwritesOnlyWithForceOrAYes) {
  const std::string k = kBase;
  SetSz(k, "v", "old");
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d new", "No\n"), 1);
  EXPECT_EQ(output().find("Value v exists, overwrite (Yes/No)? "), 0u) << output();
  EXPECT_NE(output().find("ERROR: The operation was canceled by the user."), std::string::npos);
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d new"), 1);  // no answer at all
  EXPECT_EQ(Get(k, "v").data, std::string("old\0", 4));
  EXPECT_EQ(Run(std::string("add ") + kKeyArg + " /v v /d yes", "yes\n"), 0);
  EXPECT_EQ(Get(k, "v").data, std::string("yes\0", 4));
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
  SetSz("SOFTWARE\\QxregTestSibling", "x", "1");

  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /v A /f"), 0) << output();
  EXPECT_EQ(Get(k, "a").type, 0xFFFFFFFFu);
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /v a /f"), 1);
  EXPECT_EQ(output(), "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /ve /f"), 0);
  EXPECT_EQ(Get(k, "").type, 0xFFFFFFFFu);
  EXPECT_EQ(Get(k, "b").type, static_cast<uint32_t>(QX_REG_SZ));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /va", "n\n"), 1);  // asked, refused
  EXPECT_EQ(Get(k, "b").type, static_cast<uint32_t>(QX_REG_SZ));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /va /f"), 0);
  EXPECT_EQ(Snapshot()[k].size(), 0u);
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTest\\Sub\\Deeper"));  // values only

  EXPECT_EQ(Run(std::string("delete ") + kKeyArg, "no\n"), 1);
  EXPECT_TRUE(QxRegKeyExists(kBase));
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg, "Yes\n"), 0);
  EXPECT_FALSE(QxRegKeyExists(kBase));
  EXPECT_FALSE(QxRegKeyExists("SOFTWARE\\QxregTest\\Sub\\Deeper"));
  EXPECT_TRUE(QxRegKeyExists("SOFTWARE\\QxregTestSibling"));  // a longer name is another key
  EXPECT_EQ(Run(std::string("delete ") + kKeyArg + " /f"), 1);
  EXPECT_EQ(output().rfind("ERROR: ", 0), 0u);
}

TEST_F(QxregTest, BadCommandLinesFailWithAnErrorLine) {
  FillEveryKind();
  Tree before = Snapshot();
  const std::string key = kKeyArg;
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
  WriteBytes(File("ok.reg"), "REGEDIT4\n[HKLM\\SOFTWARE\\X]\n\"a\"=\"1\"\n");
  const std::string commands[] = {
      "query 'HKLM\\SOFTWARE'", "add 'HKLM\\SOFTWARE\\X' /v a /d 1 /f", "delete 'HKLM\\SOFTWARE\\X' /f",
      "import '" + File("ok.reg") + "'", "export 'HKLM\\SOFTWARE' '" + File("x.reg") + "'"};
  for (const std::string& c : commands) {
    EXPECT_EQ(Run(c, "", bad), 1) << c;
    EXPECT_NE(output().find("cannot be used"), std::string::npos) << c << "\n" << output();
    EXPECT_NE(output().find("ERROR: "), std::string::npos) << c << "\n" << output();
  }
  EXPECT_EQ(ReadBytes(bad), text);
  EXPECT_FALSE(std::ifstream(File("x.reg")).good());
}

}  // namespace

#else

TEST(QxregTest, BuiltForPosixOnly) { GTEST_SKIP() << "qxreg is not built on Windows, which has reg.exe"; }

#endif
