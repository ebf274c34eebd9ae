// tests/scoring/chi_square_test.cpp: the chi-square scoring on figures worked
// out by hand: Robinson's estimate, the chi-square tail (against tabulated
// values), Fisher's indicator, the choice of tokens, and a classification
// and a learning with "Bayesian Scoring Method" 1 on a hand-made dictionary.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

#include "analysis/chi_square_tokens.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/node_hash.h"
#include "dictionary/persistence.h"
#include "host/settings.h"
#include "scoring/score.h"
#include "training/learn.h"
#include "tests/support/dictionary_support.h"

using dictionary_test::InsertLoaded;

namespace {

std::string Fixture(const char* name) { return std::string(QX_TEST_DATA) + "/scoring/" + name; }

TEST(ChiSquare, RobinsonEstimate) {
  struct Case {
    int32_t ham, spam, hamTotal, spamTotal;
    double s, x, w, f;
  } cases[] = {
      // p = 1, n = 3: (0.5 + 3) / 4; a token of one class keeps its
      // estimate whatever the shared weight.
      {0, 3, 4, 2, 1.0, 0.5, 1.0, 0.875},
      {0, 3, 4, 2, 1.0, 0.5, 0.85, 0.875},
      // Equal frequencies: p = 0.5 whatever s and w.
      {2, 1, 4, 2, 1.0, 0.5, 0.85, 0.5},
      // p = 1 / (0.25 + 1) = 0.8: (0.5 + 2.4) / 4 = 0.725, seen in both
      // classes: 0.5 + w * 0.225.
      {1, 2, 4, 2, 1.0, 0.5, 1.0, 0.725},
      {1, 2, 4, 2, 1.0, 0.5, 0.85, 0.5 + 0.85 * 0.225},
      {1, 2, 4, 2, 1.0, 0.5, 0.0, 0.5},
      // p = 0 with s = 0.7, x = 0.4: 0.28 / 3.7.
      {3, 0, 4, 2, 0.7, 0.4, 0.85, 0.28 / 3.7},
      // No counts, or counts of a class without messages: the prior.
      {0, 0, 4, 2, 1.0, 0.45, 0.85, 0.45},
      {0, 5, 4, 0, 1.0, 0.45, 0.85, 0.45},
      // A ham count beside a spam class without messages: p = 0, n = 2.
      {2, 0, 4, 0, 1.0, 0.5, 0.85, 0.5 / 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(RobinsonEstimate(c.ham, c.spam, c.hamTotal, c.spamTotal, c.s, c.x, c.w), c.f,
                1e-12)
        << c.ham << " " << c.spam << " " << c.w;
  }
}

TEST(ChiSquare, TailAgainstTabulatedValues) {
  struct Case {
    double chi;
    int32_t degrees;
    double tail;
    double within;
  } cases[] = {
      {2.0, 2, std::exp(-1.0), 1e-12},          // exp(-x/2)
      {4.0, 4, 3.0 * std::exp(-2.0), 1e-12},    // exp(-2) (1 + 2)
      {12.592, 6, 0.05, 1e-4},                  // the 5 % point of 6 degrees
      {3.940, 10, 0.95, 1e-4},                  // the 95 % point of 10 degrees
      {124.342, 100, 0.05, 1e-4},
      {77.929, 100, 0.95, 1e-4},
      {0.0, 8, 1.0, 0.0},
      {-3.0, 8, 1.0, 0.0},
      {5.0, 0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ChiSquareTail(c.chi, c.degrees), c.tail, c.within) << c.chi << " " << c.degrees;
  }
  // Far out in the tail the figure is tiny but never negative or undefined;
  // far inside it is 1 and never above.
  double farOut = ChiSquareTail(4000.0, 800);
  EXPECT_GE(farOut, 0.0);
  EXPECT_LT(farOut, 1e-100);
  EXPECT_DOUBLE_EQ(ChiSquareTail(1e-9, 800), 1.0);
  EXPECT_EQ(ChiSquareTail(INFINITY, 4), 0.0);
}

TEST(ChiSquare, FisherIndicator) {
  // One estimate: H = f, S = 1 - f, so the indicator is f itself.
  const double one[] = {0.9};
  EXPECT_NEAR(FisherIndicator(one, 1), 0.9, 1e-12);
  // 0.9 and 0.2: H = 0.18 (1 - ln 0.18), S = 0.08 (1 - ln 0.08).
  const double two[] = {0.9, 0.2};
  double h = 0.18 * (1.0 - std::log(0.18));
  double s = 0.08 * (1.0 - std::log(0.08));
  EXPECT_NEAR(FisherIndicator(two, 2), (1.0 + h - s) / 2.0, 1e-12);
  // Evidence that cancels out, and none at all.
  const double even[] = {0.9, 0.1};
  EXPECT_NEAR(FisherIndicator(even, 2), 0.5, 1e-12);
  EXPECT_EQ(FisherIndicator(nullptr, 0), 0.5);
  // 400 strong estimates underflow any product, not the sums of logarithms;
  // estimates of exactly 0 and 1 stay finite too.
  double many[400];
  for (double& f : many) f = 0.99;
  EXPECT_GT(FisherIndicator(many, 400), 0.999999);
  for (double& f : many) f = 0.01;
  EXPECT_LT(FisherIndicator(many, 400), 0.000001);
  for (int i = 0; i < 200; i++) many[i] = 0.99;
  EXPECT_NEAR(FisherIndicator(many, 400), 0.5, 1e-9);
  const double ends[] = {0.0, 1.0, 1.0};
  double indicator = FisherIndicator(ends, 3);
  EXPECT_TRUE(indicator > 0.5 && indicator <= 1.0) << indicator;
}

// The chi-square tokens cut one character at a time, as a reader of the
// rule would: runs of letters, digits, bytes above 127 and ". - _ @ $ ! '"
// in lower case, their closing full stops, hyphens and quotes left out,
// kept from 3 characters and cut to 30 with the prefix; at most 400
// distinct ones, later repeats of those still counted.
struct Expected {
  std::string text;
  int32_t count;
};
void ExpectWords(std::vector<Expected>* tokens, int32_t* offered, const std::string& prefix,
                 const std::string& text) {
  auto isWord = [](unsigned char c) {
    return c >= 0x80 || isalnum(c) || strchr(".-_@$!'", c) != nullptr;
  };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == '\0' || !isWord((unsigned char)text[i]))) i++;
    size_t start = i;
    while (i < text.size() && text[i] != '\0' && isWord((unsigned char)text[i])) i++;
    std::string word = text.substr(start, i - start);
    while (!word.empty() && strchr(".-'", word.back()) != nullptr) word.pop_back();
    if (word.size() < 3) continue;
    for (char& c : word) c = (char)tolower((unsigned char)c);
    std::string token = (prefix + word).substr(0, 30);
    (*offered)++;
    bool found = false;
    for (Expected& e : *tokens)
      if (e.text == token) {
        e.count++;
        found = true;
      }
    if (!found && tokens->size() < QX_MAX_MESSAGE_TOKENS) tokens->push_back({token, 1});
  }
}

