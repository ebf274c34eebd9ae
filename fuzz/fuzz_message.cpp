// fuzz/fuzz_message.cpp: a message file through the reader and both tokenizers.
// The low bit of the last byte of the input picks the words-per-token setting
// (0 single words, 1 word pairs); the byte stays part of the message. Checked:
// the decoded text stays below 16,000 characters and ends where its length
// says, and each tokenizer leaves at most 400 distinct tokens of 3 to 30
// characters, each counted at least once.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "fuzz/fuzz_support.h"
#include "scoring/score.h"

namespace {

MessageTokenList* gList = nullptr;

void CheckTokens(const MessageTokenList* list) {
  QX_FUZZ_CHECK(list->entriesUsed >= 0 && list->entriesUsed <= QX_MAX_MESSAGE_TOKENS);
  QX_FUZZ_CHECK(list->entriesUsed == list->distinctCount);
  std::set<std::string> seen;
  for (int32_t i = 0; i < list->entriesUsed; i++) {
    const TokenEntry& entry = list->entries[i];
    QX_FUZZ_CHECK(entry.text != nullptr);
    size_t length = strlen(entry.text);
    QX_FUZZ_CHECK(length >= 3 && length <= 30);
    QX_FUZZ_CHECK(seen.insert(entry.text).second);
    QX_FUZZ_CHECK(entry.hamCount + entry.spamCount >= 1);
  }
}

void StartTokenizing(MessageTokenList* list) {
  list->entriesUsed = 0;
  list->distinctCount = 0;
  list->classFlag = 0;
  gDictionary.phraseCounter.store(0, std::memory_order_relaxed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxfuzz::StartFuzzing("message");
  gList = new MessageTokenList;
  // A few known tokens, so scoring finds some of them.
  std::string dictionary = qxfuzz::ReadBytes(QX_TEST_DATA "/host/dictionary.txt");
  qxfuzz::WriteBytes(qxfuzz::PathOf("dictionary.txt"), dictionary.data(), dictionary.size());
  LoadDictionary(qxfuzz::PathOf("dictionary.txt").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qxfuzz::PathOf("message.eml");
  qxfuzz::WriteBytes(path, data, size);
  MessageTokenList* list = gList;
  memset(list, 0, sizeof *list);
  snprintf(list->path, sizeof list->path, "%s", path.c_str());
  gDictionary.wordsPerToken = size > 0 ? (data[size - 1] & 1) : 0;

  QX_FUZZ_CHECK(ReadMessage(list) == 1);
  QX_FUZZ_CHECK(list->textLength >= 0 && list->textLength < QX_MESSAGE_TEXT_LIMIT);
  QX_FUZZ_CHECK((size_t)list->textLength == strnlen(list->text, sizeof list->text));

  StartTokenizing(list);
  ScoreResult result;
  memset(&result, 0, sizeof result);
  TokenizeForScoring(list, &gDictionary, &result);
  CheckTokens(list);
  QX_FUZZ_CHECK(result.wordCount >= list->entriesUsed);
  FreeMessageTokens(list);

  StartTokenizing(list);
  QX_FUZZ_CHECK(TokenizeForTraining(list, &gDictionary) == 1);
  CheckTokens(list);
  FreeMessageTokens(list);
  return 0;
}
