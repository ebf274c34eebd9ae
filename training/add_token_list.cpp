// training/add_token_list.cpp: adding one message's tokens to the dictionary.
// Each entry goes in through AddTokenKeyed with the class the dictionary is
// training; the hashes the tokenizer kept are passed along, so no text is
// hashed twice.
#include <cstdint>

#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "training/learn.h"

int AddTokenList(MessageTokenList* list, TokenDictionary* dictionary) {
  int32_t used = list->entriesUsed;
  if (used < 0) used = 0;
  if (used > QX_MAX_MESSAGE_TOKENS) used = QX_MAX_MESSAGE_TOKENS;
  // The index cells and nodes of the whole list are asked for at once; the
  // adds then find them in the cache (a cleansing part-way only makes the
  // hint stale, the keys stay right).
  uint32_t keys[QX_MAX_MESSAGE_TOKENS];
  MessageTokenKeys(list, used, keys);
  PrefetchLookups(dictionary, keys, used);
  for (int32_t i = 0; i < used; i++) AddTokenKeyed(dictionary, &list->entries[i], &keys[i]);
  return 1;
}