// Writes message to path and reads its chi-square tokens as a ham message's;
// null when the file cannot be written or the read fails.
MessageTokenList* TokensOf(const std::string& path, const std::string& message, int32_t* offered) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return nullptr;
  bool whole = fwrite(message.data(), 1, message.size(), out) == message.size();
  fclose(out);
  if (!whole) return nullptr;
  MessageTokenList* list = new MessageTokenList;
  snprintf(list->path, sizeof list->path, "%s", path.c_str());
  list->trainingClass = QX_CLASS_HAM;
  *offered = 0;
  if (ReadChiSquareTokens(list, offered) != 1) {
    delete list;
    return nullptr;
  }
  return list;
}

// Texts of every length around the walk's blocks of 64 characters, with
// words across the blocks' edges and at the very end, upper-case letters,
// the characters next to the word characters ("/ ` [ { : ^"), bytes above
// 127 and long runs: the same tokens, in the same order, as the rule gives.
TEST(ChiSquareTokens, CutAsTheRuleSays) {
  const char alphabet[] = "aZq9.-'_@$!/`[{:^ \t<>,\xc3\xa9MIXed";
  uint32_t state = 20030101u;
  auto next = [&state]() { return state = state * 1103515245u + 12345u, state >> 16; };
  std::string path = testing::TempDir() + "qxchi-square-tokens.eml";
  for (int round = 0; round < 60; round++) {
    std::string subject, body;
    const int subjectLength = (int)(next() % 90);
    for (int i = 0; i < subjectLength; i++) subject += alphabet[next() % (sizeof alphabet - 1)];
    // Lengths near the multiples of 64, and far longer texts with runs
    // longer than a token.
    const int bodyLength = round < 40 ? 60 + round * 13 % 140 : 3000 + (int)(next() % 20000);
    for (int i = 0; i < bodyLength; i++) {
      const uint32_t pick = next() % 50;
      body += pick == 0 ? '\n' : alphabet[next() % (sizeof alphabet - 1)];
      if (pick == 1) body += std::string(next() % 70, 'W');
    }
    const std::string message = "Subject:" + subject + "\nX-Other: NOTATOKEN\n\n" + body;
    int32_t offered = 0;
    MessageTokenList* list = TokensOf(path, message, &offered);
    ASSERT_NE(list, nullptr) << round;
    std::vector<Expected> expected;
    int32_t words = 0;
    ExpectWords(&expected, &words, "s:", subject + "\n");
    // The text as the reader gave it (in lower case now, which cuts alike).
    ExpectWords(&expected, &words, "", std::string(list->text, (size_t)list->textLength));
    ASSERT_EQ(list->entriesUsed, (int32_t)expected.size()) << round;
    EXPECT_EQ(offered, words) << round;
    for (int32_t i = 0; i < list->entriesUsed; i++) {
      EXPECT_EQ(list->entries[i].text, expected[i].text) << round << " " << i;
      EXPECT_EQ(list->entries[i].hamCount, expected[i].count) << round << " " << expected[i].text;
      EXPECT_EQ(list->tokenKey[i], NodeHashKey(list->entries[i].text));
    }
    delete list;
  }
  remove(path.c_str());
}

