// dictionary/store_seams.cpp: resetting the dictionary between tests.
// Built into the test library only. The reset goes through the dictionary's
// own clear and release, so it frees exactly what they would free.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "dictionary/xml_file.h"

void ResetDictionaryForTests() {
  TokenDictionary* dictionary = &gDictionary;
  ReleaseXmlHandles();
  // The clear frees every text and node and forgets the dropped records;
  // the root's key goes with the index release after it, as at library load.
  ClearDictionary(dictionary);
  ReleaseIndex(&dictionary->index);
  memset(dictionary->slots, 0, sizeof(dictionary->slots));
  dictionary->slotsInUse = 0;
  dictionary->tokenCount = 0;
  memset(dictionary->path, 0, sizeof(dictionary->path));
  dictionary->hamTotal = 0;
  dictionary->spamTotal = 0;
  dictionary->cleanseCount = 0;
  dictionary->index.root.slot = 0;
  ResetPersistenceState();
  MarkDictionaryUnloaded(dictionary);
}

void MarkDictionaryLoadedForTests(TokenDictionary* dictionary) { dictionary->loaded.store(true); }
