// analysis/chi_square_tokens.cpp: cutting a message into the chi-square tokens.
// Header lines of the message file give tokens prefixed with their field's
// name ("from:example.com"), the message text gives its words; all of them
// go into the list through a small hash index of this walk, at most 400
// distinct tokens of 3 to 30 characters (a longer word gives its first
// characters), header tokens first. The header
// lines come from the reader's own header pass, as it reads them, so the
// file is read once; never more than 64 KB of them are cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/chi_square_tokens.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "platform/files.h"

#define QX_CS_TOKEN_MIN 3
#define QX_CS_TOKEN_MAX 30
#define QX_CS_HEADER_LIMIT 65536
#define QX_CS_INDEX_CELLS 1024
#define QX_CS_LINE_ROOM 4096   // longer pieces of a header line are walked a character at a time

// A new entry's hash reads its room in whole 8-byte words.
static_assert(QX_TOKEN_TEXT_ROOM >= (QX_CS_TOKEN_MAX / 8 + 1) * 8, "the hash reads whole words");
// The entries' rooms are hashed as spans of one text.
static_assert((long)QX_MAX_MESSAGE_TOKENS * QX_TOKEN_TEXT_ROOM <= 32767, "a span's start is 16 bits");
// The text's walk reads whole blocks of 64 past its length, and a token at
// its end is copied as a whole room.
static_assert(QX_MESSAGE_TEXT_SIZE >= QX_MESSAGE_TEXT_LIMIT + 64 &&
                  QX_MESSAGE_TEXT_SIZE >= QX_MESSAGE_TEXT_LIMIT + QX_TOKEN_TEXT_ROOM + 8,
              "the walk reads whole blocks");