// Every byte value between word characters, in both cases: it joins them
// into one token or parts them, as the rule says of that byte.
TEST(ChiSquareTokens, EveryByteAsTheRuleSays) {
  std::string body;
  for (int c = 1; c < 256; c++) {
    if (c == '\r' || c == '\n') continue;
    body += "ab";
    body += (char)c;
    body += "Yz ";
    body += "QR";
    body += (char)c;
    body += (char)c;
    body += "st\n";
  }
  std::string path = testing::TempDir() + "qxchi-square-bytes.eml";
  int32_t offered = 0;
  MessageTokenList* list = TokensOf(path, "X-Other: none\n\n" + body, &offered);
  ASSERT_NE(list, nullptr);
  std::vector<Expected> expected;
  int32_t words = 0;
  ExpectWords(&expected, &words, "", body);
  ASSERT_EQ(list->entriesUsed, (int32_t)expected.size());
  EXPECT_EQ(offered, words);
  for (int32_t i = 0; i < list->entriesUsed; i++)
    EXPECT_EQ(list->entries[i].text, expected[i].text) << i;
  delete list;
  remove(path.c_str());
}

class ChiSquareTable : public ::testing::Test {
 protected:
  void SetUp() override { ResetFilterSettings(); }
  void TearDown() override { ResetFilterSettings(); }
  double Combine(std::initializer_list<double> estimates) {
    table_.count = 0;
    for (double f : estimates) table_.rows[table_.count++] = ScoredToken{f, 1};
    ScoreResult result = {};
    CombineChiSquare(&table_, &result);
    return result.spamProbability;
  }
  ScoredTokenTable table_;
};

