// dictionary/dictionary.h: the one process-wide TokenDictionary and its index.
// 200,000 fixed slots handed out from the front and never moved, plus the
// TokenIndex from token text to slot number (token_index.h), the one index
// the dictionary has. Nothing observes an order of the index: slots keep the order in which their tokens
// arrived, and every walk, save and listing goes by slot. Nothing here
// locks: callers keep the dictionary's users apart (the update mutex, or
// being alone with it).
#pragma once

#include <atomic>
#include <cstdint>

#include "dictionary/delta.h"
#include "dictionary/token_index.h"

#define QX_DICTIONARY_SLOTS 200000
#define QX_PATH_SIZE 1024

struct DictionarySlot {
  char* text;        // the index node's key (in the index's arena); null when released
  int32_t hamCount;
  int32_t spamCount;
  int32_t inUse;     // 1 live, 0 never used or purged
};

// Which count a training adds into: the one encoding of a message's class
// wherever one is named (training, the token lists, the requests).
enum TrainingClass { QX_CLASS_SPAM = 0, QX_CLASS_HAM = 1 };

// A MessageTokenList entry has the layout of a slot.
typedef DictionarySlot TokenEntry;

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
  char path[QX_PATH_SIZE];
  int32_t hamTotal;
  int32_t spamTotal;
  int32_t cleanseCount;
  // True from the end of a load (whatever it found) until the dictionary is
  // marked unloaded before its release; read by requests without the lock.
  std::atomic<bool> loaded;
  // What trainings added since the file was last read or written.
  LearnedDelta learned;
  TokenIndex index;
};

extern TokenDictionary gDictionary;

int ClearDictionary(TokenDictionary* dictionary);
// Adds the entry's count of the class (its ham count for QX_CLASS_HAM, its
// spam count for QX_CLASS_SPAM) into its token's slot, a new slot for a new
// token. key is the NodeHashKey of the entry's text when the caller has it (null:
// worked out here).
int AddToken(TokenDictionary* dictionary, TokenEntry* entry, TrainingClass trainingClass,
             const uint32_t* key = nullptr);
// Takes a record of a loaded file into a new slot; a repeat of a token
// already held is dropped. key is the NodeHashKey of the record's text when
// the caller has it (null: worked out here).
int InsertLoadedToken(TokenDictionary* dictionary, LoadedToken* record,
                      const uint32_t* key = nullptr);
// The entry's counts from its token's slot (0 and 0, and result 0, for a
// token not held). key as for AddToken.
int LookupToken(TokenDictionary* dictionary, TokenEntry* entry, const uint32_t* key = nullptr);
// A hint before the look-ups of count texts whose index hashes (NodeHashKey)
// are keys[0..count-1]: starts bringing their index cells and nodes into the
// cache, so that LookupToken and AddToken find them there. Changes nothing
// in the dictionary.
// When starts is not null, starts[i] receives where the look-up of keys[i]
// may begin, for LookupTokenFrom.
void PrefetchLookups(TokenDictionary* dictionary, const uint32_t* keys, int32_t count,
                     int32_t* starts = nullptr);
// LookupToken of an entry whose text has the index hash key, from the start
// PrefetchLookups gave for it, nothing changed in the dictionary since.
// Defined below, so that a message's look-ups run without a call each.
inline int LookupTokenFrom(TokenDictionary* dictionary, TokenEntry* entry, uint32_t key,
                           int32_t start);
int ReleaseDictionary(TokenDictionary* dictionary);

// Whether the dictionary is in service: LoadDictionary puts it there, and
// MarkDictionaryUnloaded takes it out before a release, so that a request
// which finds it out of service takes nothing from it.
bool DictionaryLoaded(const TokenDictionary* dictionary);
void MarkDictionaryUnloaded(TokenDictionary* dictionary);

// Number of records InsertLoadedToken has dropped since the last
// ClearDictionary because the table was full.
int32_t LoadedTokensDropped();

// Cleansing and purging.
int CleanseDictionary(TokenDictionary* dictionary);
int PurgeDictionary(TokenDictionary* dictionary);

// The counts of slot INDEX written into ENTRY (0 and 0 when INDEX names no
// slot in use); 1 when it does.
inline int TakeSlotCounts(const TokenDictionary* dictionary, int32_t index, TokenEntry* entry) {
  if (index < 0 || index >= dictionary->slotsInUse) {
    entry->hamCount = 0;
    entry->spamCount = 0;
    return 0;
  }
  entry->hamCount = dictionary->slots[index].hamCount;
  entry->spamCount = dictionary->slots[index].spamCount;
  return 1;
}

inline int LookupTokenFrom(TokenDictionary* dictionary, TokenEntry* entry, uint32_t key,
                           int32_t start) {
  return TakeSlotCounts(dictionary, FindTokenFrom(&dictionary->index, entry->text, key, start),
                        entry);
}
