// scoring/combine.cpp: the three combination modes over the scored-token table.
// Each mode chooses a few rows and feeds them into the spam product P and the
// ham product Q; the spam probability is P / (P + Q). In the "single" passes
// the ham product is rounded to float before each multiplication: results
// depend on it to the last printed digit, so keep the passes as they are.
// The rows are picked where they stand: a combination leaves the table in
// list order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "scoring/score.h"

// The order of the keys as one unsigned number: numbers in their order
// (the two zeros alike), every NaN above them all and equal to the others,
// so that the order stays strict and weak and costs one comparison.
static uint64_t OrderOf(double key) {
  if (std::isnan(key)) return UINT64_MAX;
  key += 0.0;   // -0 becomes +0
  uint64_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

struct ByProbability {
  double operator()(const ScoredToken& row) const { return row.probability; }
};

struct ByOccurrences {
  double operator()(const ScoredToken& row) const { return (double)row.occurrences; }
};

struct ByWeight {
  double operator()(const ScoredToken& row) const {
    return (double)row.occurrences * row.probability;
  }
};

// OrderOf the keys of the first n rows into keys.
template <typename KeyOf>
static void OrderKeys(const ScoredTokenTable* table, int32_t n, KeyOf keyOf, uint64_t* keys) {
  for (int32_t i = 0; i < n; i++) keys[i] = OrderOf(keyOf(table->rows[i]));
}

#if defined(__x86_64__)
// The weights two rows at a time, with the very products and order the
// loop above gives: the product in double precision, -0 made +0, the sign
// bit turned as OrderOf turns it, every NaN the greatest.
static void OrderKeys(const ScoredTokenTable* table, int32_t n, ByWeight keyOf, uint64_t* keys) {
  static_assert(sizeof(ScoredToken) == 16 && offsetof(ScoredToken, occurrences) == 8,
                "a row is a probability and then its occurrences");
  const __m128d zero = _mm_setzero_pd();
  const __m128i top = _mm_set1_epi64x((long long)0x8000000000000000ull);
  int32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128i first = _mm_loadu_si128((const __m128i*)&table->rows[i]);
    const __m128i second = _mm_loadu_si128((const __m128i*)&table->rows[i + 1]);
    const __m128d probabilities =
        _mm_unpacklo_pd(_mm_castsi128_pd(first), _mm_castsi128_pd(second));
    const __m128i occurrences =
        _mm_shuffle_epi32(_mm_unpackhi_epi64(first, second), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128d key =
        _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(occurrences), probabilities), zero);
    const __m128i bits = _mm_castpd_si128(key);
    const __m128i negative = _mm_shuffle_epi32(_mm_srai_epi32(bits, 31), _MM_SHUFFLE(3, 3, 1, 1));
    const __m128i ordered = _mm_or_si128(_mm_xor_si128(bits, _mm_or_si128(negative, top)),
                                         _mm_castpd_si128(_mm_cmpunord_pd(key, key)));
    _mm_storeu_si128((__m128i*)&keys[i], ordered);
  }
  for (; i < n; i++) keys[i] = OrderOf(keyOf(table->rows[i]));
}
#endif

// No mode feeds more than 8 rows from either end.
#define QX_PICK_MAX 8

struct SortItem {
  uint64_t key;       // OrderOf the row's key
  int32_t position;   // the row's place in list order
};