TEST_F(ChiSquareTable, MinimumDeviationAndTokenLimit) {
  gSettings.minimumDeviation = 0.1;
  // 0.55 and 0.45 lie too near 0.5: the indicator of 0.9 and 0.2.
  const double pair[] = {0.9, 0.2};
  EXPECT_NEAR(Combine({0.55, 0.9, 0.45, 0.2}), FisherIndicator(pair, 2), 1e-12);
  // Exactly the minimum deviation counts.
  EXPECT_NEAR(Combine({0.6}), 0.6, 1e-12);
  EXPECT_EQ(Combine({0.55, 0.45}), 0.5);
  // The most extreme one alone: 0.9 lies farther from 0.5 than 0.2.
  gSettings.scoringTokens = 1;
  EXPECT_NEAR(Combine({0.2, 0.9, 0.55}), 0.9, 1e-12);
  // Equal deviations: the first in list order.
  EXPECT_NEAR(Combine({0.1, 0.9}), 0.1, 1e-12);
}

// Token sets with ties at the minimum deviation and at the token limit:
// every limit combines the estimates that a stable sort of the list by
// deviation puts first.
TEST_F(ChiSquareTable, LimitPicksAsASortedList) {
  gSettings.minimumDeviation = 0.25;
  const std::vector<std::vector<double>> sets = {
      {0.25, 0.75, 0.75, 0.9, 0.1, 0.74, 0.26, 0.5},
      {0.9, 0.1, 0.75, 0.25, 0.8, 0.2, 0.75, 0.26},
      {0.05, 0.95, 0.3, 0.7, 0.95, 0.05, 0.2, 0.8, 0.8},
  };
  for (const std::vector<double>& set : sets) {
    for (int32_t limit = 0; limit <= (int32_t)set.size() + 1; limit++) {
      SCOPED_TRACE(testing::Message() << set[0] << " " << limit);
      std::vector<std::pair<double, double>> kept;   // deviation, estimate
      for (double f : set)
        if (f >= 0.75 || f <= 0.25) kept.push_back({std::fabs(f - 0.5), f});
      std::stable_sort(kept.begin(), kept.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      if (limit > 0 && (int32_t)kept.size() > limit) kept.resize((size_t)limit);
      std::vector<double> picked;
      for (const auto& k : kept) picked.push_back(k.second);
      gSettings.scoringTokens = limit;
      table_.count = 0;
      for (double f : set) table_.rows[table_.count++] = ScoredToken{f, 1};
      ScoreResult result = {};
      CombineChiSquare(&table_, &result);
      EXPECT_NEAR(result.spamProbability, FisherIndicator(picked.data(), (int32_t)picked.size()),
                  1e-12);
    }
  }
}

class ChiSquareMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDictionaryForTests();
    ResetFilterSettings();
    // Every word a token of its own for the plain tokenizer.
    gTokenizerState.wordsPerToken.store(1);
    gTokenizerState.phraseCounter.store(1);
  }
  void TearDown() override {
    ResetDictionaryForTests();
    ResetFilterSettings();
  }
  void Known(const char* text, int32_t ham, int32_t spam) { InsertLoaded(text, spam, ham); }
  std::string Classify(std::string* printed) {
    char result[1024];
    testing::internal::CaptureStdout();
    ClassifyMessage(&gDictionary, Fixture("chi_square.eml").c_str(), result, sizeof result);
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }
};

