// scoring/score.h: ScoreResult, token probabilities and the combination modes.
// P / (P + Q) over a few chosen token probabilities; mode 0 takes the
// extremes, mode 1 the most frequent tokens, mode 2 (default) frequency times
// probability. Results are formatted in the C locale.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"

struct ScoreResult {
  double spamProduct;
  double hamProduct;
  double spamProbability;   // 0.4 until a mode has run
  double spamValue;         // SV
  double confidenceValue;   // CV
  int32_t wordCount;        // WC
  int32_t wordsFound;       // WF
};

struct ScoredToken {
  double probability;
  int32_t occurrences;
};

struct ScoredTokenTable {
  ScoredToken rows[QX_MAX_MESSAGE_TOKENS];
  int32_t count;
};

int ClassifyMessage(TokenDictionary* dictionary, const char* path, char* result, size_t size);
// Starts the products of result and cuts the list's text into its tokens,
// counting them into result->wordCount.
int TokenizeForScoring(MessageTokenList* list, TokenizerState* state, ScoreResult* result);
// The look-ups of a scoring: each token's probability and occurrences into
// table, and WF, SV and CV into result. The only step that reads the
// dictionary (its caller holds the dictionary lock shared).
int LookupTokenScores(TokenDictionary* dictionary, MessageTokenList* list,
                      ScoredTokenTable* table, ScoreResult* result);
// The combination of the table in the configured mode, and its line; it uses
// the table alone.
int CombineTokenScores(ScoredTokenTable* table, ScoreResult* result);
// Both, one after the other.
int ScoreTokens(TokenDictionary* dictionary, MessageTokenList* list, ScoreResult* result);
int CombineExtremes(ScoredTokenTable* table, ScoreResult* result);
int CombineFrequent(ScoredTokenTable* table, ScoreResult* result);
int CombineWeighted(ScoredTokenTable* table, ScoreResult* result);

// The chi-square scoring ("Bayesian Scoring Method" 1), scoring/chi_square.cpp.
// Robinson's estimate of a token from its counts and the message totals,
// with strength s and prior x; the prior for a token without counts. The
// estimate of a token with counts in both classes is drawn towards 0.5 by
// the shared weight w: 0.5 + w * (f - 0.5). Built into the look-up loop,
// which takes it for every token found.
inline double RobinsonEstimate(int32_t hamCount, int32_t spamCount, int32_t hamTotal, int32_t spamTotal,
                               double strength, double prior, double sharedWeight) {
  double ham = hamCount > 0 ? (double)hamCount : 0.0;
  double spam = spamCount > 0 ? (double)spamCount : 0.0;
  double hamFrequency = hamTotal > 0 ? ham / (double)hamTotal : 0.0;
  double spamFrequency = spamTotal > 0 ? spam / (double)spamTotal : 0.0;
  double n = ham + spam;
  double sum = hamFrequency + spamFrequency;
  // A token with no frequency in either class carries no evidence.
  if (!(sum > 0.0) || !(strength + n > 0.0)) return prior;
  double p = spamFrequency / sum;
  double f = (strength * prior + n * p) / (strength + n);
  // A token of both classes (a word of layout or a common relay as much as
  // of content) tells the classes apart less than its counts say.
  if (ham > 0.0 && spam > 0.0) f = 0.5 + sharedWeight * (f - 0.5);
  if (!std::isfinite(f)) return prior;
  return f;
}
// The upper tail of the chi-square distribution at chi for an even number
// of degrees of freedom; 1 for chi <= 0 or no degrees.
double ChiSquareTail(double chi, int32_t degrees);
// (1 + H - S) / 2 over the estimates; 0.5 for none.
double FisherIndicator(const double* estimates, int32_t count);
// The indicator over the table's estimates that lie at least the minimum
// deviation from 0.5 (the most extreme "Bayesian Scoring Tokens" of them
// when that is not 0) as the spam probability.
int CombineChiSquare(ScoredTokenTable* table, ScoreResult* result);
