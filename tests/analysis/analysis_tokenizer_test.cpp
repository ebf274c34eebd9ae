// tests/analysis/analysis_tokenizer_test.cpp: the two tokenizers and the token list.
// Word and token bounds, the 4,097-character walk, the 400-entry list, the
// tab that only training treats as a separator, and phrase building with the
// dictionary's words-per-token value and phrase counter; several threads
// reading and tokenizing at once (ctest: tsan). Generated texts are walked
// beside a character-by-character model of the walk.

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "platform/registry_seams.h"
#include "scoring/score.h"
#include "tests/analysis/analysis_helpers.h"

namespace {

class TokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPhrases(0, 0); }
  void TearDown() override { SetPhrases(0, 0); }

  static void SetPhrases(int32_t wordsPerToken, int32_t counter) {
    gTokenizerState.wordsPerToken = wordsPerToken;
    gTokenizerState.phraseCounter.store(counter, std::memory_order_relaxed);
  }

  // Tokens of text with their counts (ham counts for scoring).
  std::map<std::string, int> Score(const std::string& text, int32_t* wordCount = nullptr) {
    auto list = NewTokenList();
    snprintf(list->text, sizeof(list->text), "%s", text.c_str());
    list->textLength = (int32_t)strlen(list->text);
    list->trainingClass = QX_CLASS_SPAM;  // scoring sets it to 1
    ScoreResult result;
    memset(&result, 0, sizeof(result));
    result.spamProduct = 5.0;
    result.hamProduct = 7.0;
    EXPECT_EQ(TokenizeForScoring(list.get(), &gTokenizerState, &result), 1);
    EXPECT_EQ(list->trainingClass, QX_CLASS_HAM);
    EXPECT_EQ(result.spamProduct, 0.0);
    EXPECT_EQ(result.hamProduct, 0.0);
    if (wordCount) *wordCount = result.wordCount;
    return Collect(list.get(), true);
  }

  std::map<std::string, int> Train(const std::string& text, TrainingClass trainingClass) {
    auto list = NewTokenList();
    snprintf(list->text, sizeof(list->text), "%s", text.c_str());
    list->textLength = (int32_t)strlen(list->text);
    list->trainingClass = trainingClass;
    EXPECT_EQ(TokenizeForTraining(list.get(), &gTokenizerState), 1);
    return Collect(list.get(), trainingClass == QX_CLASS_HAM);
  }

  static std::map<std::string, int> Collect(MessageTokenList* list, bool ham) {
    std::map<std::string, int> tokens;
    EXPECT_EQ(list->distinctCount, list->entriesUsed);
    EXPECT_LE(list->entriesUsed, 400);
    for (int i = 0; i < list->entriesUsed; i++) {
      const TokenEntry& e = list->entries[i];
      EXPECT_EQ(e.inUse, 1);
      EXPECT_EQ(ham ? e.spamCount : e.hamCount, 0);
      EXPECT_EQ(tokens.count(e.text), 0u) << "duplicate " << e.text;
      tokens[e.text] = ham ? e.hamCount : e.spamCount;
    }
    FreeMessageTokens(list);
    return tokens;
  }
};

using Tokens = std::map<std::string, int>;

TEST_F(TokenizerTest, WordsCountsAndLengths) {
  int32_t wc = -1;
  EXPECT_EQ(Score("", &wc), Tokens{});
  EXPECT_EQ(wc, 0);

  EXPECT_EQ(Score("free free FREE win", &wc), (Tokens{{"free", 2}, {"FREE", 1}}));
  EXPECT_EQ(wc, 3);

  // 30 characters make a token; 31 and more are offered (and counted) but
  // refused.
  std::string w30(30, 'k'), w31(31, 'm'), w45(45, 'n');
  EXPECT_EQ(Score(w30 + " " + w31 + "\n" + w45 + "\r", &wc), (Tokens{{w30, 1}}));
  EXPECT_EQ(wc, 3);

  // Markup splits at "<" and ">"; the tag names are too short.
  EXPECT_EQ(Score("<b>bold</b>", &wc), (Tokens{{"bold", 1}}));
  EXPECT_EQ(wc, 1);
}

TEST_F(TokenizerTest, TabSeparatesOnlyWhenTraining) {
  EXPECT_EQ(Score("alpha\tbravo"), (Tokens{{"alpha\tbravo", 1}}));
  EXPECT_EQ(Train("alpha\tbravo alpha", QX_CLASS_HAM), (Tokens{{"alpha", 2}, {"bravo", 1}}));
  // Class flag 0 counts into the spam counts.
  EXPECT_EQ(Train("alpha\tbravo alpha", QX_CLASS_SPAM), (Tokens{{"alpha", 2}, {"bravo", 1}}));
}

