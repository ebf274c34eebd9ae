// tests/scoring/scoring_combine_test.cpp: token probabilities and the three modes.
// Tables and dictionaries are built by hand, so each case shows which rows a
// mode chose, how often, and at what precision.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SERVICES/Library/c_locale.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "host/settings.h"
#include "scoring/score.h"
#include "tests/support/dictionary_support.h"

using dictionary_test::InsertLoaded;

namespace {

// SP as the result text gives it: the percentage in single precision.
std::string Percent(const ScoreResult& result) {
  char text[64];
  QxFormatDouble(text, sizeof text, "%f", (double)(float)(result.spamProbability * 100.0));
  return text;
}

ScoreResult FreshResult(int32_t wordsFound) {
  ScoreResult result;
  result.spamProduct = 0;
  result.hamProduct = 0;
  result.spamProbability = 0.4;
  result.spamValue = 0;
  result.confidenceValue = 0;
  result.wordCount = 0;
  result.wordsFound = wordsFound;
  return result;
}

ScoredTokenTable Table(const std::vector<std::pair<double, int32_t>>& rows) {
  ScoredTokenTable table;
  table.count = (int32_t)rows.size();
  for (size_t i = 0; i < rows.size(); i++) {
    table.rows[i].probability = rows[i].first;
    table.rows[i].occurrences = rows[i].second;
  }
  return table;
}

// Feeds probabilities as the modes do: double, or with the ham product
// rounded to float before each multiplication.
void Feed(double* spam, double* ham, double p, bool single) {
  if (*spam == 0) {
    *spam = p;
    *ham = 1 - p;
  } else {
    *spam *= p;
    *ham = (single ? (double)(float)*ham : *ham) * (1 - p);
  }
}

TEST(CombineModes, FrequentHoldsHamProductInSinglePrecision) {
  ScoredTokenTable table = Table({{0.99, 1}, {0.99, 1}});
  ScoreResult result = FreshResult(2);
  CombineFrequent(&table, &result);
  EXPECT_EQ(Percent(result), "99.989799");
  // The ham product went through float before the second multiplication.
  double step = 1.0 - 0.99;
  EXPECT_EQ(result.hamProduct, (double)(float)step * step);
  EXPECT_NE(result.hamProduct, step * step);
  EXPECT_EQ(result.spamProduct, 0.99 * 0.99);
}

TEST(CombineModes, WeightedBelowSevenRowsUsesListOrderOnce) {
  ScoredTokenTable table = Table({{0.99, 1}, {0.4, 1}});
  ScoreResult result = FreshResult(1);
  CombineWeighted(&table, &result);
  EXPECT_DOUBLE_EQ(result.spamProduct, 0.396);
  EXPECT_NEAR(result.hamProduct, 0.006, 1e-15);
  EXPECT_EQ(Percent(result), "98.507462");
}

TEST(CombineModes, SingleSpamOnlyToken) {
  ScoredTokenTable table = Table({{0.99, 1}});
  ScoreResult result = FreshResult(1);
  CombineWeighted(&table, &result);
  EXPECT_EQ(Percent(result), "99.000000");
}

// Mode 0 with 8 rows combines each once (sorted); with 9 rows the two passes
// share rows 1 to 7, which enter twice.
TEST(CombineModes, ExtremesOverlapFromNineRows) {
  std::vector<double> probabilities = {0.9, 0.2, 0.7, 0.05, 0.6, 0.3, 0.8, 0.1, 0.55};
  for (int n : {7, 8, 9}) {
    std::vector<std::pair<double, int32_t>> rows;
    for (int i = 0; i < n; i++) rows.push_back({probabilities[i], 1});
    ScoredTokenTable table = Table(rows);
    ScoreResult result = FreshResult(1);
    CombineExtremes(&table, &result);

    std::vector<double> order(probabilities.begin(), probabilities.begin() + n);
    if (n >= 8) std::sort(order.begin(), order.end());
    double spam = 0, ham = 0;
    int k = n >= 8 ? 8 : n;
    for (int i = 0; i < k; i++) Feed(&spam, &ham, order[i], false);
    if (n > 8)
      for (int i = n - 1; i >= n - 8; i--) Feed(&spam, &ham, order[i], true);
    EXPECT_DOUBLE_EQ(result.spamProduct, spam) << n << " rows";
    EXPECT_DOUBLE_EQ(result.hamProduct, ham) << n << " rows";
    if (n == 9) {
      // Rows 1 to 7 twice, rows 0 and 8 once.
      double twice = 1;
      for (int i = 1; i <= 7; i++) twice *= order[i] * order[i];
      EXPECT_NEAR(result.spamProduct, order[0] * order[8] * twice, 1e-18);
    }
  }
}

// Mode 2 with 7 rows combines each once; with 8 rows, 6 rows enter twice.
// The sort key is occurrences times probability.
TEST(CombineModes, WeightedOverlapFromEightRows) {
  std::vector<std::pair<double, int32_t>> all = {{0.9, 1}, {0.2, 5}, {0.7, 2}, {0.05, 3},
                                                 {0.6, 4}, {0.3, 1}, {0.8, 3}, {0.1, 9}};
  for (int n : {7, 8}) {
    std::vector<std::pair<double, int32_t>> rows(all.begin(), all.begin() + n);
    ScoredTokenTable table = Table(rows);
    ScoreResult result = FreshResult(1);
    CombineWeighted(&table, &result);
    std::vector<std::pair<double, int32_t>> order = rows;
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first * a.second < b.first * b.second;
    });
    // The table itself is left in list order.
    for (int i = 0; i < n; i++) EXPECT_EQ(table.rows[i].probability, rows[i].first);
    double spam = 0, ham = 0;
    for (int i = 0; i < 7; i++) Feed(&spam, &ham, order[i].first, false);
    if (n == 8) {
      for (int i = 7; i >= 1; i--) Feed(&spam, &ham, order[i].first, true);
      double twice = 1;
      for (int i = 1; i <= 6; i++) twice *= order[i].first * order[i].first;
      EXPECT_NEAR(result.spamProduct, order[0].first * order[7].first * twice, 1e-18);
    }
    EXPECT_DOUBLE_EQ(result.spamProduct, spam) << n << " rows";
    EXPECT_DOUBLE_EQ(result.hamProduct, ham) << n << " rows";
  }
}

