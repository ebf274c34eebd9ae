// analysis/tokenizer.cpp: cutting a message text into the tokens of its list.
// Only the first 4,097 characters of the text are walked, through a 33-byte
// word buffer that keeps at most 31 characters of a word; words of 4 to 30
// characters (or phrases, when the words-per-token value asks for more than
// one word per token) become entries. The phrase counter (tokenizer_state.h)
// outlives the message and is shared by every thread: it and the
// words-per-token value are touched only with relaxed atomics.
// The walk finds separators 64 characters at a time (a bit mask, made with
// SSE2 where the processor has it, else from the separator table), so it
// reads up to 63 characters past the 4,097th: the text buffer has the room.
// A walk over a list that starts empty finds repeats through a small hash
// index of its own instead of AddMessageToken's scan of the entries; both
// roads take entries, count and refuse exactly alike.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"

#define QX_WORD_BUFFER_SIZE 33
#define QX_WORD_KEEP 31
#define QX_TOKENIZE_LAST_INDEX 4096
#define QX_TOKEN_MIN 3
#define QX_WORD_MIN 4   // shorter words never make a token
#define QX_TOKEN_MAX 30

// The last block of 64 characters starts at the 4,097th.
static_assert(QX_MESSAGE_TEXT_SIZE >= QX_TOKENIZE_LAST_INDEX + 64, "the walk reads whole blocks");
// NodeHashKeyPadded reads the word buffer in whole 8-byte words.
static_assert(QX_WORD_BUFFER_SIZE >= (QX_TOKEN_MAX / 8 + 1) * 8, "the hash reads whole words");
// A word is copied in, and a token out, as a whole block.
static_assert(QX_WORD_BUFFER_SIZE >= QX_WORD_KEEP + 1 && QX_WORD_BUFFER_SIZE >= QX_TOKEN_TEXT_ROOM,
              "the word buffer holds a whole block");

namespace {

// Separator sets: the table indexed by the unsigned character, and whether
// the tab is one (the block scan's comparisons are written out for these
// characters). The terminating zero is a separator in both sets.
struct SeparatorSet {
  bool table[256];
  bool tab;
};

struct SeparatorTables {
  SeparatorSet scoring;
  SeparatorSet training;
  SeparatorTables() {
    Fill(&scoring, false);
    Fill(&training, true);
  }
  static void Fill(SeparatorSet* set, bool tab) {
    const unsigned char common[] = {0, '\r', '\n', ' ', '<', '>'};
    memset(set->table, 0, sizeof set->table);
    for (unsigned char c : common) set->table[c] = true;
    set->table[(unsigned char)'\t'] = tab;
    set->tab = tab;
  }
};

const SeparatorTables kSeparators;

// The block of 64 characters from text on: bit k of *separators set when
// text[k] is a separator, of *zeros when it is the terminating zero. Built
// into each walk (as TakeEntry is), which calls it for every block.
#define QX_IN_THE_WALK inline __attribute__((always_inline))
QX_IN_THE_WALK void BlockMasks(const unsigned char* text, const SeparatorSet* set,
                               uint64_t* separators, uint64_t* zeros) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(' ');
  // '<' and '>' differ only in the bit of value 2, which no other character
  // sets to give '>'.
  const __m128i angleBit = _mm_set1_epi8(2);
  const __m128i angle = _mm_set1_epi8('>');
  // Without the tab, its comparison looks for the zero again.
  const __m128i tab = _mm_set1_epi8(set->tab ? '\t' : 0);
  uint64_t mask = 0, nul = 0;
  for (int part = 0; part < 4; part++) {
    const __m128i bytes = _mm_loadu_si128((const __m128i*)(text + 16 * part));
    const __m128i isZero = _mm_cmpeq_epi8(bytes, zero);
    const __m128i lineEnd =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, carriageReturn), _mm_cmpeq_epi8(bytes, lineFeed));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, tab));
    const __m128i bracket = _mm_cmpeq_epi8(_mm_or_si128(bytes, angleBit), angle);
    const __m128i hit = _mm_or_si128(_mm_or_si128(isZero, lineEnd), _mm_or_si128(blank, bracket));
    mask |= (uint64_t)(uint32_t)_mm_movemask_epi8(hit) << (16 * part);
    nul |= (uint64_t)(uint32_t)_mm_movemask_epi8(isZero) << (16 * part);
  }
  *separators = mask;
  *zeros = nul;
