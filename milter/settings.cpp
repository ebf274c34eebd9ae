// milter/settings.cpp: reading the milter's registry values.
// The rules are those of the filter's own reads: a 32-bit value is any value
// of at most four bytes, a string must carry its terminator within the
// buffer, and whatever cannot be read gives the default.
#include <cstdint>
#include <cstring>

#include "milter/settings.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

const char kDefaultTrainingFolder[] = "/var/lib/qxbayes/training";

bool ReadDword(QxRegKey key, const char* name, uint32_t* out) {
  unsigned char area[4] = {0, 0, 0, 0};
  uint32_t size = sizeof area;
  if (QxRegQueryValue(key, name, nullptr, area, &size) != QX_ERROR_SUCCESS) return false;
  *out = (uint32_t)area[0] | ((uint32_t)area[1] << 8) | ((uint32_t)area[2] << 16) |
         ((uint32_t)area[3] << 24);
  return true;
}

// False (destination empty) when the value is missing, empty or too long.
bool ReadString(QxRegKey key, const char* name, char* destination, size_t size) {
  destination[0] = '\0';
  uint32_t length = (uint32_t)size;
  if (QxRegQueryValue(key, name, nullptr, (unsigned char*)destination, &length) !=
      QX_ERROR_SUCCESS) {
    destination[0] = '\0';
    return false;
  }
  if (length == 0 || memchr(destination, '\0', length) == nullptr) {
    destination[0] = '\0';
    return false;
  }
  return destination[0] != '\0';
}

}  // namespace

void ReadMilterSettings(MilterSettings* settings) {
  settings->rejectPercentage = 0;
  settings->quarantinePercentage = 0;
  settings->spamAddress[0] = '\0';
  settings->hamAddress[0] = '\0';
  QxRegKey key = nullptr;
  if (QxRegOpenKey(QX_MILTER_MAIN_KEY, &key) != QX_ERROR_SUCCESS) return;
  ReadDword(key, "Bayesian Milter Reject Percentage", &settings->rejectPercentage);
  ReadDword(key, "Bayesian Milter Quarantine Percentage", &settings->quarantinePercentage);
  ReadString(key, "Bayesian Milter Spam Address", settings->spamAddress,
             sizeof settings->spamAddress);
  ReadString(key, "Bayesian Milter Ham Address", settings->hamAddress,
             sizeof settings->hamAddress);
  QxRegCloseKey(key);
}

void ReadTrainingFolderSetting(char* path, size_t size) {
  bool found = false;
  QxRegKey key = nullptr;
  if (QxRegOpenKey(QX_MILTER_MAIN_KEY, &key) == QX_ERROR_SUCCESS) {
    found = ReadString(key, "Bayesian Milter Training Folder", path, size);
    QxRegCloseKey(key);
  }
  if (!found && size > 0) {
    strncpy(path, kDefaultTrainingFolder, size - 1);
    path[size - 1] = '\0';
  }
}

int32_t ReadFilterTrainingMode() {
  uint32_t mode = 0;
  QxRegKey key = nullptr;
  if (QxRegOpenKey(QX_MILTER_MAIN_KEY, &key) != QX_ERROR_SUCCESS) return 0;
  if (!ReadDword(key, "Bayesian Training Mode", &mode)) mode = 0;
  QxRegCloseKey(key);
  return (int32_t)mode;
}

int TurnMarkupOff() {
  QxRegKey key = nullptr;
  uint32_t status = 1;   // the library's default when the value is missing
  if (QxRegOpenKey(QX_MILTER_MAIN_KEY, &key) == QX_ERROR_SUCCESS) {
    if (!ReadDword(key, "Bayesian Markup Status", &status)) status = 1;
    QxRegCloseKey(key);
  }
  if (status == 0) return 1;
  // The one setting the milter writes, on purpose: it makes the registry
  // file when there is none yet, as qxreg add would.
  QxRegAllowFileCreation(true);
  if (QxRegCreateKey(QX_MILTER_MAIN_KEY, &key) != QX_ERROR_SUCCESS) return 0;
  const unsigned char zero[4] = {0, 0, 0, 0};
  long result = QxRegSetValue(key, "Bayesian Markup Status", QX_REG_DWORD, zero, 4);
  QxRegCloseKey(key);
  return result == QX_ERROR_SUCCESS ? 2 : 0;
}
