// host/settings.h: FilterSettings and the registry helpers.
// Every setting lives under HKEY_LOCAL_MACHINE; a read that fails gives the
// field its default and prints nothing. The markup setting is read at process
// attach, the training interval once per process, the other fields by each
// QX_Initialize through ReadFilterSettings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define QX_MAIN_KEY "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER"
#define QX_COUNTERS_KEY "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER\\Counters"
#define QX_STORE_KEY "SOFTWARE\\Quorvex\\Quorvex\\Providers\\Store"

#define QX_COUNTER_SPAM "Bayesian Dictionary Current Spam"
#define QX_COUNTER_HAM "Bayesian Dictionary Current Ham"

// Root key argument of WriteRegistryDword; every user passes this one.
#define QX_HKEY_LOCAL_MACHINE ((void*)0x80000002)

struct FilterSettings {
  int32_t markupStatus;        // "Bayesian Markup Status", initial 1, default 1
  int32_t processHtml;         // "Bayesian Process HTML", 1 / 1
  int32_t calculationMode;     // "Bayesian Calculation Mode", 2 / 2
  double purgeSignificance;    // "Bayesian Purge Significance" (string), 0.0005
  int32_t minimumTokenCount;   // "Bayesian Minimum Token Count", 2 / 2
  int32_t trainingMode;        // "Bayesian Training Mode", 0 / 0
  uint32_t hamTolerance;       // "Bayesian Ham Tolerance", initial 0, default 5
  uint32_t spamTolerance;      // "Bayesian Spam Tolerance", initial 0, default 5
  int32_t reportingMode;       // "Bayesian Reporting Mode", initial 0, default 1
  std::atomic<uint32_t> trainingInterval;  // "Auto Train Update Interval", all bits = not read
  int32_t cleanseLimit;        // fixed 3
};

extern FilterSettings gSettings;

// Puts every field back to its initial value (library load; tests).
void ResetFilterSettings();

int ReadRegistryDword(const char* keyPath, const char* name, int32_t* out);
int ReadSettingString(const char* keyPath, const char* name, char* destination, size_t size);
int ReadRegistryString(const char* keyPath, const char* name, size_t size, char* destination);
int WriteRegistryDword(void* root, const char* keyPath, const char* name, uint32_t value);
int PublishCounter(const char* keyPath, const char* name, int32_t value);
int ReadFilterSettings();
uint32_t GetTrainingInterval();
// Reads "Bayesian Markup Status" into the markup setting (1 when unreadable).
void ReadMarkupSetting();
