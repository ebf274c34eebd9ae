// dictionary/store.cpp: the one TokenDictionary, its slot table and index.
// Slots are handed out from the front and never moved, in the order their
// tokens first arrive; the index only answers which slot a text has, through
// the root's own key "Z" and the keyed hash table of node_hash.cpp, so its
// cost per token does not depend on the order or the choice of the tokens.
// A node or text that cannot be allocated is never entered; every node is
// made by FindOrInsertKeyed, and a node made any other way would not be seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SERVICES/Library/settings.h"
#include "dictionary/counts.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "dictionary/persistence.h"
#include "dictionary/xml_file.h"

TokenDictionary gDictionary;

// Records dropped by InsertLoadedToken since the last ClearDictionary.
static int32_t gLoadedDropped = 0;

static char* CopyText(const char* text, size_t length) {
  char* copy = (char*)malloc(length + 1);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// A node made here carries its key in the same allocation, just behind the
// node, so a look-up touches one block per node and the node is freed whole.
static char* InlineKey(IndexNode* node) { return (char*)(node + 1); }

// Releases every slot text and index node, leaving the root without a key.
// Slots in use keeps its value.
static void ReleaseStorage(TokenDictionary* dictionary) {
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used; i++) {
    free(dictionary->slots[i].text);
    dictionary->slots[i].text = nullptr;
  }
  IndexNode* root = &dictionary->root;
  NodeHashRelease();
  free(root->key);
  root->key = nullptr;
  root->slot = -1;
}

int InitIndex(IndexNode* root) {
  root->key = CopyText("Z", 1);
  if (root->key == nullptr) printf("Insufficient memory available\n");
  root->slot = -1;
  return 1;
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
  InitIndex(&dictionary->root);
  return 1;
}

// The node of text: the root when the text is its key, else the hash
// index's node, or null. key is the text's hash.
static IndexNode* FindNode(IndexNode* root, const char* text, uint32_t key) {
  if (root->key != nullptr && root->key[0] == text[0] && strcmp(root->key, text) == 0) return root;
  return NodeHashFindKeyed(text, key);
}

int32_t FindToken(IndexNode* root, const char* text) {
  if (text == nullptr) return -1;
  IndexNode* node = FindNode(root, text, NodeHashKey(text));
  return node != nullptr ? node->slot : -1;
}

// FindOrInsertToken; key is the hash of the text when known.
static int32_t* FindOrInsertKeyed(IndexNode* root, const char* text, const uint32_t* key) {
  if (text == nullptr) return nullptr;
  uint32_t hash = key != nullptr ? *key : NodeHashKey(text);
  IndexNode* known = FindNode(root, text, hash);
  if (known != nullptr) return &known->slot;
  size_t length = strlen(text);
  IndexNode* fresh = (IndexNode*)malloc(sizeof(IndexNode) + length + 1);
  if (fresh == nullptr) {
    printf("Insufficient memory available\n");
    return nullptr;
  }
  fresh->key = InlineKey(fresh);
  memcpy(fresh->key, text, length + 1);
  fresh->slot = -1;
  // The index refuses a node only past 229,376 of them, which nodes left
  // without a slot by failed copies alone could reach: as out of memory.
  if (!NodeHashInsertKeyed(fresh, hash)) {
    free(fresh);
    printf("Insufficient memory available\n");
    return nullptr;
  }
  return &fresh->slot;
}

int32_t* FindOrInsertToken(IndexNode* root, const char* text) {
  return FindOrInsertKeyed(root, text, nullptr);
}

// AddToken; key is the hash of the entry's text when known.
int AddTokenKeyed(TokenDictionary* dictionary, TokenEntry* entry, const uint32_t* key) {
  if (dictionary->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) {
    printf("*");
    CleanseDictionary(dictionary);
    if (dictionary->slotsInUse + 1 >= QX_DICTIONARY_SLOTS) return 0;
  }
  if (entry == nullptr || entry->text == nullptr) return 0;
  int32_t* slotNumber = FindOrInsertKeyed(&dictionary->root, entry->text, key);
  if (slotNumber == nullptr) return 0;
  if (*slotNumber >= 0) {
    DictionarySlot* slot = &dictionary->slots[*slotNumber];
    if (dictionary->trainingClass == 1) {
      slot->hamCount = AddCounts(slot->hamCount, entry->hamCount);
    } else {
      slot->spamCount = AddCounts(slot->spamCount, entry->spamCount);
    }
    return 1;
  }
  // A new token: its text is copied before the slot is handed out, so a
  // failed copy leaves the node without a slot and the table as it was.
  char* text = CopyText(entry->text, strlen(entry->text));
  if (text == nullptr) {
    printf("Insufficient memory available\n");
    return 0;
  }
  int32_t index = dictionary->slotsInUse;
  DictionarySlot* slot = &dictionary->slots[index];
  dictionary->slotsInUse = index + 1;
  *slotNumber = index;
  slot->text = text;
  slot->inUse = 1;
  if (dictionary->trainingClass == 1) {
    slot->hamCount = CountInRange(entry->hamCount);
    slot->spamCount = 0;
  } else {
    slot->hamCount = 0;
    slot->spamCount = CountInRange(entry->spamCount);
  }
  return 1;
}