// Ties keep list order: with nine rows of equal occurrences mode 1 takes the
// last eight, so the odd first row never counts, on every run.
TEST(CombineModes, FrequentTiesKeepListOrder) {
  std::vector<std::pair<double, int32_t>> rows = {{0.01, 2}};
  for (int i = 0; i < 8; i++) rows.push_back({0.99, 2});
  ScoredTokenTable table = Table(rows);
  ScoreResult result = FreshResult(18);
  CombineFrequent(&table, &result);
  EXPECT_DOUBLE_EQ(result.spamProduct, std::pow(0.99, 8));
  EXPECT_EQ(table.rows[0].probability, 0.01);
  EXPECT_GT(result.spamProbability, 0.999);
}

// Tables longer than both ends: each mode combines the same rows, in the
// same order, as a stable sort of the whole table by its key gives, ties,
// NaN and both zeros included, whether or not the two ends meet.
TEST(CombineModes, LongTablesCombineTheRowsOfAStableSort) {
  struct Mode {
    int (*combine)(ScoredTokenTable*, ScoreResult*);
    double (*key)(const std::pair<double, int32_t>&);
    int32_t low, high;  // rows fed from each end of the sorted table
  } modes[] = {
      {CombineExtremes, [](const std::pair<double, int32_t>& r) { return r.first; }, 8, 8},
      {CombineFrequent, [](const std::pair<double, int32_t>& r) { return (double)r.second; }, 0, 8},
      {CombineWeighted, [](const std::pair<double, int32_t>& r) { return r.second * r.first; }, 7, 7},
  };
  // Negative values, both zeros, a NaN with its sign bit set and occurrences
  // of 0 and -1 as well, which no look-up gives, so that the keys' order is
  // shown whole.
  const double values[] = {0.01, 0.99, 0.4, 0.25, 0.75, NAN, 0.5, -0.0, 0.0, -0.3, -NAN};
  const int kValues = sizeof values / sizeof values[0];
  srand(7);
  for (int32_t n : {9, 12, 15, 16, 17, 40, 399, 400}) {
    for (int round = 0; round < 20; round++) {
      std::vector<std::pair<double, int32_t>> rows;
      for (int32_t i = 0; i < n; i++) rows.push_back({values[rand() % kValues], rand() % 6 - 1});
      for (const Mode& mode : modes) {
        std::vector<std::pair<double, int32_t>> order = rows;
        std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
          double x = mode.key(a), y = mode.key(b);
          if (std::isnan(x)) return false;
          return std::isnan(y) || x < y;
        });
        double spam = 0, ham = 0;
        for (int32_t i = 0; i < mode.low; i++) Feed(&spam, &ham, order[i].first, false);
        for (int32_t i = n - 1; i >= n - mode.high; i--) Feed(&spam, &ham, order[i].first, true);
        ScoredTokenTable table = Table(rows);
        ScoreResult result = FreshResult(n);
        mode.combine(&table, &result);
        EXPECT_EQ(std::isnan(result.spamProduct), std::isnan(spam)) << n;
        if (!std::isnan(spam)) {
          EXPECT_EQ(result.spamProduct, spam) << n << " rows";
        }
        if (!std::isnan(ham)) {
          EXPECT_EQ(result.hamProduct, ham) << n << " rows";
        }
        // The rows are picked where they stand: the table keeps its order.
        for (int32_t i = 0; i < n; i++)
          EXPECT_EQ(table.rows[i].occurrences, rows[i].second) << n << " row " << i;
      }
    }
  }
}

