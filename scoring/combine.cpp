// scoring/combine.cpp: the three combination modes over the scored-token table.
// Each mode chooses a few rows and feeds them into the spam product P and the
// ham product Q; the spam probability is P / (P + Q). In the "single" passes
// the ham product is rounded to float before each multiplication: results
// depend on it to the last printed digit, so keep the passes as they are.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "scoring/score.h"

// A NaN key sorts above every number, so the ordering stays strict and weak.
static bool KeyLess(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

static double ByProbability(const ScoredToken& row) { return row.probability; }

static double ByOccurrences(const ScoredToken& row) { return (double)row.occurrences; }

static double ByWeight(const ScoredToken& row) {
  return (double)row.occurrences * row.probability;
}

struct SortItem {
  double key;
  int32_t position;   // the row's place in list order
};

static bool ItemLess(const SortItem& a, const SortItem& b) {
  if (KeyLess(a.key, b.key)) return true;
  if (KeyLess(b.key, a.key)) return false;
  return a.position < b.position;
}

// Keeps item among the `limit` items of `kept` (in order) that come first
// by `before`; an item that comes after all of a full set is not kept.
template <typename Before>
static void KeepFirst(SortItem* kept, int32_t* count, int32_t limit, const SortItem& item,
                      Before before) {
  if (limit <= 0) return;
  int32_t at;
  if (*count < limit) {
    at = (*count)++;
  } else if (before(item, kept[limit - 1])) {
    at = limit - 1;   // the last one kept makes room
  } else {
    return;
  }
  while (at > 0 && before(item, kept[at - 1])) {
    kept[at] = kept[at - 1];
    at--;
  }
  kept[at] = item;
}

// Rows of equal keys keep their list order, so every run and every platform
// chooses the same rows: the keys are taken once and ordered with the list
// position as the last word, which orders the rows exactly as a stable sort
// by key does, without its scratch buffer. Since that order is strict, the
// rows that belong in the first `low` and the last `high` places are the
// same whatever way they are found: in a longer table one pass picks them
// and puts them there in order, and the rows between keep their list order;
// a table whose ends meet is sorted whole.
static void SortRows(ScoredTokenTable* table, double (*keyOf)(const ScoredToken&), int32_t low,
                     int32_t high) {
  int32_t n = table->count;
  if (n < 0) n = 0;
  if (n > QX_MAX_MESSAGE_TOKENS) n = QX_MAX_MESSAGE_TOKENS;
  SortItem items[QX_MAX_MESSAGE_TOKENS];
  for (int32_t i = 0; i < n; i++) items[i] = {keyOf(table->rows[i]), i};
  auto less = [](const SortItem& a, const SortItem& b) { return ItemLess(a, b); };
  auto greater = [](const SortItem& a, const SortItem& b) { return ItemLess(b, a); };
  if (low < 0 || high < 0 || low + high >= n) {
    std::sort(items, items + n, less);
  } else {
    SortItem least[QX_MAX_MESSAGE_TOKENS];     // ascending
    SortItem greatest[QX_MAX_MESSAGE_TOKENS];  // descending while picked
    int32_t leastCount = 0, greatestCount = 0;
    for (int32_t i = 0; i < n; i++) {
      KeepFirst(least, &leastCount, low, items[i], less);
      KeepFirst(greatest, &greatestCount, high, items[i], greater);
    }
    bool picked[QX_MAX_MESSAGE_TOKENS] = {};
    for (int32_t i = 0; i < leastCount; i++) picked[least[i].position] = true;
    for (int32_t i = 0; i < greatestCount; i++) picked[greatest[i].position] = true;
    int32_t at = 0;
    for (int32_t i = 0; i < leastCount; i++) items[at++] = least[i];
    for (int32_t i = 0; i < n; i++)
      if (!picked[i]) items[at++] = {0.0, i};
    for (int32_t i = greatestCount - 1; i >= 0; i--) items[at++] = greatest[i];
  }
  ScoredToken sorted[QX_MAX_MESSAGE_TOKENS];
  for (int32_t i = 0; i < n; i++) sorted[i] = table->rows[items[i].position];
  for (int32_t i = 0; i < n; i++) table->rows[i] = sorted[i];
}

static void FeedRow(ScoreResult* result, double probability, bool single) {
  if (result->spamProduct == 0.0) {
    result->spamProduct = probability;
    result->hamProduct = 1.0 - probability;
    return;
  }
  result->spamProduct *= probability;
  if (single) {
    result->hamProduct = (double)(float)result->hamProduct * (1.0 - probability);
  } else {
    result->hamProduct *= 1.0 - probability;
  }
}

// Rows first up to last.
static void FeedUp(ScoredTokenTable* table, ScoreResult* result, int32_t first, int32_t last,
                   bool single) {
  for (int32_t i = first; i <= last; i++) FeedRow(result, table->rows[i].probability, single);
}

// Rows first down to last.
static void FeedDown(ScoredTokenTable* table, ScoreResult* result, int32_t first, int32_t last,
                     bool single) {
  for (int32_t i = first; i >= last; i--) FeedRow(result, table->rows[i].probability, single);
}

static void Finish(ScoreResult* result) {
  if (result->wordsFound == 0) {
    result->spamProbability = 0.4;
    return;
  }
  double sum = result->spamProduct + result->hamProduct;
  double probability = (sum == 0.0) ? 0.5 : result->spamProduct / sum;
  if (!std::isfinite(probability)) probability = 0.5;
  result->spamProbability = probability;
}

static int32_t RowCount(const ScoredTokenTable* table) {
  int32_t n = table->count;
  if (n < 0) n = 0;
  if (n > QX_MAX_MESSAGE_TOKENS) n = QX_MAX_MESSAGE_TOKENS;
  return n;
}

// Two passes over the extremes of a table sorted by key: the `width` lowest
// rows in double precision, then the `width` highest in single precision.
static int CombineTwoEnds(ScoredTokenTable* table, ScoreResult* result, int32_t width,
                          double (*keyOf)(const ScoredToken&)) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  int32_t n = RowCount(table);
  table->count = n;
  int32_t k = n;
  if (n >= width) {
    SortRows(table, keyOf, width, width);
    k = width;
  }
  FeedUp(table, result, 0, k - 1, false);
  if (n > width) FeedDown(table, result, n - 1, n - width, true);
  Finish(result);
  return 1;
}

int CombineExtremes(ScoredTokenTable* table, ScoreResult* result) {
  return CombineTwoEnds(table, result, 8, ByProbability);
}

int CombineFrequent(ScoredTokenTable* table, ScoreResult* result) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  int32_t n = RowCount(table);
  table->count = n;
  int32_t k = n;
  if (n >= 8) {
    SortRows(table, ByOccurrences, 0, 8);
    k = 8;
  }
  FeedDown(table, result, n - 1, n - k, true);
  Finish(result);
  return 1;
}

int CombineWeighted(ScoredTokenTable* table, ScoreResult* result) {
  return CombineTwoEnds(table, result, 7, ByWeight);
}
