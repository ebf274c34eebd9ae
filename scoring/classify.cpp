// scoring/classify.cpp: classifying one message file and scoring its tokens.
// Only the dictionary look-ups run under a lock, the dictionary lock held
// shared, so that the classifications of a process overlap one another but
// never a training, a drain, a reload or a release; reading, tokenizing, the
// combination and the result text use the message's own list and table and
// run without it. The result text is written only after the look-ups, so a
// lock failure leaves "<RESULT>FAIL</RESULT>".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "SERVICES/Library/c_locale.h"
#include "SERVICES/Library/settings.h"
#include "SERVICES/Library/dictionary_lock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "analysis/chi_square_tokens.h"
#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "scoring/score.h"

static const char kFailResult[] = "<RESULT>FAIL</RESULT>";

// Copies text into out, bounded by size, always terminated when size > 0.
static void CopyBounded(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  size_t length = strlen(text);
  if (length >= size) length = size - 1;
  memcpy(out, text, length);
  out[length] = '\0';
}

// A class frequency: count over the class's message total; a class with no
// messages gives 0, so no division by zero ever happens.
static double ClassFrequency(int32_t count, int32_t total) {
  if (total == 0) return 0.0;
  return (double)count / (double)total;
}

int LookupTokenScores(TokenDictionary* dictionary, MessageTokenList* list,
                      ScoredTokenTable* scored, ScoreResult* result) {
  if (dictionary == nullptr || list == nullptr || scored == nullptr || result == nullptr) return 1;
  ScoredTokenTable& table = *scored;
  table.count = 0;
  int32_t used = list->entriesUsed;
  if (used < 0) used = 0;
  if (used > QX_MAX_MESSAGE_TOKENS) used = QX_MAX_MESSAGE_TOKENS;
  uint32_t wordsFound = (uint32_t)result->wordsFound;
  uint32_t keys[QX_MAX_MESSAGE_TOKENS];
  int32_t starts[QX_MAX_MESSAGE_TOKENS];
  MessageTokenKeys(list, used, keys);
  PrefetchLookups(dictionary, keys, used, starts);
  const bool chiSquare = gSettings.scoringMethod == 1;
  int32_t lastHam = 0;
  int32_t lastSpam = 0;
  for (int32_t i = 0; i < used; i++) {
    TokenEntry* entry = &list->entries[i];
    double probability = chiSquare ? gSettings.robinsonPrior : 0.4;
    if (entry->text != nullptr) {
      // The look-up writes the dictionary's counts into the entry it is
      // given; the list keeps the message's own occurrences.
      TokenEntry probe = {entry->text, 0, 0, 0};
      if (LookupTokenFrom(dictionary, &probe, keys[i], starts[i])) {
        int32_t ham = probe.hamCount;
        int32_t spam = probe.spamCount;
        if (chiSquare) {
          // SV and CV as in the modes (from the last token with both
          // counts, worked out after the loop); the row carries Robinson's
          // estimate. A relay, a date or a time zone of the Received lines
          // seen in both classes says even less of the message than a word
          // of both: its estimate has a weight of its own.
          if (spam > 0 && ham > 0) {
            lastHam = ham;
            lastSpam = spam;
          }
          probability = RobinsonEstimate(ham, spam, dictionary->hamTotal, dictionary->spamTotal,
                                         gSettings.robinsonStrength, gSettings.robinsonPrior,
                                         IsReceivedToken(entry->text)
                                             ? gSettings.receivedTokenWeight
                                             : gSettings.sharedTokenWeight);
        } else if (spam > 0 && ham > 0) {
          double spamFrequency = ClassFrequency(spam, dictionary->spamTotal);
          double hamFrequency = ClassFrequency(ham, dictionary->hamTotal);
          double sum = hamFrequency + spamFrequency;
          probability = (sum == 0.0) ? 0.4 : spamFrequency / sum;
          result->confidenceValue = hamFrequency;
          result->spamValue = spamFrequency;
        } else if (spam <= 0) {
          probability = 0.01;
        } else {
          probability = 0.99;
        }
        wordsFound += (uint32_t)entry->hamCount;
      }
    }
    table.rows[table.count].probability = probability;
    table.rows[table.count].occurrences = entry->hamCount;
    table.count++;
  }
  if (lastHam > 0) {
    result->confidenceValue = ClassFrequency(lastHam, dictionary->hamTotal);
    result->spamValue = ClassFrequency(lastSpam, dictionary->spamTotal);
  }
  result->wordsFound = (int32_t)wordsFound;
  return 1;
}

int CombineTokenScores(ScoredTokenTable* table, ScoreResult* result) {
  if (table == nullptr || result == nullptr) return 1;
  const char* label;
  int32_t mode = gSettings.calculationMode;
  if (gSettings.scoringMethod == 1) {
    CombineChiSquare(table, result);
    label = " C: ";
  } else if (mode == 0) {
    CombineExtremes(table, result);
    label = "R: ";
  } else if (mode == 1) {
    CombineFrequent(table, result);
    label = " F: ";
  } else {
    CombineWeighted(table, result);
    label = " W: ";
  }
  char number[512];
  QxFormatDouble(number, sizeof number, "%f", result->spamProbability);
  // Formatted first and written whole: standard output is locked only for
  // the copy, as every thread of the process writes these lines.
  char line[sizeof number + 8];
  const size_t labelLength = strlen(label);
  const size_t numberLength = strnlen(number, sizeof number - 1);
  memcpy(line, label, labelLength);
  memcpy(line + labelLength, number, numberLength);
  line[labelLength + numberLength] = '\n';
  line[labelLength + numberLength + 1] = '\0';
  fputs(line, stdout);
  return 1;
}

