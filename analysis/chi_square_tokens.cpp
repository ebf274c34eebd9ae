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

// A new entry's hash reads its room in whole 8-byte words.
static_assert(QX_TOKEN_TEXT_ROOM >= (QX_CS_TOKEN_MAX / 8 + 1) * 8, "the hash reads whole words");

namespace {


// The walk's hash: FNV-1a from a start drawn from the process's hash key,
// so that no sender can plan collisions; a probe run never exceeds the
// index's 1,024 cells, so even a bad run costs a bounded amount per token.
inline uint32_t WalkHashStart() { return 2166136261u ^ (uint32_t)gNodeHashSecret.k0; }
inline uint32_t WalkHashStep(uint32_t hash, unsigned char c) { return (hash ^ c) * 16777619u; }

struct Walk {
  MessageTokenList* list;
  int16_t entry[QX_CS_INDEX_CELLS];   // -1: empty cell
  uint32_t hash[QX_CS_INDEX_CELLS];
  int32_t offered;
  // The header field the lines belong to: its prefix (none: the field gives
  // no tokens), and the header bytes seen so far.
  const char* prefix;
  size_t prefixLength;
  size_t headerRead;
};

// The token of length characters at text into the list: counted again when
// it is there already, else a new entry.
// The walk's index files tokens by a cheap hash (see WalkHash); the
// dictionary's own hash is taken only of the tokens that become entries.
void Offer(Walk* walk, const char* text, size_t length, uint32_t hash) {
  if (length < QX_CS_TOKEN_MIN || length > QX_CS_TOKEN_MAX) return;
  walk->offered++;
  MessageTokenList* list = walk->list;
  uint32_t cell = (hash ^ (hash >> 16)) & (QX_CS_INDEX_CELLS - 1);
  for (;;) {
    int16_t number = walk->entry[cell];
    if (number < 0) break;
    TokenEntry* entry = &list->entries[number];
    if (walk->hash[cell] == hash && memcmp(entry->text, text, length) == 0 &&
        entry->text[length] == '\0') {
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
  memcpy(copy, text, length);
  copy[length] = '\0';
  // The entry's room holds 32 bytes: the hash may read it in whole words.
  list->tokenKey[used] = NodeHashKeyPadded(copy, length);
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

// The words of length characters at text into the list, in lower case,
// each behind the prefix, cut so that the token keeps to 30 characters.
void OfferWords(Walk* walk, const char* prefix, size_t prefixLength, const char* text,
                size_t length) {
  char token[QX_CS_TOKEN_MAX + 1];
  memcpy(token, prefix, prefixLength);
  uint32_t prefixHash = WalkHashStart();
  for (size_t k = 0; k < prefixLength; k++) prefixHash = WalkHashStep(prefixHash, (unsigned char)prefix[k]);
  const unsigned char* bytes = (const unsigned char*)text;
  size_t i = 0;
  while (i < length) {
    while (i < length && kWords.lower[bytes[i]] == 0) i++;
    size_t start = i;
    while (i < length && kWords.lower[bytes[i]] != 0) i++;
    size_t word = i - start;
    // Full stops, hyphens and quotes that end a word belong to the sentence.
    while (word > 0 && (text[start + word - 1] == '.' || text[start + word - 1] == '-' ||
                        text[start + word - 1] == '\''))
      word--;
    if (word < QX_CS_TOKEN_MIN) continue;
    // A longer word (a long address, a run of marks) gives its first
    // characters.
    if (prefixLength + word > QX_CS_TOKEN_MAX) word = QX_CS_TOKEN_MAX - prefixLength;
    uint32_t hash = prefixHash;
    for (size_t k = 0; k < word; k++) {
      const unsigned char c = kWords.lower[bytes[start + k]];
      token[prefixLength + k] = (char)c;
      hash = WalkHashStep(hash, c);
    }
    Offer(walk, token, prefixLength + word, hash);
  }
}

// The prefix of a field that gives tokens, and its length; 0 for the
// fields that give none.
size_t FieldPrefix(const char* name, size_t length, const char** prefix) {
  struct Field {
    const char* name;
    const char* prefix;
  };
  static const Field kFields[] = {
      {"subject", "s:"},      {"from", "f:"},         {"received", "r:"},
      {"to", "t:"},           {"return-path", "rp:"}, {"reply-to", "rt:"},
      {"x-mailer", "xm:"},    {"content-type", "ct:"},  {"cc", "cc:"},
  };
  for (const Field& field : kFields) {
    if (strlen(field.name) != length) continue;
    size_t k = 0;
    while (k < length && Lower(name[k]) == field.name[k]) k++;
    if (k == length) {
      *prefix = field.prefix;
      return strlen(field.prefix);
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
  OfferWords(walk, walk->prefix, walk->prefixLength, value, length - (size_t)(value - line));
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
    return 0;
  }
  int32_t length = list->textLength;
  if (length < 0) length = 0;
  if (length > QX_MESSAGE_TEXT_LIMIT) length = QX_MESSAGE_TEXT_LIMIT;
  OfferWords(walk, "", 0, list->text, (size_t)length);
  if (wordCount != nullptr) *wordCount += walk->offered;
  free(walk);
  return 1;
}
