// tools/verify.cpp: verifying a loaded dictionary against a folder of messages.
// Every file is classified and its spam percentage counted in one of ten
// buckets of ten points (100 itself in the last one). A file that cannot be
// classified is not counted and lands in no bucket; the bucket index is
// always 0 to 9, whatever the percentage.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/registry_values.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/text_utils.h"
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

int VerifyDictionary(TokenDictionary* dictionary, const char* folder) {
  PrepareToolDictionary(dictionary);
  int32_t mode = 2;
  if (ReadRegistryDword(QX_MAIN_KEY, "Bayesian Calculation Mode", &mode) == 0) mode = 2;
  gSettings.calculationMode = mode;
  long buckets[QX_PERCENTILE_BUCKETS] = {0};
  long start = QxClockMs();
  QxDirSearch search = QxDirOpen(folder);
  if (search == nullptr) {
    memcpy(gLastBuckets, buckets, sizeof(buckets));
    return 0;
  }
  long verified = 0;
  char path[QX_PATH_SIZE];
  QxDirEntry entry;
  while (QxDirNext(search, &entry)) {
    if (IsSkippedEntry(&entry)) continue;
    if (!JoinSamplePath(folder, entry.name, path, sizeof(path))) {
      ReportLongPath(folder, entry.name);
      continue;
    }
    printf("%s: ", entry.name);
    double percentage = 0.0;
    if (!ClassifySample(dictionary, path, &percentage)) {
      printf("could not be classified\n");
      continue;
    }
    verified++;
    buckets[PercentileBucket(percentage)]++;
  }
  QxDirClose(search);
  memcpy(gLastBuckets, buckets, sizeof(buckets));
  printf("Results: \r\n");
  for (int i = 0; i < QX_PERCENTILE_BUCKETS; i++) {
    printf("Percentile: %d%% %d\n", i * 10, (int)buckets[i]);
  }
  long finish = QxClockMs();
  printf("\nDictionary Verify Completed:\n");
  printf("Time Taken: %ld milliseconds\n", finish - start);
  printf("Verified: %ld files\n", verified);
  printf("Dictionary Size: %ld tokens\n", (long)dictionary->slotsInUse);
  return (int)verified;
}
