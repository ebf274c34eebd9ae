// platform/registry.h: the registry under HKEY_LOCAL_MACHINE, as the filter sees it.
// Calls mirror RegCreateKeyExA / RegOpenKeyExA / RegQueryValueExA /
// RegSetValueExA and return Windows error codes (QX_ERROR_*), so the size rules
// are the same on every platform: a query whose buffer is too small fails
// with QX_ERROR_MORE_DATA and reports the size needed; string data carries its
// terminating NUL as RegSetValueExA stores it. Keys are "SOFTWARE\..." paths
// relative to HKEY_LOCAL_MACHINE; keys and value names compare without regard
// to ASCII case. The empty value name is the key's default value.
#pragma once

#include <cstdint>

enum : uint32_t {
  QX_REG_NONE = 0,
  QX_REG_SZ = 1,
  QX_REG_EXPAND_SZ = 2,
  QX_REG_BINARY = 3,
  QX_REG_DWORD = 4,
  QX_REG_MULTI_SZ = 7,
  QX_REG_QWORD = 11,
};

enum : long {
  QX_ERROR_SUCCESS = 0,
  QX_ERROR_FILE_NOT_FOUND = 2,
  QX_ERROR_ACCESS_DENIED = 5,
  QX_ERROR_INVALID_HANDLE = 6,
  QX_ERROR_NOT_ENOUGH_MEMORY = 8,
  QX_ERROR_INVALID_PARAMETER = 87,
  QX_ERROR_MORE_DATA = 234,
  QX_ERROR_NO_MORE_ITEMS = 259,
  QX_ERROR_BADDB = 1009,
  QX_ERROR_KEY_DELETED = 1018,
};

// An open key; null is no key.
typedef struct QxRegKeyRec* QxRegKey;

// Opens an existing key for reading values. QX_ERROR_FILE_NOT_FOUND when absent.
long QxRegOpenKey(const char* path, QxRegKey* key);
// Opens the key, creating it and every missing parent key first.
long QxRegCreateKey(const char* path, QxRegKey* key);
void QxRegCloseKey(QxRegKey key);

// As RegQueryValueExA: *size holds the bytes available in data on entry and the
// bytes of the value's data on return. data may be null to ask for the size
// (then *size gets the size and the result is success). type may be null.
long QxRegQueryValue(QxRegKey key, const char* name, uint32_t* type,
                     unsigned char* data, uint32_t* size);
// As RegSetValueExA: stores type and exactly size bytes.
long QxRegSetValue(QxRegKey key, const char* name, uint32_t type,
                   const unsigned char* data, uint32_t size);
// Removes one value; QX_ERROR_FILE_NOT_FOUND when it is not there.
long QxRegDeleteValue(QxRegKey key, const char* name);