TEST(CombineModes, NoWordFoundGivesFortyPercent) {
  ScoredTokenTable table = Table({{0.4, 1}, {0.4, 3}});
  ScoreResult result = FreshResult(0);
  CombineExtremes(&table, &result);
  EXPECT_EQ(Percent(result), "40.000000");
  ScoredTokenTable empty = Table({});
  result = FreshResult(0);
  CombineFrequent(&empty, &result);
  EXPECT_EQ(Percent(result), "40.000000");
}

// Probabilities out of range (possible only with negative counts) never give
// a number that is not one: a zero or non-finite quotient reads 0.5.
TEST(CombineModes, DegenerateProductsGiveOneHalf) {
  struct Case {
    double first, second;
  } cases[] = {{1.5, 0.25}, {1e200, 1e200}};
  for (const Case& c : cases) {
    ScoredTokenTable table = Table({{c.first, 1}, {c.second, 1}});
    ScoreResult result = FreshResult(2);
    CombineExtremes(&table, &result);
    EXPECT_EQ(result.spamProbability, 0.5) << c.first << " " << c.second;
  }
}

// --- ScoreTokens over a hand-built dictionary -------------------------------

class ScoreTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDictionaryForTests();
    ResetFilterSettings();
    memset(list_, 0, sizeof *list_);
    list_->trainingClass = QX_CLASS_HAM;
  }
  void TearDown() override {
    for (int32_t i = 0; i < list_->entriesUsed; i++) free(list_->entries[i].text);
    list_->entriesUsed = 0;
    ResetDictionaryForTests();
  }
  void Known(const char* text, int32_t ham, int32_t spam) { InsertLoaded(text, spam, ham); }
  void Word(const char* text, int32_t occurrences) {
    TokenEntry* entry = &list_->entries[list_->entriesUsed++];
    entry->text = strdup(text);
    entry->hamCount = occurrences;
    entry->spamCount = 0;
    entry->inUse = 1;
    list_->distinctCount = list_->entriesUsed;
  }
  ScoreResult Score(int32_t mode, std::string* printed = nullptr) {
    gSettings.calculationMode = mode;
    ScoreResult result = FreshResult(0);
    testing::internal::CaptureStdout();
    ScoreTokens(&gDictionary, list_, &result);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return result;
  }
  std::unique_ptr<MessageTokenList> holder_{new MessageTokenList};
  MessageTokenList* list_ = holder_.get();
};

TEST_F(ScoreTokensTest, SpamOnlyAndUnknownInModeTwo) {
  gDictionary.hamTotal = 10;
  gDictionary.spamTotal = 10;
  Known("viagra", 0, 3);
  Word("viagra", 1);
  Word("nowhere", 1);
  std::string printed;
  ScoreResult result = Score(2, &printed);
  EXPECT_EQ(result.wordsFound, 1);
  EXPECT_EQ(result.spamValue, 0);
  EXPECT_EQ(result.confidenceValue, 0);
  EXPECT_EQ(Percent(result), "98.507462");
  EXPECT_EQ(printed, " W: 0.985075\n");
}