// The message's tokens: "f:prize", "f:desk", "f:desk@lottery.example",
// "s:lottery", "r:from", "r:relay.example", "r:mx.example" from its header
// block ("by" is too short; the Message-ID line gives none) and
// "xm:massmailerprofessionalediti", the first characters of the X-Mailer's
// long word, then "lottery" (the Subject and twice in the
// body, in any case), "meeting", "the" and "viagra" from its text.
TEST_F(ChiSquareMessages, ClassifiesWithTheSetting) {
  gDictionary.hamTotal = 4;
  gDictionary.spamTotal = 2;
  // With s = 1, x = 0.5 and a shared weight of 0.8 for the tokens of both
  // classes (0.6 for those of the Received lines):
  Known("viagra", 0, 3);     // f = 0.875, of spam alone
  Known("meeting", 2, 1);    // f = 0.5, too near the middle
  Known("s:lottery", 1, 2);  // f = 0.725, weighed: 0.5 + 0.8 * 0.225 = 0.68
  Known("r:relay.example", 1, 2);  // f = 0.725, weighed: 0.5 + 0.6 * 0.225 = 0.635
  // p = 0.5 / 0.75, n = 2: f = (0.5 + 4/3) / 3 = 0.6111, weighed 0.5889:
  // too near the middle now.
  Known("lottery", 1, 1);
  MarkDictionaryLoadedForTests(&gDictionary);
  gSettings.scoringMethod = 1;
  gSettings.robinsonStrength = 1.0;
  gSettings.robinsonPrior = 0.5;
  gSettings.minimumDeviation = 0.1;
  gSettings.sharedTokenWeight = 0.8;
  gSettings.receivedTokenWeight = 0.6;
  std::string printed;
  std::string result = Classify(&printed);
  const double used[] = {0.68, 0.635, 0.875};
  char expected[64];
  snprintf(expected, sizeof expected, "<SP>%f</SP>",
           (double)(float)(100.0 * FisherIndicator(used, 3)));
  EXPECT_NE(result.find(expected), std::string::npos) << result << " " << expected;
  // WC counts every token offered (12, "lottery" three times: 14); WF the
  // occurrences of the known ones; SV and CV those of the last known token
  // with counts in both classes ("meeting"), as in the calculation modes.
  EXPECT_EQ(result.substr(0, 63),
            "<RESULT><WC>14</WC><WF>7</WF><SV>0.500000</SV><CV>0.500000</CV>");
  EXPECT_EQ(printed.substr(0, 4), " C: ");

  // Without the setting the same dictionary scores as mode 2 does, with the
  // plain tokenizer: "Lottery", "LOTTERY", "meeting,", "lottery," and
  // "viagra." are none of the known tokens.
  gSettings.scoringMethod = 0;
  result = Classify(&printed);
  EXPECT_EQ(result, "<RESULT><WC>5</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV>"
                    "<SP>40.000000</SP></RESULT>");
  EXPECT_EQ(printed, " W: 0.400000\n");
}

// Learning with the setting on stores the tokens the scoring looks up.
TEST_F(ChiSquareMessages, LearnsTheSameTokens) {
  MarkDictionaryLoadedForTests(&gDictionary);
  gSettings.scoringMethod = 1;
  MessageTokenList* list = new MessageTokenList;
  snprintf(list->path, sizeof list->path, "%s", Fixture("chi_square.eml").c_str());
  ASSERT_TRUE(LearnMessageFile(&gDictionary, list, QX_CLASS_SPAM));
  delete list;
  EXPECT_EQ(gDictionary.spamTotal, 1);
  struct Case {
    const char* text;
    int32_t spam;
  } cases[] = {
      {"lottery", 3}, {"s:lottery", 1}, {"f:desk@lottery.example", 1}, {"r:relay.example", 1},
      {"r:mx.example", 1}, {"viagra", 1}, {"meeting", 1}, {"the", 1}, {"r:by", 0},
      {"Lottery", 0}, {"mi:win1234@relay.example", 0}, {"win1234@relay.example", 0},
      {"xm:massmailerprofessionalediti", 1},
  };
  for (const Case& c : cases) {
    TokenEntry probe = {const_cast<char*>(c.text), 0, 0, 0};
    bool found = LookupToken(&gDictionary, &probe, nullptr);
    EXPECT_EQ(found ? probe.spamCount : 0, c.spam) << c.text;
  }
}

}  // namespace
