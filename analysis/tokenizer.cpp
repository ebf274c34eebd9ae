// analysis/tokenizer.cpp: cutting a message text into the tokens of its list.
// Only the first 4,097 characters of the text are walked, through a 33-byte
// word buffer that keeps at most 31 characters of a word; words of 4 to 30
// characters (or phrases, when the dictionary asks for more than one word per
// token) become entries. The dictionary's phrase counter outlives the message
// and is shared by every thread: it and the words-per-token value are touched
// only with relaxed atomics.
// A walk over a list that starts empty finds repeats through a small hash
// index of its own instead of AddMessageToken's scan of the entries; both
// roads take entries, count and refuse exactly alike.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"

#define QX_WORD_BUFFER_SIZE 33
#define QX_WORD_KEEP 31
#define QX_TOKENIZE_LAST_INDEX 4096
#define QX_TOKEN_MIN 3
#define QX_TOKEN_MAX 30

namespace {

// Separator tables: index by the unsigned character. The terminating zero is
// a separator in both.
struct SeparatorTables {
  bool scoring[256];
  bool training[256];
  SeparatorTables() {
    memset(scoring, 0, sizeof(scoring));
    const unsigned char common[] = {0, '\r', '\n', ' ', '<', '>'};
    for (unsigned char c : common) scoring[c] = true;
    memcpy(training, scoring, sizeof(training));
    training[(unsigned char)'\t'] = true;
  }
};

const SeparatorTables kSeparators;

// Takes the entry at index used for a token of length characters known to
// be new to the list, as AddMessageToken does.
void TakeEntry(MessageTokenList* list, int32_t used, const char* token, size_t length,
               uint32_t key) {
  // Tokens are at most 30 characters: the text fits the entry's own room.
  if (length >= QX_TOKEN_TEXT_ROOM) return;
  char* copy = list->tokenText[used];
  memcpy(copy, token, length + 1);
  list->tokenKey[used] = key;
  TokenEntry* entry = &list->entries[used];
  list->entriesUsed = used + 1;
  list->distinctCount++;
  entry->text = copy;
  if (list->classFlag != 0) {
    entry->hamCount = 1;
    entry->spamCount = 0;
  } else {
    entry->hamCount = 0;
    entry->spamCount = 1;
  }
  entry->inUse = 1;
}

void CountRepeat(const MessageTokenList* list, TokenEntry* entry) {
  if (list->classFlag != 0)
    entry->hamCount++;
  else
    entry->spamCount++;
}

// Entry numbers of one walk by hash of their text; 1,024 cells for at most
// 400 entries keep every probe run short.
#define QX_LIST_INDEX_CELLS 1024
struct ListIndex {
  int16_t entry[QX_LIST_INDEX_CELLS];   // -1: empty cell
  uint32_t hash[QX_LIST_INDEX_CELLS];
};

// AddMessageToken for a list whose every entry below entries used was
// taken in this walk (all in use, texts distinct, all in the index).
void AddIndexedToken(MessageTokenList* list, ListIndex* index, const char* token, size_t length) {
  if (length < QX_TOKEN_MIN || length > QX_TOKEN_MAX) return;
  // The dictionary index's own hash, kept for the look-ups of this list.
  const uint32_t hash = NodeHashKeyOf(token, length);
  uint32_t cell = hash & (QX_LIST_INDEX_CELLS - 1);
  for (;;) {
    int16_t number = index->entry[cell];
    if (number < 0) break;
    TokenEntry* entry = &list->entries[number];
    if (index->hash[cell] == hash && strcmp(entry->text, token) == 0) {
      CountRepeat(list, entry);
      return;
    }
    cell = (cell + 1) & (QX_LIST_INDEX_CELLS - 1);
  }
  int32_t used = list->entriesUsed;
  if (used >= QX_MAX_MESSAGE_TOKENS) return;
  TakeEntry(list, used, token, length, hash);
  if (list->entriesUsed == used + 1) {
    index->entry[cell] = (int16_t)used;
    index->hash[cell] = hash;
  }
}

// The walk shared by both tokenizers; wordCount is null when training.
void WalkText(MessageTokenList* list, TokenDictionary* dictionary, int32_t* wordCount,
              const bool* separator, char* word) {
  // A list handed over with entries already in it keeps the plain scan.
  ListIndex index;
  const bool indexed = list->entriesUsed == 0;
  if (indexed) memset(index.entry, 0xFF, sizeof index.entry);
  int position = 0;
  const int32_t wordsPerToken = dictionary->wordsPerToken.load(std::memory_order_relaxed);
  const char* text = list->text;
  for (int i = 0; i <= QX_TOKENIZE_LAST_INDEX; i++) {
    // A run of word characters goes into the word buffer as far as it keeps
    // them; the walk then stands on the separator after it, if any.
    const int start = i;
    while (i <= QX_TOKENIZE_LAST_INDEX && !separator[(unsigned char)text[i]]) i++;
    if (i > start && position < QX_WORD_KEEP) {
      int take = i - start;
      if (take > QX_WORD_KEEP - position) take = QX_WORD_KEEP - position;
      memcpy(word + position, text + start, (size_t)take);
      position += take;
    }
    if (i > QX_TOKENIZE_LAST_INDEX) break;
    const unsigned char c = (unsigned char)text[i];
    if (position <= 3 || position > QX_WORD_KEEP) {
      // Short words, and phrases grown past the buffer, are dropped.
      position = 0;
    } else {
      int32_t counter = dictionary->phraseCounter.load(std::memory_order_relaxed);
      if (counter >= wordsPerToken) {
        word[position] = '\0';
        if (indexed)
          AddIndexedToken(list, &index, word, (size_t)position);
        else
          AddMessageToken(list, word);
        // Written only when it changes: a store of the same value would
        // only take the dictionary's cache line away from the other threads.
        if (counter != 1) dictionary->phraseCounter.store(1, std::memory_order_relaxed);
        position = 0;
        if (wordCount) (*wordCount)++;
      } else {
        // The next word continues the same phrase.
        word[position++] = ' ';
        dictionary->phraseCounter.store(counter + 1, std::memory_order_relaxed);
      }
    }
    if (c == 0) break;
  }
}

}  // namespace

