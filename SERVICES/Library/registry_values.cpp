// SERVICES/Library/registry_values.cpp: the registry reads and writes of the
// subsystems. Every read that fails leaves the caller's field at its default
// and prints nothing; the two string readers differ by one byte in what they
// accept (see ReadRegistryString), and callers rely on that.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "platform/registry.h"

namespace {

// Queries a string value into a scratch buffer of scratchSize bytes, telling
// the query that available bytes may be filled, and copies it out as a
// terminated string (at most size - 1 characters, so data without a
// terminator is cut and terminated inside the destination).
int ReadStringValue(const char* keyPath, const char* name, char* destination, size_t size,
                    size_t scratchSize, uint32_t available) {
  unsigned char* scratch = static_cast<unsigned char*>(std::malloc(scratchSize));
  if (scratch == nullptr) return 0;
  QxRegKey key = nullptr;
  uint32_t dataSize = available;
  long result = QxRegOpenKey(keyPath != nullptr ? keyPath : "", &key);
  if (result == QX_ERROR_SUCCESS) {
    result = QxRegQueryValue(key, name != nullptr ? name : "", nullptr, scratch, &dataSize);
    QxRegCloseKey(key);
  }
  if (result != QX_ERROR_SUCCESS || dataSize == 0 || dataSize > available) {
    destination[0] = 0;
    std::free(scratch);
    return 0;
  }
  size_t length = 0;
  while (length < dataSize && scratch[length] != 0) length++;
  if (length > size - 1) length = size - 1;
  std::memcpy(destination, scratch, length);
  destination[length] = 0;
  std::free(scratch);
  return 1;
}

}  // namespace

int ReadRegistryDword(const char* keyPath, const char* name, int32_t* out) {
  if (keyPath == nullptr || *keyPath == 0 || out == nullptr) return 0;
  QxRegKey key = nullptr;
  if (QxRegOpenKey(keyPath, &key) != QX_ERROR_SUCCESS) return 0;
  // Any value of at most four bytes is taken, whatever its type; shorter
  // data fills the low-order bytes.
  unsigned char area[4] = {0, 0, 0, 0};
  uint32_t size = sizeof(area);
  long result = QxRegQueryValue(key, name != nullptr ? name : "", nullptr, area, &size);
  QxRegCloseKey(key);
  if (result != QX_ERROR_SUCCESS) return 0;
  uint32_t value = static_cast<uint32_t>(area[0]) | (static_cast<uint32_t>(area[1]) << 8) |
                   (static_cast<uint32_t>(area[2]) << 16) |
                   (static_cast<uint32_t>(area[3]) << 24);
  *out = static_cast<int32_t>(value);
  return 1;
}

int ReadSettingString(const char* keyPath, const char* name, char* destination, size_t size) {
  if (size == 0 || destination == nullptr) return 0;
  // The query may fill size bytes: the terminator must be among them.
  if (size > 0xFFFFFFF0u) size = 0xFFFFFFF0u;
  return ReadStringValue(keyPath, name, destination, size, size + 1,
                         static_cast<uint32_t>(size));
}

int ReadRegistryString(const char* keyPath, const char* name, size_t size, char* destination) {
  if (size == 0 || destination == nullptr) return 0;
  // One byte less than ReadSettingString: the data, terminator included, must
  // fit in size - 1 bytes.
  if (size > 0xFFFFFFF0u) size = 0xFFFFFFF0u;
  return ReadStringValue(keyPath, name, destination, size, size,
                         static_cast<uint32_t>(size - 1));
}

int WriteRegistryDword(void* root, const char* keyPath, const char* name, uint32_t value) {
  // HKEY_LOCAL_MACHINE is the only root this filter knows.
  if (root != QX_HKEY_LOCAL_MACHINE || keyPath == nullptr) return 0;
  QxRegKey key = nullptr;
  if (QxRegCreateKey(keyPath, &key) != QX_ERROR_SUCCESS) return 0;
  const unsigned char data[4] = {
      static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>((value >> 8) & 0xFF),
      static_cast<unsigned char>((value >> 16) & 0xFF),
      static_cast<unsigned char>((value >> 24) & 0xFF)};
  long result = QxRegSetValue(key, name != nullptr ? name : "", QX_REG_DWORD, data, 4);
  QxRegCloseKey(key);
  return result == QX_ERROR_SUCCESS ? 1 : 0;
}

int PublishCounter(const char* keyPath, const char* name, int32_t value) {
  if (gSettings.reportingMode == 0) return 1;
  // A failed write changes nothing else and is not reported.
  WriteRegistryDword(QX_HKEY_LOCAL_MACHINE, keyPath, name, static_cast<uint32_t>(value));
  return 1;
}
