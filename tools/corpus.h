// tools/corpus.h: building, extending, cleansing and verifying a dictionary
// from folders of sample messages. Spam and ham are learned interleaved in
// proportion to the folders' sizes; folders are listed in sorted order so two
// runs over the same folders give the same dictionary.
#pragma once

#include "dictionary/dictionary.h"

int BuildDictionary(const char* spamFolder, const char* hamFolder, const char* path);
int ExtendDictionary(const char* spamFolder, const char* hamFolder, const char* path);
int CleanseDictionaryFile(const char* path);
int VerifyDictionary(TokenDictionary* dictionary, const char* folder);
int LearnFolders(TokenDictionary* dictionary, const char* spamFolder, const char* hamFolder);
int CountFolderFiles(const char* folder);
int ResetDictionary(TokenDictionary* dictionary);
int ListDictionary(TokenDictionary* dictionary);
// Percentile buckets of the last VerifyDictionary run (for the plot).
void LastVerifyBuckets(long buckets[10]);

#define QX_PERCENTILE_BUCKETS 10

// Bucket of a spam percentage: ten points each, 100 (and above) in the last,
// below 0 in the first; always 0 to 9.
int PercentileBucket(double percentage);
// Reads a percentage as "%f" writes it in the C locale; false when it holds
// no number or an infinite or undefined one.
bool ParsePercentage(const char* text, double* value);
// Writes the ten buckets as an SVG bar chart (replacing path whole); 1 when
// written, 0 when the file could not be written.
int WriteHistogramPlot(const char* path, const long buckets[10], const char* title);