int AddToken(TokenDictionary* dictionary, TokenEntry* entry) {
  return AddTokenKeyed(dictionary, entry, nullptr);
}

int InsertLoadedToken(TokenDictionary* dictionary, LoadedToken* record) {
  record->text[sizeof(record->text) - 1] = '\0';
  if (dictionary->slotsInUse >= QX_DICTIONARY_SLOTS) {
    // The table is full: a repeat of a loaded token is dropped as always,
    // a new one is counted as dropped; the table is never overrun.
    if (FindToken(&dictionary->root, record->text) < 0) gLoadedDropped++;
    return 1;
  }
  int32_t* slotNumber = FindOrInsertKeyed(&dictionary->root, record->text, nullptr);
  if (slotNumber == nullptr || *slotNumber >= 0) return 1;
  size_t length = strnlen(record->text, sizeof(record->text) - 1);
  if (record->length >= 0 && (size_t)record->length < length) length = (size_t)record->length;
  char* text = CopyText(record->text, length);
  if (text == nullptr) {
    printf("Insufficient memory available\n");
    return 1;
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

static int LookupIndexed(TokenDictionary* dictionary, TokenEntry* entry, const uint32_t* key) {
  int32_t index = -1;
  if (entry->text != nullptr) {
    IndexNode* node =
        FindNode(&dictionary->root, entry->text, key != nullptr ? *key : NodeHashKey(entry->text));
    if (node != nullptr) index = node->slot;
  }
  if (index < 0 || index >= dictionary->slotsInUse) {
    entry->hamCount = 0;
    entry->spamCount = 0;
    return 0;
  }
  entry->hamCount = dictionary->slots[index].hamCount;
  entry->spamCount = dictionary->slots[index].spamCount;
  return 1;
}

int LookupToken(TokenDictionary* dictionary, TokenEntry* entry) {
  return LookupIndexed(dictionary, entry, nullptr);
}

int LookupTokenKeyed(TokenDictionary* dictionary, TokenEntry* entry, uint32_t key) {
  return LookupIndexed(dictionary, entry, &key);
}

void PrefetchLookups(TokenDictionary* dictionary, const uint32_t* keys, int32_t count) {
  if (keys == nullptr || count <= 0) return;
  if (dictionary == &gDictionary) NodeHashPrefetch(keys, count);
}

int ReleaseDictionary(TokenDictionary* dictionary) {
  if (gSettings.trainingMode == 1) {
    printf("Saving Dictionary...\n");
    SaveDictionary(dictionary);
    printf("Dictionary Saved.\n");
  }
  printf("Releasing Dictionary...\n");
  ReleaseStorage(dictionary);
  // A load cut short (memory ran out inside it) may have left the XML
  // document behind; the release never keeps it.
  ReleaseXmlHandles(dictionary);
  printf("Dictionary Released.\n");
  return 1;
}

int32_t LoadedTokensDropped() { return gLoadedDropped; }

void ResetDictionaryForTests() {
  TokenDictionary* dictionary = &gDictionary;
  ReleaseXmlHandles(dictionary);
  ReleaseStorage(dictionary);
  memset(dictionary->slots, 0, sizeof(dictionary->slots));
  dictionary->slotsInUse = 0;
  dictionary->tokenCount = 0;
  dictionary->trainingClass = 0;
  memset(dictionary->path, 0, sizeof(dictionary->path));
  dictionary->hamTotal = 0;
  dictionary->spamTotal = 0;
  dictionary->cleanseCount = 0;
  dictionary->wordsPerToken = 0;
  dictionary->phraseCounter.store(0);
  dictionary->document = nullptr;
  dictionary->entryList = nullptr;
  dictionary->root.slot = 0;
  gLoadedDropped = 0;
  ResetPersistenceState();
  gDictionaryLoaded.store(0);
}
