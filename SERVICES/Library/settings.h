// SERVICES/Library/settings.h: FilterSettings, the process-wide settings.
// Every subsystem reads its settings here; only the host side fills them in
// from the registry (host/settings.cpp). The initial values are the member
// initialisers below and the defaults of an unreadable value are
// FilterDefaults: each is written here once, nowhere else. The record is
// constant-initialised, so the load hook may touch it before any dynamic
// initialiser has run.
#pragma once

#include <atomic>
#include <cstdint>

#define QX_MAIN_KEY "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER"
#define QX_COUNTERS_KEY "SOFTWARE\\Quorvex\\Quorvex\\Agents\\MTA\\Filters\\MTAFILTER\\Counters"
#define QX_STORE_KEY "SOFTWARE\\Quorvex\\Quorvex\\Providers\\Store"

#define QX_COUNTER_SPAM "Bayesian Dictionary Current Spam"
#define QX_COUNTER_HAM "Bayesian Dictionary Current Ham"

// What each setting becomes when its registry value is missing or cannot be
// read.
struct FilterDefaults {
  static constexpr int32_t markupStatus = 1;        // "Bayesian Markup Status"
  static constexpr int32_t processHtml = 1;         // "Bayesian Process HTML"
  static constexpr int32_t calculationMode = 2;     // "Bayesian Calculation Mode"
  static constexpr double purgeSignificance = 0.0005;  // "Bayesian Purge Significance"
  static constexpr int32_t minimumTokenCount = 2;   // "Bayesian Minimum Token Count"
  static constexpr int32_t trainingMode = 0;        // "Bayesian Training Mode"
  static constexpr uint32_t hamTolerance = 5;       // "Bayesian Ham Tolerance"
  static constexpr uint32_t spamTolerance = 5;      // "Bayesian Spam Tolerance"
  static constexpr int32_t reportingMode = 1;       // "Bayesian Reporting Mode"
  static constexpr uint32_t trainingInterval = 1800;  // "Auto Train Update Interval"
  // The chi-square scoring (scoring/chi_square.cpp) and its parameters.
  static constexpr int32_t scoringMethod = 0;        // "Bayesian Scoring Method"
  static constexpr double robinsonStrength = 0.7;    // "Bayesian Robinson Strength" (s)
  static constexpr double robinsonPrior = 0.5;       // "Bayesian Robinson Prior" (x)
  static constexpr double minimumDeviation = 0.3;    // "Bayesian Minimum Deviation"
  static constexpr double sharedTokenWeight = 0.85;  // "Bayesian Shared Token Weight"
  static constexpr double receivedTokenWeight = 0.75;  // "Bayesian Received Token Weight"
  static constexpr int32_t scoringTokens = 0;        // "Bayesian Scoring Tokens" (0: all)
};

// trainingInterval holds this until the interval has been read once.
#define QX_INTERVAL_NOT_READ 0xFFFFFFFFu

// The values before the first QX_Initialize. Three fields start at 0 and get
// their defaults only when the settings are read, so no counter is written
// before then.
struct FilterSettings {
  int32_t markupStatus = FilterDefaults::markupStatus;
  int32_t processHtml = FilterDefaults::processHtml;
  int32_t calculationMode = FilterDefaults::calculationMode;
  double purgeSignificance = FilterDefaults::purgeSignificance;
  int32_t minimumTokenCount = FilterDefaults::minimumTokenCount;
  int32_t trainingMode = FilterDefaults::trainingMode;
  uint32_t hamTolerance = 0;
  uint32_t spamTolerance = 0;
  int32_t reportingMode = 0;
  std::atomic<uint32_t> trainingInterval{QX_INTERVAL_NOT_READ};
  int32_t cleanseLimit = 3;    // fixed: cleansings of one training run
  // 1 selects the chi-square scoring and the tokens it is trained on; any
  // other value leaves the calculation modes and the tokenizers as they are.
  int32_t scoringMethod = FilterDefaults::scoringMethod;
  double robinsonStrength = FilterDefaults::robinsonStrength;
  double robinsonPrior = FilterDefaults::robinsonPrior;
  double minimumDeviation = FilterDefaults::minimumDeviation;
  double sharedTokenWeight = FilterDefaults::sharedTokenWeight;
  double receivedTokenWeight = FilterDefaults::receivedTokenWeight;
  int32_t scoringTokens = FilterDefaults::scoringTokens;
};

extern FilterSettings gSettings;

// Puts every field back to its initial value (library load; tests).
void ResetFilterSettings();
