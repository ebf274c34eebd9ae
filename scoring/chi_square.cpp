// scoring/chi_square.cpp: the chi-square scoring ("Bayesian Scoring Method" 1)
// (the estimate itself is built into the look-ups, in scoring/score.h).
// Each token's estimate is Robinson's f(w) = (s*x + n*p(w)) / (s + n), with
// p(w) the token's spam frequency over the sum of its spam and ham
// frequencies (counts over the class's message totals) and n the token's
// count in both classes; a token seen in both classes weighs less, its
// estimate drawn towards 0.5 as 0.5 + w * (f - 0.5). The estimates at least the minimum deviation away
// from 0.5 (the most extreme few, when the number of tokens is limited) are
// combined by Fisher's method: H = C^-1(-2 ln prod f, 2n) and
// S = C^-1(-2 ln prod (1 - f), 2n), where C^-1 is the upper tail of the
// chi-square distribution, and the indicator (1 + H - S) / 2 is the spam
// probability, near 1 for spam. Products and sums are kept with an
// exponent of their own and only their logarithms are combined, so that no
// product of hundreds of small estimates underflows and no series term
// overflows.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "SERVICES/Library/settings.h"
#include "scoring/score.h"

// Estimates are kept this far inside (0, 1), so that every logarithm is
// finite; no count of a real dictionary comes near it.
#define QX_ESTIMATE_FLOOR 1e-12

double ChiSquareTail(double chi, int32_t degrees) {
  if (degrees <= 0) return 1.0;
  if (!(chi > 0.0)) return 1.0;
  if (std::isinf(chi)) return 0.0;
  // For 2k degrees of freedom the tail is exp(-m) * sum_{i<k} m^i / i!
  // with m = chi / 2. The sum is kept as sum * 2^scale, each term from the
  // one before it, so that no term overflows and only the end takes
  // logarithms: log tail = -m + log sum + scale log 2.
  const double m = chi / 2.0;
  const int32_t k = degrees / 2;
  double term = 1.0;
  double sum = 1.0;
  int scale = 0;
  for (int32_t i = 1; i < k; i++) {
    term *= m / (double)i;
    sum += term;
    if (sum > 0x1p500) {
      sum = std::ldexp(sum, -500);
      term = std::ldexp(term, -500);
      scale += 500;
    }
  }
  double logTail = -m + std::log(sum) + (double)scale * std::log(2.0);
  double tail = std::exp(logTail);
  return tail > 1.0 ? 1.0 : tail;
}

// The natural logarithm of the product of the values, each in (0, 1]: the
// product is kept as mantissa * 2^exponent, so that it never underflows
// and one logarithm is taken at the end.
static double LogProduct(const double* values, int32_t count) {
  double mantissa = 1.0;
  long exponent = 0;
  for (int32_t i = 0; i < count; i++) {
    mantissa *= values[i];
    if (mantissa < 0x1p-500) {
      int shift;
      mantissa = std::frexp(mantissa, &shift);
      exponent += shift;
    }
  }
  return std::log(mantissa) + (double)exponent * std::log(2.0);
}

double FisherIndicator(const double* estimates, int32_t count) {
  if (count <= 0) return 0.5;
  if (count > QX_MAX_MESSAGE_TOKENS) count = QX_MAX_MESSAGE_TOKENS;
  double spam[QX_MAX_MESSAGE_TOKENS];   // f
  double ham[QX_MAX_MESSAGE_TOKENS];    // 1 - f
  for (int32_t i = 0; i < count; i++) {
    double f = estimates[i];
    if (!(f >= QX_ESTIMATE_FLOOR)) f = QX_ESTIMATE_FLOOR;
    if (f > 1.0 - QX_ESTIMATE_FLOOR) f = 1.0 - QX_ESTIMATE_FLOOR;
    spam[i] = f;
    ham[i] = 1.0 - f;
  }
  double h = ChiSquareTail(-2.0 * LogProduct(spam, count), 2 * count);
  double s = ChiSquareTail(-2.0 * LogProduct(ham, count), 2 * count);
  return (1.0 + h - s) / 2.0;
}

struct Deviating {
  double deviation;
  double estimate;
  int32_t position;
};

int CombineChiSquare(ScoredTokenTable* table, ScoreResult* result) {
  result->spamProduct = 0.0;
  result->hamProduct = 0.0;
  int32_t n = table->count;
  if (n < 0) n = 0;
  if (n > QX_MAX_MESSAGE_TOKENS) n = QX_MAX_MESSAGE_TOKENS;
  table->count = n;
  const double minimum = gSettings.minimumDeviation;
  // The estimates far enough from 0.5, in list order.
  double estimates[QX_MAX_MESSAGE_TOKENS];
  int32_t count = 0;
  for (int32_t i = 0; i < n; i++) {
    double f = table->rows[i].probability;
    if (!std::isfinite(f)) continue;
    // Compared at the bounds, so that a deviation of exactly the minimum
    // counts however the subtraction rounds.
    if (!(f >= 0.5 + minimum || f <= 0.5 - minimum)) continue;
    estimates[count++] = f;
  }
  int32_t limit = gSettings.scoringTokens;
  if (limit > 0 && count > limit) {
    // The most extreme ones; equal deviations keep their list order, so
    // every run picks the same tokens.
    Deviating kept[QX_MAX_MESSAGE_TOKENS];
    for (int32_t k = 0; k < count; k++)
      kept[k] = Deviating{std::fabs(estimates[k] - 0.5), estimates[k], k};
    std::nth_element(kept, kept + limit, kept + count, [](const Deviating& a, const Deviating& b) {
      return a.deviation > b.deviation || (a.deviation == b.deviation && a.position < b.position);
    });
    count = limit;
    for (int32_t k = 0; k < count; k++) estimates[k] = kept[k].estimate;
  }
  double indicator = FisherIndicator(estimates, count);
  if (!std::isfinite(indicator)) indicator = 0.5;
  result->spamProbability = indicator;
  return 1;
}
