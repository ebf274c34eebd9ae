// analysis/chi_square_tokens.cpp: cutting a message into the chi-square tokens.
// Header lines of the message file give tokens prefixed with their field's
// name ("from:example.com"), the message text gives its words; all of them
// go into the list through a small hash index of this walk, at most 400
// distinct tokens of 3 to 30 characters, header tokens first. The header
// block is read again from the file here, line by line through a 2,048-byte
// buffer, and never more than 64 KB of it.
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
#define QX_CS_LINE_SIZE 2048
#define QX_CS_HEADER_LIMIT 65536
#define QX_CS_INDEX_CELLS 1024
#define QX_CS_WORD_MIN 4   // shorter words never make a token

namespace {


struct Walk {
  MessageTokenList* list;
  int16_t entry[QX_CS_INDEX_CELLS];   // -1: empty cell
  uint32_t hash[QX_CS_INDEX_CELLS];
  int32_t offered;
};

// The token of length characters at text into the list: counted again when
// it is there already, else a new entry.
void Offer(Walk* walk, const char* text, size_t length) {
  if (length < QX_CS_TOKEN_MIN || length > QX_CS_TOKEN_MAX) return;
  walk->offered++;
  MessageTokenList* list = walk->list;
  uint32_t hash = NodeHashKeyOf(text, length);
  uint32_t cell = hash & (QX_CS_INDEX_CELLS - 1);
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
  list->tokenKey[used] = hash;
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
// spam leans on ("$100", "free!", "e-mail", "www.example.com").
bool IsWordChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '.' || c == '-' || c == '_' || c == '@' || c == '$' || c == '!' || c == '\'';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// The words of length characters at text into the list, in lower case,
// each behind the prefix (cut so that the token keeps to 30 characters).
void OfferWords(Walk* walk, const char* prefix, size_t prefixLength, const char* text,
                size_t length) {
  char token[QX_CS_TOKEN_MAX + 1];
  memcpy(token, prefix, prefixLength);
  size_t i = 0;
  while (i < length) {
    while (i < length && !IsWordChar((unsigned char)text[i])) i++;
    size_t start = i;
    while (i < length && IsWordChar((unsigned char)text[i])) i++;
    size_t word = i - start;
    // Full stops, hyphens and quotes that end a word belong to the sentence.
    while (word > 0 && (text[start + word - 1] == '.' || text[start + word - 1] == '-' ||
                        text[start + word - 1] == '\''))
      word--;
    if (word < QX_CS_WORD_MIN || word > QX_CS_TOKEN_MAX) continue;
    if (prefixLength + word > QX_CS_TOKEN_MAX) word = QX_CS_TOKEN_MAX - prefixLength;
    for (size_t k = 0; k < word; k++) token[prefixLength + k] = Lower(text[start + k]);
    Offer(walk, token, prefixLength + word);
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
      {"message-id", "mi:"},  {"x-mailer", "xm:"},    {"content-type", "ct:"},
      {"cc", "cc:"},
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

void WalkHeader(Walk* walk) {
  QxInput input = QxOpenInput(walk->list->path, QX_READ_TEXT);
  if (input == nullptr) return;
  char line[QX_CS_LINE_SIZE];
  const char* prefix = "";
  size_t prefixLength = 0;
  size_t read = 0;
  for (;;) {
    size_t got = QxReadLine(input, line, sizeof line);
    if (got == 0 || line[0] == '\n' || line[0] == '\r') break;
    read += got;
    if (read > QX_CS_HEADER_LIMIT) break;
    size_t length = strnlen(line, got);
    const char* value = line;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line belongs to the field above it.
    } else {
      const char* colon = (const char*)memchr(line, ':', length);
      if (colon == nullptr) {
        prefixLength = 0;
        continue;
      }
      prefixLength = FieldPrefix(line, (size_t)(colon - line), &prefix);
      value = colon + 1;
    }
    if (prefixLength == 0) continue;
    OfferWords(walk, prefix, prefixLength, value, length - (size_t)(value - line));
  }
  QxCloseInput(input);
}

}  // namespace

int ReadChiSquareMessage(MessageTokenList* list) {
  return ReadWholeMessage(list);
}

int TokenizeChiSquare(MessageTokenList* list, int32_t* wordCount) {
  list->distinctCount = 0;
  list->entriesUsed = 0;
  Walk* walk = (Walk*)malloc(sizeof(Walk));
  if (walk == nullptr) {
    printf("Insufficient memory available\n");
    return 1;
  }
  walk->list = list;
  memset(walk->entry, 0xFF, sizeof walk->entry);
  walk->offered = 0;
  WalkHeader(walk);
  int32_t length = list->textLength;
  if (length < 0) length = 0;
  if (length > QX_MESSAGE_TEXT_LIMIT) length = QX_MESSAGE_TEXT_LIMIT;
  OfferWords(walk, "", 0, list->text, (size_t)length);
  if (wordCount != nullptr) *wordCount += walk->offered;
  free(walk);
  return 1;
}
