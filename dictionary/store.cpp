// dictionary/store.cpp: the one TokenDictionary, its slot table and index.
// Slots are handed out from the front and never moved, in the order their
// tokens first arrive; the index (token_index.cpp) only answers which slot a
// text has, at a cost per token that does not depend on the order or the
// choice of the tokens. A slot's text is its index node's key, so a new
// token costs one piece of the index's arena and nothing else; the texts go
// with the arena at the release, never one by one. A text that cannot be
// stored gets no slot, and the table stays as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/settings.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "dictionary/shared_form.h"
#include "dictionary/xml_file.h"

TokenDictionary gDictionary;

// Records dropped by InsertLoadedToken since the last ClearDictionary.
static int32_t gLoadedDropped = 0;

// A text that is no node's key, copied into the index's arena.
static char* CopyText(TokenDictionary* dictionary, const char* text, size_t length) {
  char* copy = (char*)TokenArenaTake(&dictionary->index.arena, length + 1);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Releases every slot text and index node at once (the index's arena),
// leaving the root without a key. Slots in use keeps its value; the slots'
// texts are cleared so that none points into the freed arena.
static void ReleaseStorage(TokenDictionary* dictionary) {
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used; i++) dictionary->slots[i].text = nullptr;
  ReleaseIndex(&dictionary->index);
}

int ClearDictionary(TokenDictionary* dictionary) {
  // Normally run on a released dictionary; anything still held is freed
  // here rather than leaked.
  ReleaseStorage(dictionary);
  dictionary->spamTotal = 0;
  dictionary->slotsInUse = 0;
  dictionary->tokenCount = 0;
  dictionary->cleanseCount = 0;
  dictionary->hamTotal = 0;
  gLoadedDropped = 0;
  ForgetLearnedDelta(dictionary);
  InitIndex(&dictionary->index);
  return 1;
}

int AddToken(TokenDictionary* dictionary, TokenEntry* entry, TrainingClass trainingClass,
             const uint32_t* key) {
  if (dictionary->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) {
    printf("*");
    CleanseDictionary(dictionary);
    if (dictionary->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) return 0;
  }
  if (entry == nullptr || entry->text == nullptr) return 0;
  const char* stored = nullptr;
  int32_t* slotNumber = FindOrInsertToken(&dictionary->index, entry->text, key, &stored);
  if (slotNumber == nullptr) return 0;
  if (*slotNumber >= 0) {
    DictionarySlot* slot = &dictionary->slots[*slotNumber];
    int32_t hamBefore = slot->hamCount;
    int32_t spamBefore = slot->spamCount;
    if (trainingClass == QX_CLASS_HAM) {
      slot->hamCount = AddCounts(slot->hamCount, entry->hamCount);
    } else {
      slot->spamCount = AddCounts(slot->spamCount, entry->spamCount);
    }
    NoteLearnedCounts(dictionary, *slotNumber, slot->hamCount - hamBefore,
                      slot->spamCount - spamBefore);
    return 1;
  }
  // A new token: its slot's text is the node's own copy of it.
  char* text = (char*)stored;
  int32_t index = dictionary->slotsInUse;
  DictionarySlot* slot = &dictionary->slots[index];
  dictionary->slotsInUse = index + 1;
  *slotNumber = index;
  slot->text = text;
  slot->inUse = 1;
  if (trainingClass == QX_CLASS_HAM) {
    slot->hamCount = CountInRange(entry->hamCount);
    slot->spamCount = 0;
  } else {
    slot->hamCount = 0;
    slot->spamCount = CountInRange(entry->spamCount);
  }
  NoteLearnedCounts(dictionary, index, slot->hamCount, slot->spamCount);
  return 1;
}

int InsertLoadedToken(TokenDictionary* dictionary, LoadedToken* record, const uint32_t* key) {
  record->text[sizeof(record->text) - 1] = '\0';
  if (dictionary->slotsInUse >= QX_DICTIONARY_SLOTS) {
    // The table is full: a repeat of a loaded token is dropped as always,
    // a new one is counted as dropped; the table is never overrun.
    if (FindToken(&dictionary->index, record->text, key) < 0) gLoadedDropped++;
    return 1;
  }
  const char* stored = nullptr;
  int32_t* slotNumber = FindOrInsertToken(&dictionary->index, record->text, key, &stored);
  if (slotNumber == nullptr || *slotNumber >= 0) return 1;
  size_t length = strnlen(record->text, sizeof(record->text) - 1);
  char* text = (char*)stored;
  if (record->length >= 0 && (size_t)record->length < length) {
    // A record whose length cuts its text keeps the cut text in its slot.
    text = CopyText(dictionary, record->text, (size_t)record->length);
    if (text == nullptr) {
      printf("Insufficient memory available\n");
      return 1;
    }
  }
  int32_t index = dictionary->slotsInUse;
  DictionarySlot* slot = &dictionary->slots[index];
  dictionary->slotsInUse = index + 1;
  *slotNumber = index;
  slot->text = text;
  slot->spamCount = record->spamCount;
  slot->hamCount = record->hamCount;
  slot->inUse = 1;
  return 1;
}

int LookupToken(TokenDictionary* dictionary, TokenEntry* entry, const uint32_t* key) {
  int32_t index = entry->text != nullptr ? FindToken(&dictionary->index, entry->text, key) : -1;
  return TakeSlotCounts(dictionary, index, entry);
}

void PrefetchLookups(TokenDictionary* dictionary, const uint32_t* keys, int32_t count,
                     int32_t* starts) {
  // A block of keys at a time: the index's guesses of their slots, whose
  // counts are then fetched beside the keys the look-ups compare.
  const int32_t kBlock = 128;
  int32_t slots[kBlock];
  for (int32_t first = 0; keys != nullptr && first < count; first += kBlock) {
    const int32_t n = count - first < kBlock ? count - first : kBlock;
    PrefetchTokens(&dictionary->index, keys + first, n, slots,
                   starts != nullptr ? starts + first : nullptr);
    for (int32_t i = 0; i < n; i++)
      if (slots[i] >= 0 && slots[i] < dictionary->slotsInUse) __builtin_prefetch(&dictionary->slots[slots[i]]);
  }
}

int ReleaseDictionary(TokenDictionary* dictionary) {
  if (gSettings.trainingMode == 1) {
    printf("Saving Dictionary...\n");
    SaveDictionary(dictionary);
    printf("Dictionary Saved.\n");
  }
  printf("Releasing Dictionary...\n");
  if (DictionaryFormOf(dictionary->path) == QX_FORM_REDIS) CloseRedisDictionary(dictionary);
  ReleaseStorage(dictionary);
  ForgetLearnedDelta(dictionary);
  // A load cut short (memory ran out inside it) may have left the XML
  // document behind; the release never keeps it.
  ReleaseXmlHandles();
  printf("Dictionary Released.\n");
  return 1;
}

int32_t LoadedTokensDropped() { return gLoadedDropped; }

bool DictionaryLoaded(const TokenDictionary* dictionary) { return dictionary->loaded.load(); }

void MarkDictionaryUnloaded(TokenDictionary* dictionary) { dictionary->loaded.store(false); }
