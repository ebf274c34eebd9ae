// tests/support/qxreg_support.h: the qxreg program run as an administrator
// runs it, for the suites of the registry tool and of the .reg files.
// Every run is a fresh qxreg process on a private registry file in a
// private folder; what it did is checked through the registry calls of this
// process (QX_REGISTRY plus QxRegReopen), so types and data bytes are
// compared exactly, key by key (a Tree). qxreg is built for POSIX only.
#pragma once

#ifndef _WIN32

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "platform/registry_seams.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace qxregtest {

inline const char kBase[] = "SOFTWARE\\QxregTest";

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ASCII text as UTF-16LE bytes, for looking into exported files.
inline std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

inline std::string Bytes(const std::vector<unsigned char>& data) { return std::string(data.begin(), data.end()); }

// One key of a registry tree: its values, compared by name, type and bytes.
struct Value {
  uint32_t type;
  std::string data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
};
typedef std::map<std::string, std::map<std::string, Value>> Tree;  // key path -> name -> value

inline void Collect(const std::string& path, Tree* tree) {
  std::vector<QxRegValueRecord> values;
  ASSERT_EQ(QxRegListValues(path.c_str(), &values), QX_ERROR_SUCCESS) << path;
  std::map<std::string, Value>& key = (*tree)[path];
  for (const QxRegValueRecord& v : values) key[v.name] = Value{v.type, Bytes(v.data)};
  std::vector<std::string> subkeys;
  ASSERT_EQ(QxRegListSubkeys(path.c_str(), &subkeys), QX_ERROR_SUCCESS) << path;
  for (const std::string& s : subkeys) Collect(path + "\\" + s, tree);
}

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << "type " << v.type << " data";
  for (unsigned char c : v.data) *os << ' ' << static_cast<int>(c);
}

class QxregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.made());
    folder_ = temp_.path();
    registry_ = folder_ + "/registry.sqlite";
    Use(registry_);
  }
  void TearDown() override {
    QxRegReopen();
    unsetenv("QX_REGISTRY");
    ASSERT_TRUE(temp_.Remove());
  }

  // Points this process's registry calls at a file.
  void Use(const std::string& path) { qxtest::UseRegistryFile(path); }

  // Runs qxreg with arguments (already quoted for the shell) on a registry
  // file, answering input on standard input; output() is what it printed.
  int Run(const std::string& arguments, const std::string& input = "", const std::string& registry = "") {
    WriteBytes(folder_ + "/in.txt", input);
    std::string command = "QX_REGISTRY='" + (registry.empty() ? registry_ : registry) + "' '" +
                          std::string(QX_BUILD_DIR) + "/qxreg' " + arguments;
    int status = qxtest::RunProgram(command, folder_ + "/in.txt", folder_ + "/out.txt");
    output_ = ReadBytes(folder_ + "/out.txt");
    return status;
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

  qxtest::TempFolder temp_{"qxregtool"};
  std::string folder_;
  std::string registry_;
  std::string output_;
};

inline const char kKeyArg[] = "'HKLM\\SOFTWARE\\QxregTest'";

}  // namespace qxregtest

#endif  // !_WIN32