TEST_F(TokenizerTest, OnlyWordsEndingBy4097thCharacterCount) {
  // The separator at index 4,096 is the last character looked at.
  std::string text(5000, ' ');
  text.replace(4091, 5, "wordA");   // 4091..4095, separator at 4096
  text.replace(4200, 5, "wordC");
  EXPECT_EQ(Score(text), (Tokens{{"wordA", 1}}));

  std::string open(5000, ' ');
  open.replace(4092, 5, "wordB");   // 4092..4096: still open at the stop
  int32_t wc = -1;
  EXPECT_EQ(Score(open, &wc), Tokens{});
  EXPECT_EQ(wc, 0);
}

TEST_F(TokenizerTest, The401stDistinctTokenIsDropped) {
  std::string text;
  char word[16];
  for (int i = 0; i < 401; i++) {
    snprintf(word, sizeof(word), "w%04d ", i);
    text += word;
  }
  text += "w0000 w0400 w0399";
  int32_t wc = 0;
  Tokens tokens = Score(text, &wc);
  EXPECT_EQ(tokens.size(), 400u);
  EXPECT_EQ(tokens["w0000"], 2);
  EXPECT_EQ(tokens["w0399"], 2);
  EXPECT_EQ(tokens.count("w0400"), 0u);
  EXPECT_EQ(wc, 404);
}

TEST_F(TokenizerTest, AddMessageTokenBounds) {
  auto list = NewTokenList();
  list->trainingClass = QX_CLASS_HAM;
  EXPECT_EQ(AddMessageToken(list.get(), "ab"), 0);
  EXPECT_EQ(AddMessageToken(list.get(), "abc"), 1);
  EXPECT_EQ(AddMessageToken(list.get(), std::string(31, 'z').c_str()), 0);
  EXPECT_EQ(AddMessageToken(list.get(), std::string(30, 'z').c_str()), 1);
  EXPECT_EQ(list->entriesUsed, 2);
  EXPECT_STREQ(list->entries[0].text, "abc");
  FreeMessageTokens(list.get());
}

TEST_F(TokenizerTest, PhraseAfterWordsPerTokenSetToOne) {
  // As after an XML dictionary load: the first word of the next message is
  // joined to the one after it; from then on words go singly, in the next
  // message too, whichever tokenizer runs.
  SetPhrases(1, 0);
  int32_t wc = 0;
  EXPECT_EQ(Score("Hello World again", &wc), (Tokens{{"Hello World", 1}, {"again", 1}}));
  EXPECT_EQ(wc, 2);
  EXPECT_EQ(gTokenizerState.phraseCounter.load(), 1);
  EXPECT_EQ(Train("Hello World", QX_CLASS_HAM), (Tokens{{"Hello", 1}, {"World", 1}}));

  // Two separators in a row: the word with a trailing space.
  SetPhrases(1, 0);
  EXPECT_EQ(Train("Hello  World", QX_CLASS_HAM), (Tokens{{"Hello ", 1}, {"World", 1}}));

  // Short words do not start the phrase.
  SetPhrases(1, 0);
  EXPECT_EQ(Score("an Hello yes World"), (Tokens{{"Hello yes", 1}, {"World", 1}}));

  // A phrase that grows past 31 characters is dropped without a count.
  SetPhrases(1, 0);
  EXPECT_EQ(Score(std::string(35, 'a') + " next word1", &wc), (Tokens{{"word1", 1}}));
  EXPECT_EQ(wc, 1);

  // Words per token 0 never joins.
  SetPhrases(0, 0);
  EXPECT_EQ(Score("Hello World"), (Tokens{{"Hello", 1}, {"World", 1}}));
}