namespace {

// The walk's hash: words of 8 bytes folded by multiplication from a start
// drawn from the process's hash key, so that no sender can plan collisions;
// a probe run never exceeds the index's 1,024 cells, so even a bad run
// costs a bounded amount per token. It reads the token in whole words (up
// to 7 bytes past its end, left out of the hash): every token it is given
// has that room after it.
inline uint32_t WalkHash(const char* text, size_t length) {
  const uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t hash = gNodeHashSecret.k0 ^ (uint64_t)length;
  size_t i = 0;
  uint64_t word;
  for (; i + 8 <= length; i += 8) {
    memcpy(&word, text + i, sizeof word);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  if (i < length) {
    memcpy(&word, text + i, sizeof word);
    const unsigned rest = (unsigned)(length - i) * 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word &= ~0ull << (64 - rest);
#else
    word &= ~0ull >> (64 - rest);
#endif
    hash = (hash ^ word) * kMultiplier;
  }
  hash ^= hash >> 32;
  return (uint32_t)hash;
}

// Whether the entry's text (in its room of 32 bytes) is the token of
// length characters at text (readable in whole words past its end): the
// words compared, the bytes past the length left out, and the entry's text
// ending there.
inline bool SameToken(const char* entry, const char* text, size_t length) {
  uint64_t difference = 0;
  size_t i = 0;
  uint64_t a, b;
  for (; i + 8 <= length; i += 8) {
    memcpy(&a, entry + i, sizeof a);
    memcpy(&b, text + i, sizeof b);
    difference |= a ^ b;
  }
  if (i < length) {
    memcpy(&a, entry + i, sizeof a);
    memcpy(&b, text + i, sizeof b);
    const unsigned rest = (unsigned)(length - i) * 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    difference |= (a ^ b) & (~0ull << (64 - rest));
#else
    difference |= (a ^ b) & (~0ull >> (64 - rest));
#endif
  }
  return difference == 0 && entry[length] == '\0';
}

struct Walk {
  MessageTokenList* list;
  int16_t entry[QX_CS_INDEX_CELLS];   // -1: empty cell
  uint32_t hash[QX_CS_INDEX_CELLS];
  int32_t offered;
  uint8_t length[QX_MAX_MESSAGE_TOKENS];   // of each entry's text
  // The header field the lines belong to: its prefix (none: the field gives
  // no tokens), and the header bytes seen so far.
  const char* prefix;
  size_t prefixLength;
  size_t headerRead;
  // A header line's value, copied to be walked as the text is.
  char line[QX_CS_LINE_ROOM + 64 + QX_TOKEN_TEXT_ROOM];
};

// The token of length characters at text into the list: counted again when
// it is there already, else a new entry. The text has a room's size of
// characters readable from it (and WalkHash's 7 more past its end).
// The walk's index files tokens by the cheap WalkHash; the dictionary's
// own hash is taken only of the tokens that become entries. Built into
// each walk, which offers every word through it.
inline __attribute__((always_inline)) void Offer(Walk* walk, const char* text, size_t length) {
  if (length < QX_CS_TOKEN_MIN || length > QX_CS_TOKEN_MAX) return;
  walk->offered++;
  const uint32_t hash = WalkHash(text, length);
  MessageTokenList* list = walk->list;
  uint32_t cell = (hash ^ (hash >> 16)) & (QX_CS_INDEX_CELLS - 1);
  for (;;) {
    int16_t number = walk->entry[cell];
    if (number < 0) break;
    TokenEntry* entry = &list->entries[number];
    if (walk->hash[cell] == hash && SameToken(entry->text, text, length)) {
      if (list->trainingClass == QX_CLASS_HAM)
        entry->hamCount++;
      else
        entry->spamCount++;
      return;
    }
    cell = (cell + 1) & (QX_CS_INDEX_CELLS - 1);
  }
  int32_t used = list->entriesUsed;
  if (used >= QX_MAX_MESSAGE_TOKENS) return;
  char* copy = list->tokenText[used];
  memcpy(copy, text, QX_TOKEN_TEXT_ROOM);
  copy[length] = '\0';
  walk->length[used] = (uint8_t)length;
  TokenEntry* entry = &list->entries[used];
  entry->text = copy;
  entry->hamCount = list->trainingClass == QX_CLASS_HAM ? 1 : 0;
  entry->spamCount = list->trainingClass == QX_CLASS_HAM ? 0 : 1;
  entry->inUse = 1;
  list->entriesUsed = used + 1;
  list->distinctCount++;
  walk->entry[cell] = (int16_t)used;
  walk->hash[cell] = hash;
}

// Word characters: letters, digits, bytes above 127 and a few marks that
// spam leans on ("$100", "free!", "e-mail", "www.example.com"); the table
// gives each character's lower-case form, 0 for a separator.
struct WordTable {
  unsigned char lower[256];
  WordTable() {
    for (int c = 0; c < 256; c++) {
      bool word = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '@' ||
                  c == '$' || c == '!' || c == '\'';
      lower[c] = !word ? 0 : (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
    }
  }
};
const WordTable kWords;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Full stops, hyphens and quotes that end a word belong to the sentence.
inline size_t TrimmedWord(const char* word, size_t length) {
  while (length > 0 && (word[length - 1] == '.' || word[length - 1] == '-' ||
                        word[length - 1] == '\''))
    length--;
  return length;
}

// The words of length characters at text into the list, in lower case,
// each behind the prefix, cut so that the token keeps to 30 characters:
// the header lines' walk, a character at a time through a token buffer.
void OfferWords(Walk* walk, const char* prefix, size_t prefixLength, const char* text,
                size_t length) {
  // The token, with a room's size and WalkHash's words readable from it.
  char token[QX_TOKEN_TEXT_ROOM + 8];
  memset(token, 0, sizeof token);
  memcpy(token, prefix, prefixLength);
  const unsigned char* bytes = (const unsigned char*)text;
  size_t i = 0;
  while (i < length) {
    while (i < length && kWords.lower[bytes[i]] == 0) i++;
    size_t start = i;
    while (i < length && kWords.lower[bytes[i]] != 0) i++;
    size_t word = TrimmedWord(text + start, i - start);
    if (word < QX_CS_TOKEN_MIN) continue;
    // A longer word (a long address, a run of marks) gives its first
    // characters.
    if (prefixLength + word > QX_CS_TOKEN_MAX) word = QX_CS_TOKEN_MAX - prefixLength;
    for (size_t k = 0; k < word; k++) token[prefixLength + k] = (char)kWords.lower[bytes[start + k]];
    Offer(walk, token, prefixLength + word);
  }
}

// The 64 characters from text on, put in lower case where they stand; bit
// k of the answer set when text[k] is a word character.
inline uint64_t LowerBlock(unsigned char* text) {
#if defined(__SSE2__)
  // A range of characters is one signed comparison: the range moved by an
  // addition to start at -128 (the additions wrap), so that the characters
  // of the range, and only they, come below -128 plus its size.
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i letterShift = _mm_set1_epi8((char)(0x80 - 'a'));
  const __m128i letterEnd = _mm_set1_epi8((char)(0x80 + 26));
  const __m128i digitShift = _mm_set1_epi8((char)(0x80 - '-'));
  const __m128i digitEnd = _mm_set1_epi8((char)(0x80 + ('9' - '-' + 1)));
  uint64_t mask = 0;
  for (int quarter = 0; quarter < 4; quarter++) {
    __m128i bytes = _mm_loadu_si128((const __m128i*)(text + 16 * quarter));
    // A letter of either case, with the bit of value 32 set, lies from 'a'
    // to 'z'; setting that bit gives its lower-case form.
    const __m128i letter =
        _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(bytes, caseBit), letterShift), letterEnd);
    // Digits, '-' and '.' lie from '-' to '9' but for '/'.
    const __m128i digitOrStop =
        _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')),
                         _mm_cmplt_epi8(_mm_add_epi8(bytes, digitShift), digitEnd));
    const __m128i marks = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('@'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('$')),
                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('!'))),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\''))));
    // Compared as signed bytes, those above 127 are below zero.
    const __m128i word =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, _mm_setzero_si128()), letter),
                     _mm_or_si128(digitOrStop, marks));
    bytes = _mm_or_si128(bytes, _mm_and_si128(letter, caseBit));
    _mm_storeu_si128((__m128i*)(text + 16 * quarter), bytes);
    mask |= (uint64_t)(uint32_t)_mm_movemask_epi8(word) << (16 * quarter);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int k = 0; k < 64; k++) {
    const unsigned char lower = kWords.lower[text[k]];
    mask |= (uint64_t)(lower != 0) << k;
    if (lower != 0) text[k] = lower;
  }
  return mask;
