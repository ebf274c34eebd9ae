// SERVICES/Library/settings.cpp: the one FilterSettings record.
// Its initial values are the member initialisers of the header; a reset
// copies them from a fresh record, so they are written in one place only.
#include "SERVICES/Library/settings.h"

constinit FilterSettings gSettings;

void ResetFilterSettings() {
  const FilterSettings initial;
  gSettings.markupStatus = initial.markupStatus;
  gSettings.processHtml = initial.processHtml;
  gSettings.calculationMode = initial.calculationMode;
  gSettings.purgeSignificance = initial.purgeSignificance;
  gSettings.minimumTokenCount = initial.minimumTokenCount;
  gSettings.trainingMode = initial.trainingMode;
  gSettings.hamTolerance = initial.hamTolerance;
  gSettings.spamTolerance = initial.spamTolerance;
  gSettings.reportingMode = initial.reportingMode;
  gSettings.trainingInterval.store(initial.trainingInterval.load());
  gSettings.cleanseLimit = initial.cleanseLimit;
  gSettings.scoringMethod = initial.scoringMethod;
  gSettings.robinsonStrength = initial.robinsonStrength;
  gSettings.robinsonPrior = initial.robinsonPrior;
  gSettings.minimumDeviation = initial.minimumDeviation;
  gSettings.sharedTokenWeight = initial.sharedTokenWeight;
  gSettings.receivedTokenWeight = initial.receivedTokenWeight;
  gSettings.scoringTokens = initial.scoringTokens;
}