TEST_F(ScoreTokensTest, ModeLinesAndUnknownModes) {
  gDictionary.hamTotal = 1;
  gDictionary.spamTotal = 1;
  Known("viagra", 0, 3);
  Word("viagra", 1);
  struct Case {
    int32_t mode;
    const char* line;
  } cases[] = {{0, "R: 0.990000\n"}, {1, " F: 0.990000\n"}, {2, " W: 0.990000\n"},
               {5, " W: 0.990000\n"}, {-1, " W: 0.990000\n"}};
  for (const Case& c : cases) {
    std::string printed;
    Score(c.mode, &printed);
    EXPECT_EQ(printed, c.line) << c.mode;
  }
}

// Mode 5 chooses rows as mode 2 does (weight sort, overlapping passes).
TEST_F(ScoreTokensTest, ModeFiveChoosesAsModeTwo) {
  gDictionary.hamTotal = 7;
  gDictionary.spamTotal = 5;
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                         "hotel", "india"};
  for (int i = 0; i < 9; i++) {
    Known(words[i], i + 1, 9 - i);
    Word(words[i], (i * 7) % 4 + 1);
  }
  ScoreResult two = Score(2);
  ScoreResult five = Score(5);
  ScoreResult zero = Score(0);
  EXPECT_EQ(two.spamProbability, five.spamProbability);
  EXPECT_EQ(two.spamProduct, five.spamProduct);
  EXPECT_NE(two.spamProbability, zero.spamProbability);
}

TEST_F(ScoreTokensTest, TokenProbabilityCases) {
  gDictionary.hamTotal = 4;
  gDictionary.spamTotal = 2;
  Known("zeroes", 0, 0);     // known with both counts 0: 0.01
  Known("hamonly", 5, 0);    // 0.01
  Known("spamonly", 0, 5);   // 0.99
  Known("both", 2, 1);       // (1/2) / (2/4 + 1/2) = 0.5
  Known("later", 1, 2);      // (2/2) / (1/4 + 2/2) = 0.8, the last both-class token
  Word("zeroes", 2);
  Word("unknown", 7);
  Word("both", 1);
  Word("later", 1);
  Word("hamonly", 1);
  Word("spamonly", 3);
  // Fewer than 8 rows in mode 0: list order, all rows once, in double.
  ScoreResult result = Score(0);
  EXPECT_EQ(result.wordsFound, 2 + 1 + 1 + 1 + 3);
  EXPECT_DOUBLE_EQ(result.spamValue, 1.0);
  EXPECT_DOUBLE_EQ(result.confidenceValue, 0.25);
  EXPECT_DOUBLE_EQ(result.spamProduct, 0.01 * 0.4 * 0.5 * 0.8 * 0.01 * 0.99);
  EXPECT_DOUBLE_EQ(result.hamProduct, 0.99 * 0.6 * 0.5 * 0.2 * 0.99 * 0.01);
  // The dictionary's counts are looked up, the list keeps its occurrences.
  EXPECT_EQ(list_->entries[0].hamCount, 2);
  EXPECT_EQ(list_->entries[1].hamCount, 7);
}

// A class without messages gives frequency 0; two frequencies of 0 give 0.4,
// and the result stays a finite percentage.
TEST_F(ScoreTokensTest, EmptyClassTotalsStayFinite) {
  gDictionary.hamTotal = 0;
  gDictionary.spamTotal = 0;
  Known("both", 3, 4);
  Word("both", 1);
  ScoreResult result = Score(2);
  EXPECT_EQ(result.wordsFound, 1);
  EXPECT_EQ(result.spamValue, 0);
  EXPECT_EQ(result.confidenceValue, 0);
  EXPECT_EQ(Percent(result), "40.000000");

  gDictionary.hamTotal = 5;   // spam total still 0: the spam frequency is 0
  result = Score(2);
  EXPECT_EQ(Percent(result), "0.000000");
  EXPECT_DOUBLE_EQ(result.confidenceValue, 0.6);
}

TEST_F(ScoreTokensTest, NothingKnownStaysAtFortyPercent) {
  gDictionary.hamTotal = 3;
  gDictionary.spamTotal = 3;
  Word("stranger", 2);
  Word("another", 1);
  ScoreResult result = Score(1);
  EXPECT_EQ(result.wordsFound, 0);
  EXPECT_EQ(Percent(result), "40.000000");
}

}  // namespace