#endif
}

// The words of the first length characters at text into the list, each
// behind the prefix (which may be empty): the text is put in lower case
// where it stands, 64 characters at a time, and the words are the runs of
// word characters that the blocks' masks give, two changes of the mask to a
// word. A word with no prefix is offered where it stands, one with a prefix
// from the token buffer. The walk reads and writes up to 63 characters past
// the length, and a word is read as a whole room: the text has the room.
void OfferBlockWords(Walk* walk, char* text, int length, const char* prefix,
                     size_t prefixLength) {
  // The token when there is a prefix, with a room's size and WalkHash's
  // words readable from it.
  char token[QX_TOKEN_TEXT_ROOM * 2];
  if (prefixLength > 0) memcpy(token, prefix, prefixLength);
  const size_t most = QX_CS_TOKEN_MAX - prefixLength;
  auto offer = [&](int start, int end) __attribute__((always_inline)) {
    // Trimming only shortens a word: one too short already is left at once.
    if (end - start < QX_CS_TOKEN_MIN) return;
    size_t word = TrimmedWord(text + start, (size_t)(end - start));
    if (word < QX_CS_TOKEN_MIN) return;
    // A longer word (a long address, a run of marks) gives its first
    // characters.
    if (word > most) word = most;
    if (prefixLength == 0) {
      Offer(walk, text + start, word);
    } else {
      memcpy(token + prefixLength, text + start, QX_TOKEN_TEXT_ROOM);
      Offer(walk, token, prefixLength + word);
    }
  };
  unsigned char* bytes = (unsigned char*)text;
  uint64_t carry = 0;   // 1 when the block before ended in a word character
  int start = -1;       // where the word being walked starts, -1 between words
  for (int base = 0; base < length; base += 64) {
    uint64_t mask = LowerBlock(bytes + base);
    if (length - base < 64) mask &= ~0ull >> (64 - (length - base));
    uint64_t changes = mask ^ ((mask << 1) | carry);
    carry = mask >> 63;
    if (changes == 0) continue;
    // A word from the block before ends at the first change; then the
    // changes come in pairs, a start and an end, but for a start whose word
    // goes on into the next block.
    if (start >= 0) {
      offer(start, base + __builtin_ctzll(changes));
      changes &= changes - 1;
      start = -1;
    }
    while (changes != 0) {
      const int from = base + __builtin_ctzll(changes);
      changes &= changes - 1;
      if (changes == 0) {
        start = from;
        break;
      }
      const int to = base + __builtin_ctzll(changes);
      changes &= changes - 1;
      offer(from, to);
    }
  }
  if (start >= 0) offer(start, length);
}