int AddMessageToken(MessageTokenList* list, const char* token) {
  size_t length = 0;
  while (length <= QX_TOKEN_MAX && token[length] != '\0') length++;
  if (length < QX_TOKEN_MIN || length > QX_TOKEN_MAX) return 0;

  int32_t used = list->entriesUsed;
  if (used < 0) used = 0;
  if (used > QX_MAX_MESSAGE_TOKENS) used = QX_MAX_MESSAGE_TOKENS;
  for (int32_t i = 0; i < used; i++) {
    TokenEntry* entry = &list->entries[i];
    if (entry->inUse != 1 || entry->text == nullptr) continue;
    if (entry->text[0] == token[0] && strcmp(entry->text, token) == 0) {
      CountRepeat(list, entry);
      return 1;
    }
  }
  if (used >= QX_MAX_MESSAGE_TOKENS) return 1;
  TakeEntry(list, used, token, length, NodeHashKeyOf(token, length));
  return 1;
}

void MessageTokenKeys(const MessageTokenList* list, int32_t count, uint32_t* keys) {
  if (list == nullptr || keys == nullptr) return;
  if (count > QX_MAX_MESSAGE_TOKENS) count = QX_MAX_MESSAGE_TOKENS;
  for (int32_t i = 0; i < count; i++) {
    const char* text = list->entries[i].text;
    // A text the tokenizer keeps in the list's own room comes with its key.
    if (text == list->tokenText[i])
      keys[i] = list->tokenKey[i];
    else
      keys[i] = text != nullptr ? NodeHashKey(text) : 0;
  }
}

int TokenizeScoringWords(MessageTokenList* list, TokenDictionary* dictionary, int32_t* wordCount) {
  list->distinctCount = 0;
  list->entriesUsed = 0;
  char* word = (char*)malloc(QX_WORD_BUFFER_SIZE);
  list->classFlag = 1;
  if (word == nullptr) {
    printf("Insufficient memory available\n");
    return 1;
  }
  WalkText(list, dictionary, wordCount, kSeparators.scoring, word);
  free(word);
  return 1;
}

int TokenizeForTraining(MessageTokenList* list, TokenDictionary* dictionary) {
  char* word = (char*)malloc(QX_WORD_BUFFER_SIZE);
  if (word == nullptr) {
    printf("Insufficient memory available\n");
    return 0;
  }
  WalkText(list, dictionary, nullptr, kSeparators.training, word);
  free(word);
  return 1;
}

int FreeMessageTokens(MessageTokenList* list) {
  int32_t used = list->entriesUsed;
  if (used > QX_MAX_MESSAGE_TOKENS) used = QX_MAX_MESSAGE_TOKENS;
  for (int32_t i = 0; i < used; i++) {
    char* text = list->entries[i].text;
    if (text != list->tokenText[i]) free(text);
    list->entries[i].text = nullptr;
  }
  return 1;
}