#else
  uint64_t mask = 0, nul = 0;
  for (int k = 0; k < 64; k++) {
    mask |= (uint64_t)set->table[text[k]] << k;
    nul |= (uint64_t)(text[k] == 0) << k;
  }
  *separators = mask;
  *zeros = nul;
#endif
}

// Where the walk stands in the text: the mask of the block of 64 characters
// that starts at base.
struct SeparatorScan {
  const unsigned char* text;
  const SeparatorSet* set;
  int base;
  uint64_t mask;
};

// The first separator at or after from, or end when there is none before it.
int NextSeparator(SeparatorScan* scan, int from, int end) {
  while (from < end) {
    if (from >= scan->base + 64) {
      uint64_t zeros;
      scan->base = from & ~63;
      BlockMasks(scan->text + scan->base, scan->set, &scan->mask, &zeros);
    }
    const uint64_t ahead = scan->mask >> (from - scan->base);
    if (ahead != 0) {
      const int found = from + __builtin_ctzll(ahead);
      return found < end ? found : end;
    }
    from = scan->base + 64;
  }
  return end;
}

// Takes the entry at index used for a token of length characters known to
// be new to the list, as AddMessageToken does. A token with at least a
// room's size of characters readable from it (roomy) is copied as a whole
// room and terminated after its length; any other one is a terminated text.
QX_IN_THE_WALK void TakeEntry(MessageTokenList* list, int32_t used, const char* token,
                              size_t length, uint32_t key, bool roomy) {
  // Tokens are at most 30 characters: the text fits the entry's own room.
  if (length >= QX_TOKEN_TEXT_ROOM) return;
  char* copy = list->tokenText[used];
  if (roomy) {
    memcpy(copy, token, QX_TOKEN_TEXT_ROOM);
    copy[length] = '\0';
  } else {
    memcpy(copy, token, length + 1);
  }
  list->tokenKey[used] = key;
  TokenEntry* entry = &list->entries[used];
  list->entriesUsed = used + 1;
  list->distinctCount++;
  entry->text = copy;
  if (list->trainingClass == QX_CLASS_HAM) {
    entry->hamCount = 1;
    entry->spamCount = 0;
  } else {
    entry->hamCount = 0;
    entry->spamCount = 1;
  }
  entry->inUse = 1;
}

void CountRepeat(const MessageTokenList* list, TokenEntry* entry) {
  if (list->trainingClass == QX_CLASS_HAM)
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

// Whether the entry's text (in its room of the list) is the length
// characters at token, which have a room's size of characters readable.
QX_IN_THE_WALK bool SameToken(const char* text, const char* token, size_t length) {
#if defined(__SSE2__)
  static_assert(QX_TOKEN_TEXT_ROOM == 32 && QX_TOKEN_MAX < 32, "two blocks hold a room");
  const __m128i low = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)text),
                                     _mm_loadu_si128((const __m128i*)token));
  const __m128i high = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(text + 16)),
                                      _mm_loadu_si128((const __m128i*)(token + 16)));
  const uint32_t same =
      (uint32_t)_mm_movemask_epi8(low) | (uint32_t)_mm_movemask_epi8(high) << 16;
  const uint32_t wanted = (1u << length) - 1;
  return (same & wanted) == wanted && text[length] == '\0';
#else
  return memcmp(text, token, length) == 0 && text[length] == '\0';
#endif
}