// The prefix of a field that gives tokens, and its length; 0 for the
// fields that give none.
size_t FieldPrefix(const char* name, size_t length, const char** prefix) {
  struct Field {
    const char* name;
    size_t nameLength;
    const char* prefix;
    size_t prefixLength;
  };
#define QX_CS_FIELD(name, prefix) {name, sizeof name - 1, prefix, sizeof prefix - 1}
  static const Field kFields[] = {
      QX_CS_FIELD("subject", "s:"),      QX_CS_FIELD("from", "f:"),
      QX_CS_FIELD("received", "r:"),     QX_CS_FIELD("to", "t:"),
      QX_CS_FIELD("return-path", "rp:"), QX_CS_FIELD("reply-to", "rt:"),
      QX_CS_FIELD("x-mailer", "xm:"),    QX_CS_FIELD("content-type", "ct:"),
      QX_CS_FIELD("cc", "cc:"),
  };
#undef QX_CS_FIELD
  // Most lines name none of them: the length and the first letter rule
  // the others out before any further comparison.
  const char first = length > 0 ? Lower(name[0]) : '\0';
  for (const Field& field : kFields) {
    if (field.nameLength != length || field.name[0] != first) continue;
    size_t k = 1;
    while (k < length && Lower(name[k]) == field.name[k]) k++;
    if (k == length) {
      *prefix = field.prefix;
      return field.prefixLength;
    }
  }
  return 0;
}

// One line of the header block from the reader: a field's line, or a
// continuation line of the field above it (a line that starts with a space
// or a tab). A line longer than the reader's buffer arrives in pieces, and
// each piece is taken as a line of its own.
void OfferHeaderLine(void* context, const char* line, size_t got) {
  Walk* walk = (Walk*)context;
  if (walk->headerRead > QX_CS_HEADER_LIMIT) return;
  walk->headerRead += got;
  if (walk->headerRead > QX_CS_HEADER_LIMIT) return;
  size_t length = strnlen(line, got);
  const char* value = line;
  if (line[0] != ' ' && line[0] != '\t') {
    const char* colon = (const char*)memchr(line, ':', length);
    if (colon == nullptr) {
      walk->prefixLength = 0;
      return;
    }
    walk->prefixLength = FieldPrefix(line, (size_t)(colon - line), &walk->prefix);
    value = colon + 1;
  }
  if (walk->prefixLength == 0) return;
  const size_t rest = length - (size_t)(value - line);
  if (rest > QX_CS_LINE_ROOM) {
    OfferWords(walk, walk->prefix, walk->prefixLength, value, rest);
    return;
  }
  memcpy(walk->line, value, rest);
  OfferBlockWords(walk, walk->line, (int)rest, walk->prefix, walk->prefixLength);
}

}  // namespace

int ReadChiSquareTokens(MessageTokenList* list, int32_t* wordCount) {
  list->distinctCount = 0;
  list->entriesUsed = 0;
  Walk* walk = (Walk*)malloc(sizeof(Walk));
  if (walk == nullptr) {
    printf("Insufficient memory available\n");
    return ReadWholeMessage(list);
  }
  walk->list = list;
  memset(walk->entry, 0xFF, sizeof walk->entry);
  walk->offered = 0;
  walk->prefix = "";
  walk->prefixLength = 0;
  walk->headerRead = 0;
  if (!ReadWholeMessageWithHeader(list, OfferHeaderLine, walk)) {
    free(walk);
    list->distinctCount = 0;
    list->entriesUsed = 0;
    return 0;
  }
  int32_t length = list->textLength;
  if (length < 0) length = 0;
  if (length > QX_MESSAGE_TEXT_LIMIT) length = QX_MESSAGE_TEXT_LIMIT;
  OfferBlockWords(walk, list->text, length, "", 0);
  // The dictionary's hash of each entry after the walk, several at once
  // (four to a register where the processor can): the entries' rooms lie
  // end to end, each of 32 bytes, so the hash may read them in whole words.
  NodeHashSpan spans[QX_MAX_MESSAGE_TOKENS];
  for (int32_t i = 0; i < list->entriesUsed; i++)
    spans[i] = NodeHashSpan{(int16_t)(i * QX_TOKEN_TEXT_ROOM), (int16_t)walk->length[i]};
  NodeHashKeysPadded(reinterpret_cast<const char*>(list->tokenText), spans, list->entriesUsed, list->tokenKey);
  if (wordCount != nullptr) *wordCount += walk->offered;
  free(walk);
  return 1;
}