static bool ItemLess(const SortItem& a, const SortItem& b) {
  return a.key < b.key || (a.key == b.key && a.position < b.position);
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
// chooses the same rows: the key is taken once per row and ordered with the
// list position as the last word, which orders the rows exactly as a stable
// sort by key does. Since that order is strict, the rows that a sort would
// put in the first `low` and the last `high` places are found by keeping the
// best few seen so far, whether or not those places meet; the table itself
// is neither sorted nor copied. The first rows are looked for from the top
// of the list and the last ones from its bottom, so that a row whose key
// equals that of the worst one kept never comes in: against a full set the
// keys alone tell, and most rows go no further than that one test.
// leastRows receives the positions of the first rows in ascending order,
// greatestRows those of the last ones from the very last down.
template <typename KeyOf>
static void PickRows(const ScoredTokenTable* table, int32_t n, KeyOf keyOf, int32_t low,
                     int32_t high, int32_t* leastRows, int32_t* greatestRows) {
  auto less = [](const SortItem& a, const SortItem& b) { return ItemLess(a, b); };
  auto greater = [](const SortItem& a, const SortItem& b) { return ItemLess(b, a); };
  uint64_t keys[QX_MAX_MESSAGE_TOKENS];
  OrderKeys(table, n, keyOf, keys);
  SortItem least[QX_PICK_MAX];     // ascending
  int32_t leastCount = 0;
  for (int32_t i = 0; i < n && low > 0; i++) {
    if (leastCount < low || keys[i] < least[low - 1].key)
      KeepFirst(least, &leastCount, low, SortItem{keys[i], i}, less);
  }
  SortItem greatest[QX_PICK_MAX];  // descending
  int32_t greatestCount = 0;
  for (int32_t i = n - 1; i >= 0 && high > 0; i--) {
    if (greatestCount < high || greatest[high - 1].key < keys[i])
      KeepFirst(greatest, &greatestCount, high, SortItem{keys[i], i}, greater);
  }
  for (int32_t i = 0; i < leastCount; i++) leastRows[i] = least[i].position;
  for (int32_t i = 0; i < greatestCount; i++) greatestRows[i] = greatest[i].position;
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

// The rows at the positions given, in that order.
static void FeedRows(const ScoredTokenTable* table, ScoreResult* result, const int32_t* rows,
                     int32_t count, bool single) {
  for (int32_t i = 0; i < count; i++) FeedRow(result, table->rows[rows[i]].probability, single);
}

// Rows first up to last, in list order.
static void FeedUp(const ScoredTokenTable* table, ScoreResult* result, int32_t first,
                   int32_t last, bool single) {
  for (int32_t i = first; i <= last; i++) FeedRow(result, table->rows[i].probability, single);
}

// Rows first down to last, in list order.
static void FeedDown(const ScoredTokenTable* table, ScoreResult* result, int32_t first,
                     int32_t last, bool single) {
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

// Two passes over the extremes of the table in key order: the `width`
// lowest rows in double precision, then the `width` highest in single
// precision. A table of fewer than `width` rows is fed once, in list order.
template <typename KeyOf>
static int CombineTwoEnds(ScoredTokenTable* table, ScoreResult* result, int32_t width,
                          KeyOf keyOf) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  int32_t n = RowCount(table);
  table->count = n;
  if (n < width) {
    FeedUp(table, result, 0, n - 1, false);
  } else {
    int32_t least[QX_PICK_MAX], greatest[QX_PICK_MAX];
    PickRows(table, n, keyOf, width, width, least, greatest);
    FeedRows(table, result, least, width, false);
    if (n > width) FeedRows(table, result, greatest, width, true);
  }
  Finish(result);
  return 1;
}

int CombineExtremes(ScoredTokenTable* table, ScoreResult* result) {
  return CombineTwoEnds(table, result, 8, ByProbability());
}

// The 8 most frequent rows from the most frequent down, in single
// precision; a table of fewer rows from its last row up.
int CombineFrequent(ScoredTokenTable* table, ScoreResult* result) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  int32_t n = RowCount(table);
  table->count = n;
  if (n < 8) {
    FeedDown(table, result, n - 1, 0, true);
  } else {
    int32_t greatest[QX_PICK_MAX];
    PickRows(table, n, ByOccurrences(), 0, 8, nullptr, greatest);
    FeedRows(table, result, greatest, 8, true);
  }
  Finish(result);
  return 1;
}

int CombineWeighted(ScoredTokenTable* table, ScoreResult* result) {
  return CombineTwoEnds(table, result, 7, ByWeight());
}
