// platform/win32/registry.cpp: the registry calls over the real Windows registry.
// Keys live under HKEY_LOCAL_MACHINE. A test seam stays in the shipped DLL:
// when the environment variable QX_REGISTRY is set, a private key
// HKEY_CURRENT_USER\Software\QxbayesTest\<the path, separators as _> stands in
// for HKEY_LOCAL_MACHINE, so parallel tests never share or touch the machine's
// settings; the file QX_REGISTRY names marks the key's lifetime (missing:
// the key starts empty). It cannot move to the test library: the tests load
// the very qxbayes.dll, qxhost.exe and qxcorpus.exe that ship, and the
// README tells that a production server must not set it. No transaction
// exists here: the batch calls only report success.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace {

struct Root {
  HKEY hive;
  std::string prefix;  // ends with a backslash when not empty
  bool usable;
};

std::mutex gFreshLock;

// The file that QX_REGISTRY names stands for the private key's lifetime, as
// the database file does on POSIX: when it is not there the key starts
// empty and an empty marker file is made; a file with content (or a path
// that cannot be a file) is a registry that cannot be used.
bool PrepareTestKey(const char* file, const std::string& key) {
  std::lock_guard<std::mutex> hold(gFreshLock);
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (GetFileAttributesExA(file, GetFileExInfoStandard, &info))
    return !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nFileSizeLow == 0 &&
           info.nFileSizeHigh == 0;
  RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
  HANDLE h = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(h);
  return true;
}

// HKEY_LOCAL_MACHINE, or the test runs' private key (the seam above).
Root CurrentRoot() {
  const char* env = std::getenv("QX_REGISTRY");
  if (env == nullptr || env[0] == 0) return Root{HKEY_LOCAL_MACHINE, "", true};
  // The whole path names the key (test folders differ; file names do not),
  // with the characters a key name cannot hold replaced; the tail is kept
  // when it is longer than a key name may be.
  std::string name;
  for (const char* p = env; *p; ++p) name += (*p == '/' || *p == '\\' || *p == ':') ? '_' : *p;
  if (name.size() > 200) name = name.substr(name.size() - 200);
  std::string key = "Software\\QxbayesTest\\" + name;
  bool usable = PrepareTestKey(env, key);
  return Root{HKEY_CURRENT_USER, key + "\\", usable};
}

std::string Full(const Root& root, const char* path) { return root.prefix + (path ? path : ""); }

HKEY ToHkey(QxRegKey key) { return reinterpret_cast<HKEY>(key); }

bool LessNoCase(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str()) < 0;
}

}  // namespace

long QxRegOpenKey(const char* path, QxRegKey* key) {
  *key = nullptr;
  Root root = CurrentRoot();
  if (!root.usable) return ERROR_BADDB;
  HKEY h = nullptr;
  long rc = RegOpenKeyExA(root.hive, Full(root, path).c_str(), 0, KEY_QUERY_VALUE, &h);
  if (rc == ERROR_SUCCESS) *key = reinterpret_cast<QxRegKey>(h);
  return rc;
}

// The key paths the POSIX layer takes, so both refuse the same ones (Windows
// versions differ on them): at most 1,023 characters, no leading backslash,
// elements of 1 to 255 characters; trailing backslashes are ignored.
static bool SoundKeyPath(const char* path) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '\\') --n;
  if (n > 1023 || (n > 0 && path[0] == '\\')) return false;
  size_t element = 0;
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == '\\') {
      if (element == 0) return false;
      element = 0;
    } else if (++element > 255) {
      return false;
    }
  }
  return true;
}

long QxRegCreateKey(const char* path, QxRegKey* key) {
  *key = nullptr;
  if (path == nullptr || !SoundKeyPath(path)) return ERROR_INVALID_PARAMETER;
  Root root = CurrentRoot();
  if (!root.usable) return ERROR_BADDB;
  HKEY h = nullptr;
  long rc = RegCreateKeyExA(root.hive, Full(root, path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS) *key = reinterpret_cast<QxRegKey>(h);
  return rc;
}

void QxRegCloseKey(QxRegKey key) {
  if (key != nullptr) RegCloseKey(ToHkey(key));
}

long QxRegQueryValue(QxRegKey key, const char* name, uint32_t* type, unsigned char* data,
                     uint32_t* size) {
  DWORD t = 0;
  DWORD s = size ? *size : 0;
  long rc = RegQueryValueExA(ToHkey(key), name, nullptr, &t, data, size ? &s : nullptr);
  if (type) *type = t;
  if (size) *size = s;
  return rc;
}

long QxRegSetValue(QxRegKey key, const char* name, uint32_t type, const unsigned char* data,
                   uint32_t size) {
  return RegSetValueExA(ToHkey(key), name, 0, type, data, size);
}

long QxRegDeleteValue(QxRegKey key, const char* name) {
  return RegDeleteValueA(ToHkey(key), name);
}

long QxRegListSubkeys(const char* path, std::vector<std::string>* names) {
  names->clear();
  Root root = CurrentRoot();
  if (!root.usable) return ERROR_BADDB;
  HKEY h = nullptr;
  long rc = RegOpenKeyExA(root.hive, Full(root, path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &h);
  if (rc != ERROR_SUCCESS) return rc;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = sizeof name;
    if (RegEnumKeyExA(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names->push_back(std::string(name, len));
  }
  RegCloseKey(h);
  std::sort(names->begin(), names->end(), LessNoCase);
  return ERROR_SUCCESS;
}

long QxRegListValues(const char* path, std::vector<QxRegValueRecord>* values) {
  values->clear();
  Root root = CurrentRoot();
  if (!root.usable) return ERROR_BADDB;
  HKEY h = nullptr;
  long rc = RegOpenKeyExA(root.hive, Full(root, path).c_str(), 0, KEY_QUERY_VALUE, &h);
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD nameLen = sizeof name;
    DWORD type = 0, dataLen = 0;
    if (RegEnumValueA(h, i, name, &nameLen, nullptr, &type, nullptr, &dataLen) != ERROR_SUCCESS) break;
    QxRegValueRecord record;
    record.name.assign(name, nameLen);
    record.type = type;
    record.data.resize(dataLen);
    DWORD got = dataLen;
    DWORD t2 = 0;
    if (RegQueryValueExA(h, record.name.c_str(), nullptr, &t2, dataLen ? record.data.data() : nullptr,
                         &got) == ERROR_SUCCESS)
      record.data.resize(got);
    values->push_back(record);
  }
  RegCloseKey(h);
  std::sort(values->begin(), values->end(),
            [](const QxRegValueRecord& a, const QxRegValueRecord& b) { return LessNoCase(a.name, b.name); });
  return ERROR_SUCCESS;
}

bool QxRegKeyExists(const char* path) {
  QxRegKey key = nullptr;
  if (QxRegOpenKey(path, &key) != ERROR_SUCCESS) return false;
  QxRegCloseKey(key);
  return true;
}

long QxRegDeleteKeyTree(const char* path) {
  Root root = CurrentRoot();
  if (!root.usable) return ERROR_BADDB;
  // With a subkey named, RegDeleteTreeA removes that key and all below it.
  return RegDeleteTreeA(root.hive, Full(root, path).c_str());
}

long QxRegBeginBatch() { return ERROR_SUCCESS; }
long QxRegCommitBatch() { return ERROR_SUCCESS; }
void QxRegRollbackBatch() {}
