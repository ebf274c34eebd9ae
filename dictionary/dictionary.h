// dictionary/dictionary.h: the one process-wide TokenDictionary and its index.
// 200,000 fixed slots handed out from the front and never moved, plus the
// TokenIndex from token text to slot number: the root node (key "Z") held
// here and a keyed hash table over every other node (node_hash.h). Nothing
// observes an order of the index: slots keep the order in which their tokens
// arrived, and every walk, save and listing goes by slot. Nothing here
// locks: callers keep the dictionary's users apart (the update mutex, or
// being alone with it).
#pragma once

#include <atomic>
#include <cstdint>

#define QX_DICTIONARY_SLOTS 200000
#define QX_PATH_SIZE 1024

struct DictionarySlot {
  char* text;        // heap copy owned by the slot
  int32_t hamCount;
  int32_t spamCount;
  int32_t inUse;     // 1 live, 0 never used or purged
};

// A MessageTokenList entry has the layout of a slot.
typedef DictionarySlot TokenEntry;

struct IndexNode {
  char* key;                 // the root's is "Z"; any other node's lies behind it
  int32_t slot;              // -1 while the node has no slot
};

struct LoadedToken {
  char text[64];
  int32_t length;
  int32_t hamCount;
  int32_t spamCount;
};

struct TokenDictionary {
  DictionarySlot slots[QX_DICTIONARY_SLOTS];
  int32_t slotsInUse;
  int32_t tokenCount;
  int32_t trainingClass;       // 1 adds into ham counts, 0 into spam counts
  char path[QX_PATH_SIZE];
  int32_t hamTotal;
  int32_t spamTotal;
  int32_t cleanseCount;
  // Tokenizer setting (0 or 1): a reload sets it while other requests
  // tokenize without the update mutex, so it is atomic like the counter.
  std::atomic<int32_t> wordsPerToken;
  std::atomic<int32_t> phraseCounter;  // shared by every tokenizer, relaxed
  void* document;              // XML document held during an XML load
  void* entryList;             // XML entry list held during an XML load
  IndexNode root;
};

extern TokenDictionary gDictionary;

int InitIndex(IndexNode* root);
int ClearDictionary(TokenDictionary* dictionary);
// root is gDictionary's root, the only TokenIndex there is.
int32_t FindToken(IndexNode* root, const char* text);
// Null only when a new node could not be allocated or entered.
int32_t* FindOrInsertToken(IndexNode* root, const char* text);
int AddToken(TokenDictionary* dictionary, TokenEntry* entry);
// AddToken for an entry whose key PrefetchLookups was given (null: not known).
int AddTokenKeyed(TokenDictionary* dictionary, TokenEntry* entry, const uint32_t* key);
int InsertLoadedToken(TokenDictionary* dictionary, LoadedToken* record);
int LookupToken(TokenDictionary* dictionary, TokenEntry* entry);
// A hint before the look-ups of count texts whose index hashes (NodeHashKey)
// are keys[0..count-1]: starts bringing their index cells and nodes into the
// cache, so that LookupTokenKeyed and AddTokenKeyed find them there. Changes
// nothing in the dictionary.
void PrefetchLookups(TokenDictionary* dictionary, const uint32_t* keys, int32_t count);
// LookupToken for an entry whose key PrefetchLookups gave.
int LookupTokenKeyed(TokenDictionary* dictionary, TokenEntry* entry, uint32_t key);
int ReleaseDictionary(TokenDictionary* dictionary);

// Number of records InsertLoadedToken has dropped since the last
// ClearDictionary because the table was full.
int32_t LoadedTokensDropped();
// Puts the dictionary back to its library-load state, releasing every token
// text and index node it holds, without printing or saving (tests, tools).
// The save guard, the remote-session count and the dictionary-loaded flag
// are reset with it.
void ResetDictionaryForTests();

// Cleansing and purging.
int CleanseDictionary(TokenDictionary* dictionary);
int PurgeDictionary(TokenDictionary* dictionary);
