// tools/verify.cpp: verifying a loaded dictionary against a folder of messages.
// Every file is classified and its spam percentage counted in one of ten
// buckets of ten points (100 itself in the last one) and at its whole
// percentage (0 to 100), for the threshold report. A file that cannot be
// classified is not counted and lands in no bucket; every index stays in its
// table, whatever the percentage. verify and the report share ScoreFolder,
// so both see exactly the percentages the filter answers.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/text_utils.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "platform/files.h"
#include "platform/system.h"
#include "scoring/score.h"
#include "tools/corpus.h"
#include "tools/corpus_internal.h"

static long gLastBuckets[QX_PERCENTILE_BUCKETS];

void LastVerifyBuckets(long buckets[10]) {
  for (int i = 0; i < QX_PERCENTILE_BUCKETS; i++) buckets[i] = gLastBuckets[i];
}

int PercentileBucket(double percentage) {
  if (!(percentage >= 0.0)) return 0;  // negative (hand-made counts) or not a number
  if (percentage >= 100.0) return QX_PERCENTILE_BUCKETS - 1;
  int bucket = (int)(percentage / 10.0);
  if (bucket > QX_PERCENTILE_BUCKETS - 1) bucket = QX_PERCENTILE_BUCKETS - 1;
  return bucket;
}

// The result text prints "%f" in the C locale; read it the same way
// whatever the host's locale. Infinite or undefined values are refused.
bool ParsePercentage(const char* text, double* value) {
  char* end = nullptr;
  double parsed = QxParseDouble(text, &end);
  if (end == text || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// Classifies one file; false when it could not be classified.
static bool ClassifySample(TokenDictionary* dictionary, const char* path, double* percentage) {
  char result[1024];
  result[0] = '\0';
  try {
    ClassifyMessage(dictionary, path, result, sizeof(result));
  } catch (...) {
    // A lock that cannot be taken leaves the file unclassified.
    return false;
  }
  char value[64];
  if (ExtractTag(result, "<SP>", "</SP>", value, sizeof(value)) == nullptr) return false;
  return ParsePercentage(value, percentage);
}

int WholePercentage(double percentage) {
  if (!(percentage >= 0.0)) return 0;
  if (percentage >= 100.0) return 100;
  return (int)percentage;
}

int ScoreFolder(TokenDictionary* dictionary, const char* folder, bool printNames,
                FolderScores* scores) {
  memset(scores, 0, sizeof(*scores));
  // Every run starts from the same phrase state, so a folder scores alike
  // whichever run came before it.
  RestartPhrases(&gTokenizerState);
  QxDirSearch search = QxDirOpen(folder);
  if (search == nullptr) return -1;
  char path[QX_PATH_SIZE];
  QxDirEntry entry;
  while (QxDirNext(search, &entry)) {
    if (IsSkippedEntry(&entry)) continue;
    if (!JoinSamplePath(folder, entry.name, path, sizeof(path))) {
      ReportLongPath(folder, entry.name);
      continue;
    }
    if (printNames) printf("%s: ", entry.name);
    double percentage = 0.0;
    if (!ClassifySample(dictionary, path, &percentage)) {
      if (printNames) printf("could not be classified\n");
      scores->unclassified++;
      continue;
    }
    scores->classified++;
    scores->buckets[PercentileBucket(percentage)]++;
    scores->atPercentage[WholePercentage(percentage)]++;
  }
  QxDirClose(search);
  return (int)scores->classified;
}

long ScoresAtOrAbove(const FolderScores* scores, int threshold) {
  if (threshold < 0) threshold = 0;
  long count = 0;
  for (int i = threshold; i < QX_THRESHOLD_COUNT; i++) count += scores->atPercentage[i];
  return count;
}

int VerifyDictionary(TokenDictionary* dictionary, const char* folder) {
  int32_t mode = 2;
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian Calculation Mode", &mode) == 0) mode = 2;
  gSettings.calculationMode = mode;
  long start = QxClockMs();
  FolderScores scores;
  if (ScoreFolder(dictionary, folder, true, &scores) < 0) {
    memset(gLastBuckets, 0, sizeof(gLastBuckets));
    return 0;
  }
  memcpy(gLastBuckets, scores.buckets, sizeof(gLastBuckets));
  printf("Results: \r\n");
  for (int i = 0; i < QX_PERCENTILE_BUCKETS; i++) {
    printf("Percentile: %d%% %d\n", i * 10, (int)scores.buckets[i]);
  }
  long finish = QxClockMs();
  printf("\nDictionary Verify Completed:\n");
  printf("Time Taken: %ld milliseconds\n", finish - start);
  printf("Verified: %ld files\n", scores.classified);
  printf("Dictionary Size: %ld tokens\n", (long)dictionary->slotsInUse);
  return (int)scores.classified;
}