int ScoreTokens(TokenDictionary* dictionary, MessageTokenList* list, ScoreResult* result) {
  if (dictionary == nullptr || list == nullptr || result == nullptr) return 1;
  ScoredTokenTable table;
  LookupTokenScores(dictionary, list, &table, result);
  return CombineTokenScores(&table, result);
}

// The spam percentage the result text and the header carry: always within
// 0..100, whatever counts lie behind it; an undefined figure reads as 50,
// as the combination takes an undefined quotient.
static double SpamPercent(double probability) {
  double percent = probability * 100.0;
  if (std::isnan(percent)) return 50.0;
  if (percent < 0.0) return 0.0;
  if (percent > 100.0) return 100.0;
  return percent;
}

int TokenizeForScoring(MessageTokenList* list, TokenizerState* state, ScoreResult* result) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  return TokenizeScoringWords(list, state, &result->wordCount);
}

// Text put together in a buffer of size bytes as snprintf writes it: cut to
// fit and always terminated (nothing at all written when size is 0).
struct BoundedText {
  char* out;
  size_t size;
  size_t used;
};

static void PutText(BoundedText* text, const char* piece, size_t length) {
  if (text->size == 0) return;
  const size_t room = text->size - 1 - text->used;
  if (length > room) length = room;
  memcpy(text->out + text->used, piece, length);
  text->used += length;
  text->out[text->used] = '\0';
}

static void PutString(BoundedText* text, const char* piece) { PutText(text, piece, strlen(piece)); }

// A number in decimal, as "%ld" writes it.
static void PutNumber(BoundedText* text, int32_t value) {
  char digits[16];
  size_t at = sizeof digits;
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  do {
    digits[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  PutText(text, digits + at, sizeof digits - at);
}

// Writes the figures as the result text
// "<RESULT><WC>n</WC><WF>n</WF><SV>x</SV><CV>x</CV><SP>x</SP></RESULT>";
// SV, CV and SP are given in single precision, SP as a percentage.
static void FormatResult(const ScoreResult* score, char* out, size_t size) {
  char spamValue[512];
  char confidenceValue[512];
  char spamPercent[512];
  QxFormatDouble(spamValue, sizeof spamValue, "%f", (double)(float)score->spamValue);
  QxFormatDouble(confidenceValue, sizeof confidenceValue, "%f",
                 (double)(float)score->confidenceValue);
  QxFormatDouble(spamPercent, sizeof spamPercent, "%f",
                 (double)(float)SpamPercent(score->spamProbability));
  BoundedText text = {out, out != nullptr ? size : 0, 0};
  if (text.size > 0) out[0] = '\0';
  PutString(&text, "<RESULT><WC>");
  PutNumber(&text, score->wordCount);
  PutString(&text, "</WC><WF>");
  PutNumber(&text, score->wordsFound);
  PutString(&text, "</WF><SV>");
  PutString(&text, spamValue);
  PutString(&text, "</SV><CV>");
  PutString(&text, confidenceValue);
  PutString(&text, "</CV><SP>");
  PutString(&text, spamPercent);
  PutString(&text, "</SP></RESULT>");
}

int ClassifyMessage(TokenDictionary* dictionary, const char* path, char* result, size_t size) {
  CopyBounded(result, size, kFailResult);
  if (path == nullptr || dictionary == nullptr) return 1;
  // A path that does not fit would name another file: it cannot be read.
  if (strlen(path) >= QX_PATH_SIZE) return 1;

  MessageTokenList list;
  list.text[0] = '\0';
  list.textLength = 0;
  list.distinctCount = 0;
  list.entriesUsed = 0;
  list.trainingClass = QX_CLASS_HAM;
  CopyBounded(list.path, sizeof list.path, path);

  ScoreResult score;
  score.spamProduct = 0.0;
  score.hamProduct = 0.0;
  score.spamProbability = 0.4;
  score.spamValue = 0.0;
  score.confidenceValue = 0.0;
  score.wordCount = 0;
  score.wordsFound = 0;

  if (gSettings.scoringMethod == 1) {
    // The chi-square scoring reads the whole message and has tokens of its own.
    if (!ReadChiSquareTokens(&list, &score.wordCount)) return 1;
  } else {
    if (!ReadMessage(&list)) return 1;
    TokenizeForScoring(&list, &gTokenizerState, &score);
  }
  ScoredTokenTable table;
  bool scored = false;
  try {
    xSharedLock lock(&gDictionaryLock);
    if (DictionaryLoaded(dictionary)) {
      LookupTokenScores(dictionary, &list, &table, &score);
      scored = true;
    }
  } catch (...) {
    // The caller deals with the lock failure; the token texts go first.
    FreeMessageTokens(&list);
    list.entriesUsed = 0;
    throw;
  }
  if (scored) CombineTokenScores(&table, &score);
  FormatResult(&score, result, size);
  FreeMessageTokens(&list);
  list.entriesUsed = 0;
  return 1;
}
