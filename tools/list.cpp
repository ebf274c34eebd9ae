// tools/list.cpp: listing the tokens of the loaded dictionary.
// One line per slot below slots in use, purged slots included, in slot
// order: the token text and its ham count.
#include <cstdio>

#include "dictionary/dictionary.h"
#include "tools/corpus.h"

int ListDictionary(TokenDictionary* dictionary) {
  for (int32_t i = 0; i < dictionary->slotsInUse && i < QX_DICTIONARY_SLOTS; i++) {
    const DictionarySlot* slot = &dictionary->slots[i];
    printf("%s [%ld]\n", slot->text != nullptr ? slot->text : "", (long)slot->hamCount);
  }
  return 1;
}
