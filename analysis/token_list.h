// analysis/token_list.h: MessageTokenList and the tokenizers.
// One message on its way from the reader to scoring or learning: its text (at
// most 15,999 characters), up to 400 distinct tokens of 3 to 30 characters
// with their counts, and the class flag that says which count rises. Only the
// first 4,097 characters of the text are tokenized.
#pragma once

#include <cstdint>

#include "dictionary/dictionary.h"

#define QX_MESSAGE_TEXT_SIZE 16192
#define QX_MESSAGE_TEXT_LIMIT 16000
#define QX_MAX_MESSAGE_TOKENS 400

// Room for the text of every entry in the list itself: entry i's text (at
// most 30 characters) is kept at tokenText[i], so taking an entry allocates
// nothing; FreeMessageTokens frees only texts held elsewhere. The hash that
// the dictionary's index takes of such a text is kept beside it.
#define QX_TOKEN_TEXT_ROOM 32

struct MessageTokenList {
  char text[QX_MESSAGE_TEXT_SIZE];
  TokenEntry entries[QX_MAX_MESSAGE_TOKENS];
  char tokenText[QX_MAX_MESSAGE_TOKENS][QX_TOKEN_TEXT_ROOM];
  uint32_t tokenKey[QX_MAX_MESSAGE_TOKENS];   // the index hash of tokenText[i]
  int32_t distinctCount;
  int32_t entriesUsed;
  int32_t textLength;
  char path[QX_PATH_SIZE];
  int32_t classFlag;   // 1 counts into ham counts, 0 into spam counts
};

// The scoring tokenizer: the list starts empty and counts into ham counts,
// and *wordCount grows by one for every token taken (scoring's
// TokenizeForScoring calls it with the word count of its result).
int TokenizeScoringWords(MessageTokenList* list, TokenDictionary* dictionary, int32_t* wordCount);
int TokenizeForTraining(MessageTokenList* list, TokenDictionary* dictionary);
int AddMessageToken(MessageTokenList* list, const char* token);
// Leaves in keys[i] the dictionary index hash of entry i's text for the
// first count entries (0 for an entry without text), taking the one the
// tokenizer kept where it can; the keys for PrefetchLookups and the Keyed
// look-ups and adds.
void MessageTokenKeys(const MessageTokenList* list, int32_t count, uint32_t* keys);
int FreeMessageTokens(MessageTokenList* list);