// AddMessageToken for a list whose every entry below entries used was
// taken in this walk (all in use, texts distinct, all in the index), of the
// length characters at token, which need not be terminated but have a
// room's size of characters readable from them (the word buffer, or the
// message text within the walk); hash is its NodeHashKeyPadded, the
// dictionary index's own hash, kept for the look-ups of this list.
QX_IN_THE_WALK void AddIndexedToken(MessageTokenList* list, ListIndex* index, const char* token,
                                    size_t length, uint32_t hash) {
  if (length < QX_TOKEN_MIN || length > QX_TOKEN_MAX) return;
  uint32_t cell = hash & (QX_LIST_INDEX_CELLS - 1);
  for (;;) {
    int16_t number = index->entry[cell];
    if (number < 0) break;
    TokenEntry* entry = &list->entries[number];
    if (index->hash[cell] == hash && SameToken(entry->text, token, length)) {
      CountRepeat(list, entry);
      return;
    }
    cell = (cell + 1) & (QX_LIST_INDEX_CELLS - 1);
  }
  int32_t used = list->entriesUsed;
  if (used >= QX_MAX_MESSAGE_TOKENS) return;
  TakeEntry(list, used, token, length, hash, true);
  if (list->entriesUsed == used + 1) {
    index->entry[cell] = (int16_t)used;
    index->hash[cell] = hash;
  }
}

// Offers the length characters at token (as AddIndexedToken reads them,
// with their hash) to the list: through the walk's index, or terminated in
// the word buffer through AddMessageToken.
QX_IN_THE_WALK void OfferToken(MessageTokenList* list, ListIndex* index, bool indexed,
                               const char* token, size_t length, uint32_t hash, char* word) {
  if (indexed) {
    AddIndexedToken(list, index, token, length, hash);
    return;
  }
  if (token != word) memcpy(word, token, length);
  word[length] = '\0';
  AddMessageToken(list, word);
}

// A word of the single-word walk: where it starts in the text and how long
// it is (4 to 30 characters once gathered; at most 4,097 while written).
typedef NodeHashSpan WordAt;
// Words of 4 or more characters with a separator after each: at most one
// for every 5 of the 4,097 characters walked.
#define QX_MAX_WALK_WORDS ((QX_TOKENIZE_LAST_INDEX + 1) / 5 + 1)

// The walk when every word is a token of its own (the phrase counter has
// reached the words-per-token value): the words between the separators the
// block masks give, as the phrase walk below finds them. The words are
// gathered first without a branch on their lengths, which no processor can
// foretell, then offered; returns the number offered, counting those of 31
// characters or more that the list refuses.
int32_t WalkWords(MessageTokenList* list, ListIndex* index, bool indexed,
                  const SeparatorSet* separators, char* word) {
  const unsigned char* text = (const unsigned char*)list->text;
  WordAt words[QX_MAX_WALK_WORDS + 1];
  int32_t gathered = 0;
  int32_t offered = 0;
  int previous = -1;   // the separator before the word that ends next
  for (int base = 0; base <= QX_TOKENIZE_LAST_INDEX; base += 64) {
    uint64_t mask, zeros;
    BlockMasks(text + base, separators, &mask, &zeros);
    // Nothing after the terminating zero, or after the 4,097th character,
    // is looked at.
    const bool last = zeros != 0 || base + 64 > QX_TOKENIZE_LAST_INDEX;
    if (zeros != 0) {
      const uint64_t first = zeros & (0 - zeros);
      mask &= first | (first - 1);
    }
    if (base + 64 > QX_TOKENIZE_LAST_INDEX)
      mask &= ~0ull >> (63 - (QX_TOKENIZE_LAST_INDEX - base));
    while (mask != 0) {
      const int at = base + __builtin_ctzll(mask);
      mask &= mask - 1;
      const int length = at - previous - 1;
      // Written every time, kept only when the word is one to take.
      words[gathered].start = (int16_t)(previous + 1);
      words[gathered].length = (int16_t)length;
      gathered += (unsigned)(length - QX_WORD_MIN) <= (unsigned)(QX_TOKEN_MAX - QX_WORD_MIN);
      offered += length >= QX_WORD_MIN;
      previous = at;
    }
    if (last) break;
  }
  // The hashes in a pass of their own, several at once.
  uint32_t hashes[QX_MAX_WALK_WORDS + 1];
  NodeHashKeysPadded(list->text, words, gathered, hashes);
  for (int32_t i = 0; i < gathered; i++)
    OfferToken(list, index, indexed, list->text + words[i].start, (size_t)words[i].length,
               hashes[i], word);
  return offered;
}

