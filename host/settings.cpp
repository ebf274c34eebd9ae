// host/settings.cpp: reading the settings into FilterSettings.
// Every read that fails gives the field its default (FilterDefaults) and
// prints nothing. Three fields start at 0 and get their defaults only from
// ReadFilterSettings, so no counter is written before the first QX_Initialize.
#include <cstdint>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "host/settings.h"

namespace {

int32_t ReadDwordOr(const char* name, int32_t fallback) {
  int32_t value = 0;
  return ReadRegistryDword(QX_MAIN_KEY, name, &value) ? value : fallback;
}

// A number written as a string value, as "Bayesian Purge Significance" is;
// the fallback when it is missing, holds no number, or lies outside
// [low, high].
double ReadNumberOr(const char* name, double fallback, double low, double high) {
  char text[64];
  if (!ReadSettingString(QX_MAIN_KEY, name, text, sizeof(text))) return fallback;
  char* end = nullptr;
  double value = QxParseDouble(text, &end);
  if (end == text || !(value >= low && value <= high)) return fallback;
  return value;
}

// The chi-square scoring's setting and parameters; a value out of its range
// gives the default.
void ReadScoringMethodSettings() {
  gSettings.scoringMethod = ReadDwordOr("Bayesian Scoring Method", FilterDefaults::scoringMethod);
  gSettings.robinsonStrength =
      ReadNumberOr("Bayesian Robinson Strength", FilterDefaults::robinsonStrength, 1e-6, 1e6);
  gSettings.robinsonPrior =
      ReadNumberOr("Bayesian Robinson Prior", FilterDefaults::robinsonPrior, 0.0, 1.0);
  gSettings.minimumDeviation =
      ReadNumberOr("Bayesian Minimum Deviation", FilterDefaults::minimumDeviation, 0.0, 0.5);
  gSettings.sharedTokenWeight =
      ReadNumberOr("Bayesian Shared Token Weight", FilterDefaults::sharedTokenWeight, 0.0, 1.0);
  gSettings.receivedTokenWeight = ReadNumberOr("Bayesian Received Token Weight",
                                               FilterDefaults::receivedTokenWeight, 0.0, 1.0);
  int32_t tokens = ReadDwordOr("Bayesian Scoring Tokens", FilterDefaults::scoringTokens);
  gSettings.scoringTokens = tokens < 0 ? FilterDefaults::scoringTokens : tokens;
}

uint32_t ReadUnsignedOr(const char* name, uint32_t fallback) {
  return static_cast<uint32_t>(ReadDwordOr(name, static_cast<int32_t>(fallback)));
}

}  // namespace

int ReadFilterSettings() {
  gSettings.processHtml = ReadDwordOr("Bayesian Process HTML", FilterDefaults::processHtml);
  gSettings.calculationMode =
      ReadDwordOr("Bayesian Calculation Mode", FilterDefaults::calculationMode);
  char text[1024];
  if (ReadSettingString(QX_MAIN_KEY, "Bayesian Purge Significance", text, sizeof(text)))
    gSettings.purgeSignificance = QxParseDouble(text, nullptr);
  else
    gSettings.purgeSignificance = FilterDefaults::purgeSignificance;
  gSettings.minimumTokenCount =
      ReadDwordOr("Bayesian Minimum Token Count", FilterDefaults::minimumTokenCount);
  gSettings.trainingMode = ReadDwordOr("Bayesian Training Mode", FilterDefaults::trainingMode);
  gSettings.hamTolerance = ReadUnsignedOr("Bayesian Ham Tolerance", FilterDefaults::hamTolerance);
  gSettings.spamTolerance =
      ReadUnsignedOr("Bayesian Spam Tolerance", FilterDefaults::spamTolerance);
  gSettings.reportingMode = ReadDwordOr("Bayesian Reporting Mode", FilterDefaults::reportingMode);
  ReadScoringMethodSettings();
  return 1;
}

uint32_t GetTrainingInterval() {
  uint32_t interval = gSettings.trainingInterval.load();
  if (interval == QX_INTERVAL_NOT_READ) {
    interval = ReadUnsignedOr("Auto Train Update Interval", FilterDefaults::trainingInterval);
    gSettings.trainingInterval.store(interval);
  }
  return interval;
}

void ReadMarkupSetting() {
  gSettings.markupStatus = ReadDwordOr("Bayesian Markup Status", FilterDefaults::markupStatus);
}
