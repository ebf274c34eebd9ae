// dictionary/store.cpp: the one TokenDictionary, its slot table and index.
// Slots are handed out from the front and never moved; the index is an
// unbalanced binary tree that may be as deep as it has nodes (tokens arriving
// in sorted order), so every walk, insert and release here is a loop, never
// a recursion. A node or text that cannot be allocated is never linked in.
// Every node is linked through FindOrInsertToken, which also enters it in the
// hash index of node_hash.cpp; LookupToken and FindOrInsertToken ask that
// index first, so a node linked any other way would not be seen by them.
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

// Byte-wise comparison as unsigned 8-bit values; a node without a key
// compares below every text.
static int CompareKey(const char* key, const char* text) {
  if (key == nullptr) return -1;
  // Tokens are short: a plain loop beats a call for most of them.
  const unsigned char* a = (const unsigned char*)key;
  const unsigned char* b = (const unsigned char*)text;
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return (int)*a - (int)*b;
}

static char* CopyText(const char* text, size_t length) {
  char* copy = (char*)malloc(length + 1);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// A node made here carries its key in the same allocation, just behind the
// node, so a walk touches one block per node; a key held apart is freed
// apart.
static char* InlineKey(IndexNode* node) { return (char*)(node + 1); }

// Frees a subtree without recursion: a node with a lesser child is rotated
// right until it has none, then it is freed and the walk goes on with its
// greater child. Every node is visited a bounded number of times.
static void FreeSubtree(IndexNode* node) {
  while (node != nullptr) {
    IndexNode* lesser = node->lesser;
    if (lesser != nullptr) {
      node->lesser = lesser->greater;
      lesser->greater = node;
      node = lesser;
    } else {
      IndexNode* greater = node->greater;
      if (node->key != InlineKey(node)) free(node->key);
      free(node);
      node = greater;
    }
  }
}

// Releases every slot text and index node, leaving the root without a key
// and without children. Slots in use keeps its value.
static void ReleaseStorage(TokenDictionary* dictionary) {
  int32_t used = dictionary->slotsInUse;
  if (used > QX_DICTIONARY_SLOTS) used = QX_DICTIONARY_SLOTS;
  for (int32_t i = 0; i < used; i++) {
    free(dictionary->slots[i].text);
    dictionary->slots[i].text = nullptr;
  }
  IndexNode* root = &dictionary->root;
  FreeSubtree(root->lesser);
  FreeSubtree(root->greater);
  free(root->key);
  root->key = nullptr;
  root->lesser = nullptr;
  root->greater = nullptr;
  root->parentLink = nullptr;
  root->slot = -1;
  if (dictionary == &gDictionary) NodeHashClear();
}

int InitIndex(IndexNode* root) {
  root->key = CopyText("Z", 1);
  if (root->key == nullptr) printf("Insufficient memory available\n");
  root->slot = -1;
  root->lesser = nullptr;
  root->greater = nullptr;
  root->parentLink = nullptr;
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

int32_t FindToken(IndexNode* root, const char* text) {
  if (text == nullptr) return -1;
  IndexNode* node = root;
  while (node != nullptr) {
    int order = CompareKey(node->key, text);
    if (order == 0) return node->slot;
    node = order < 0 ? node->greater : node->lesser;
  }
  return -1;
}

// The node of text found through the hash index of gDictionary's tree, or
// null when the text has none (*answered true) or the index cannot answer
// (*answered false: walk the tree). key is the text's hash when known.
static IndexNode* IndexedNode(IndexNode* root, const char* text, bool* answered,
                              const uint32_t* key = nullptr) {
  *answered = false;
  if (root != &gDictionary.root || !NodeHashComplete()) return nullptr;
  *answered = true;
  if (root->key != nullptr && root->key[0] == text[0] && strcmp(root->key, text) == 0) return root;
  return key != nullptr ? NodeHashFindKeyed(text, *key) : NodeHashFind(text);
}

// FindOrInsertToken without asking the hash index first: for the records of
// a load, which are nearly all new, the walk that links them is needed anyway.
static int32_t* WalkOrInsertToken(IndexNode* root, const char* text);

static int32_t* FindOrInsertKeyed(IndexNode* root, const char* text, const uint32_t* key) {
  if (text == nullptr) return nullptr;
  bool answered = false;
  IndexNode* known = IndexedNode(root, text, &answered, key);
  if (known != nullptr) return &known->slot;
  return WalkOrInsertToken(root, text);
}

int32_t* FindOrInsertToken(IndexNode* root, const char* text) {
  return FindOrInsertKeyed(root, text, nullptr);
}

static int32_t* WalkOrInsertToken(IndexNode* root, const char* text) {
  if (text == nullptr) return nullptr;
  IndexNode* node = root;
  for (;;) {
    // Both children are asked for while the keys are compared, so the next
    // step's node is on its way whichever side the walk takes.
    __builtin_prefetch(node->lesser);
    __builtin_prefetch(node->greater);
    int order = CompareKey(node->key, text);
    if (order == 0) return &node->slot;
    IndexNode** link = order < 0 ? &node->greater : &node->lesser;
    if (*link != nullptr) {
      node = *link;
      continue;
    }
    size_t length = strlen(text);
    IndexNode* fresh = (IndexNode*)malloc(sizeof(IndexNode) + length + 1);
    if (fresh == nullptr) {
      printf("Insufficient memory available\n");
      return nullptr;
    }
    fresh->key = InlineKey(fresh);
    memcpy(fresh->key, text, length + 1);
    fresh->slot = -1;
    fresh->lesser = nullptr;
    fresh->greater = nullptr;
    fresh->parentLink = link;
    *link = fresh;
    if (root == &gDictionary.root) NodeHashInsert(fresh);
    return &fresh->slot;
  }
}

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
  int32_t* slotNumber = WalkOrInsertToken(&dictionary->root, record->text);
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
  bool answered = false;
  if (entry->text != nullptr) {
    IndexNode* node = IndexedNode(&dictionary->root, entry->text, &answered, key);
    if (answered) index = node != nullptr ? node->slot : -1;
  }
  if (!answered) index = FindToken(&dictionary->root, entry->text);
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
  if (dictionary == &gDictionary && NodeHashComplete()) NodeHashPrefetch(keys, count);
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