// The walk while words are joined into phrases: a word at a time, through
// the 33-byte word buffer, with the phrase counter read and written at
// every word.
void WalkPhrases(MessageTokenList* list, ListIndex* index, bool indexed, TokenizerState* state,
                 int32_t* wordCount, const SeparatorSet* separators, char* word) {
  int position = 0;
  const int32_t wordsPerToken = state->wordsPerToken.load(std::memory_order_relaxed);
  const char* text = list->text;
  const int end = QX_TOKENIZE_LAST_INDEX + 1;
  SeparatorScan scan = {(const unsigned char*)text, separators, -64, 0};
  for (int i = 0; i < end; i++) {
    // A run of word characters goes into the word buffer as far as it keeps
    // them; the walk then stands on the separator after it, if any.
    const int start = i;
    i = NextSeparator(&scan, i, end);
    if (i > start && position < QX_WORD_KEEP) {
      int take = i - start;
      if (take > QX_WORD_KEEP - position) take = QX_WORD_KEEP - position;
      memcpy(word + position, text + start, (size_t)take);
      position += take;
    }
    if (i >= end) break;
    const unsigned char c = (unsigned char)text[i];
    if (position <= 3 || position > QX_WORD_KEEP) {
      // Short words, and phrases grown past the buffer, are dropped.
      position = 0;
    } else {
      int32_t counter = state->phraseCounter.load(std::memory_order_relaxed);
      if (counter >= wordsPerToken) {
        word[position] = '\0';
        OfferToken(list, index, indexed, word, (size_t)position,
                   NodeHashKeyPadded(word, (size_t)position), word);
        // Written only when it changes: a store of the same value would
        // only take the state's cache line away from the other threads.
        if (counter != 1) state->phraseCounter.store(1, std::memory_order_relaxed);
        position = 0;
        if (wordCount) (*wordCount)++;
      } else {
        // The next word continues the same phrase.
        word[position++] = ' ';
        state->phraseCounter.store(counter + 1, std::memory_order_relaxed);
      }
    }
    if (c == 0) break;
  }
}

// The walk shared by both tokenizers; wordCount is null when training.
void WalkText(MessageTokenList* list, TokenizerState* state, int32_t* wordCount,
              const SeparatorSet* separators, char* word) {
  // A list handed over with entries already in it keeps the plain scan.
  ListIndex index;
  const bool indexed = list->entriesUsed == 0;
  if (indexed) memset(index.entry, 0xFF, sizeof index.entry);
  const int32_t counter = state->phraseCounter.load(std::memory_order_relaxed);
  if (counter < state->wordsPerToken.load(std::memory_order_relaxed)) {
    WalkPhrases(list, &index, indexed, state, wordCount, separators, word);
    return;
  }
  // Every word goes singly from here on: the counter is written once, as
  // the walk word by word leaves it.
  const int32_t offered = WalkWords(list, &index, indexed, separators, word);
  if (offered > 0 && counter != 1) state->phraseCounter.store(1, std::memory_order_relaxed);
  if (wordCount) *wordCount += offered;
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
  TakeEntry(list, used, token, length, NodeHashKeyOf(token, length), false);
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

int TokenizeScoringWords(MessageTokenList* list, TokenizerState* state, int32_t* wordCount) {
  list->distinctCount = 0;
  list->entriesUsed = 0;
  char* word = (char*)malloc(QX_WORD_BUFFER_SIZE);
  list->trainingClass = QX_CLASS_HAM;
  if (word == nullptr) {
    printf("Insufficient memory available\n");
    return 1;
  }
  WalkText(list, state, wordCount, &kSeparators.scoring, word);
  free(word);
  return 1;
}

int TokenizeForTraining(MessageTokenList* list, TokenizerState* state) {
  char* word = (char*)malloc(QX_WORD_BUFFER_SIZE);
  if (word == nullptr) {
    printf("Insufficient memory available\n");
    return 0;
  }
  WalkText(list, state, nullptr, &kSeparators.training, word);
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