TEST_F(TokenizerTest, ThreadsShareThePhraseCounterWithoutRaces) {
  // The counter is shared by every classification; each list is private.
  SetPhrases(1, 0);
  std::string path = std::string(QX_TEST_DATA) + "/analysis/mixed_alternative.eml";
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      auto list = NewTokenList(path);
      for (int i = 0; i < 200; i++) {
        ScoreResult result;
        memset(&result, 0, sizeof(result));
        if (ReadMessage(list.get()) != 1) failures[t]++;
        TokenizeForScoring(list.get(), &gTokenizerState, &result);
        if (list->entriesUsed < 4 || list->entriesUsed > 6) failures[t]++;
        FreeMessageTokens(list.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(gTokenizerState.phraseCounter.load(), 1);
}

TEST_F(TokenizerTest, ReloadOfAnXmlDictionaryBesideTokenizingIsFreeOfRaces) {
  // A reload runs under the update mutex while other requests tokenize
  // without it: the words-per-token value the load sets is read by them.
  qxtest::TempFolder temp("qx_analysis");
  ASSERT_TRUE(temp.made());
  std::string folder = temp.path();
  temp.UsePrivateRegistry();
  std::string path = folder + "/dict.xml";
  WriteBytes(path, "<ELEMENTS><ENTRIES W=\"2\" B=\"3\"><E W=\"0\" B=\"5\">offer</E>"
                   "<E W=\"4\" B=\"0\">meeting</E></ENTRIES></ELEMENTS>\n");
  ResetDictionaryForTests();
  testing::internal::CaptureStdout();
  std::vector<int> failures(3, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++)
      if (LoadDictionary(&gDictionary, path.c_str()) != 1) failures[0]++;
  });
  for (int t = 1; t < 3; t++) {
    threads.emplace_back([&, t] {
      auto list = NewTokenList();
      snprintf(list->text, sizeof(list->text), "limited offer for every meeting today\n");
      for (int i = 0; i < 200; i++) {
        ScoreResult result;
        memset(&result, 0, sizeof(result));
        TokenizeForScoring(list.get(), &gTokenizerState, &result);
        // Five words of four letters or more, two of them joined into one
        // token after each load that resets the phrase counter in the walk.
        if (list->entriesUsed < 3 || list->entriesUsed > 5) failures[t]++;
        FreeMessageTokens(list.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStdout();
  for (int t = 0; t < 3; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(gTokenizerState.wordsPerToken, 1);
  EXPECT_EQ(gDictionary.tokenCount, 2);
  ResetDictionaryForTests();
  QxRegReopen();
}

// The walk as its rules read, a character at a time: words of 4 or more
// characters are counted, those of at most 30 (the first 31 of a longer one
// being kept) become tokens while the list has room; the walk stops after
// the terminating zero or the 4,097th character.
Tokens ModelWalk(const std::string& bytes, bool training, int32_t* wordCount) {
  Tokens tokens;
  std::string word;
  *wordCount = 0;
  for (size_t i = 0; i <= 4096; i++) {
    const unsigned char c = i < bytes.size() ? (unsigned char)bytes[i] : 0;
    const bool separator = c == 0 || c == '\r' || c == '\n' || c == ' ' || c == '<' || c == '>' ||
                           (training && c == '\t');
    if (!separator) {
      if (word.size() < 31) word += (char)c;
      continue;
    }
    if (word.size() >= 4) {
      (*wordCount)++;
      if (word.size() <= 30 && (tokens.size() < 400 || tokens.count(word) != 0)) tokens[word]++;
    }
    word.clear();
    if (c == 0) break;
  }
  return tokens;
}

// Texts whose words and separators fall on every place of the 64-character
// blocks: words of 1 to 40 characters, runs of separators, a zero now and
// then, texts longer than the walk with no zero in it at all; now and then
// a character of any value but zero, so that no character is taken for a
// separator that is none.
std::string GeneratedText(std::mt19937* random) {
  static const char kSeparators[] = {' ', '\n', '\r', '<', '>', '\t'};
  std::string text;
  const size_t length = std::uniform_int_distribution<size_t>(0, 5200)(*random);
  const bool zeros = (*random)() % 4 == 0;
  while (text.size() < length) {
    const int word = std::uniform_int_distribution<int>(1, (*random)() % 8 == 0 ? 40 : 9)(*random);
    for (int k = 0; k < word; k++)
      text += (*random)() % 4 == 0 ? (char)(1 + (*random)() % 255) : (char)('a' + (*random)() % 3);
    const int gap = (*random)() % 5 == 0 ? 3 : 1;
    for (int k = 0; k < gap; k++) text += kSeparators[(*random)() % sizeof kSeparators];
    if (zeros && (*random)() % 50 == 0) text += '\0';
  }
  return text;
}

TEST_F(TokenizerTest, WalkFindsTheWordsOfTheCharacterByCharacterModel) {
  std::mt19937 random(20240601);
  auto list = NewTokenList();
  for (int round = 0; round < 400; round++) {
    const std::string bytes = GeneratedText(&random);
    const bool training = round % 2 == 1;
    // The text as the reader leaves it: terminated after its bytes, but
    // read by the walk only so far as its rules go.
    memset(list->text, 'q', sizeof list->text);
    memcpy(list->text, bytes.data(), bytes.size());
    list->text[bytes.size()] = '\0';
    list->entriesUsed = 0;
    list->distinctCount = 0;
    int32_t expectedCount = 0;
    const Tokens expected = ModelWalk(bytes, training, &expectedCount);
    int32_t wordCount = 0;
    if (training) {
      list->trainingClass = QX_CLASS_HAM;
      ASSERT_EQ(TokenizeForTraining(list.get(), &gTokenizerState), 1);
    } else {
      ScoreResult result;
      memset(&result, 0, sizeof(result));
      ASSERT_EQ(TokenizeForScoring(list.get(), &gTokenizerState, &result), 1);
      wordCount = result.wordCount;
    }
    ASSERT_EQ(Collect(list.get(), true), expected) << "round " << round;
    if (!training) {
      ASSERT_EQ(wordCount, expectedCount) << "round " << round;
    }
  }
  // A text that fills the whole buffer, with no zero anywhere: the walk
  // still stops at the 4,097th character.
  memset(list->text, 'w', sizeof list->text);
  for (size_t i = 5; i < sizeof list->text; i += 6) list->text[i] = ' ';
  list->entriesUsed = 0;
  list->distinctCount = 0;
  ScoreResult result;
  memset(&result, 0, sizeof(result));
  TokenizeForScoring(list.get(), &gTokenizerState, &result);
  EXPECT_EQ(Collect(list.get(), true), (Tokens{{"wwwww", 682}}));
  EXPECT_EQ(result.wordCount, 682);
}

}  // namespace
