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
