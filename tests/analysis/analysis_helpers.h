// tests/analysis/analysis_helpers.h: small helpers shared by the message analysis tests.
// Messages are written into a private temporary folder (a TempFolder,
// tagged "qx_analysis"); a list is kept on the heap (it is some 27 KB) and
// starts zeroed, as its users set it up.
// TokenDigest writes down all that the tokenizers make of a list's text, so
// that two reads of one message can be compared by what they give.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analysis/reader.h"
#include "analysis/token_list.h"
#include "analysis/tokenizer_state.h"
#include "dictionary/dictionary.h"
#include "scoring/score.h"
#include "tests/support/temp_folder.h"

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

inline std::string ReadBytes(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

inline std::unique_ptr<MessageTokenList> NewTokenList(const std::string& path = "") {
  auto list = std::make_unique<MessageTokenList>();
  memset(list.get(), 0, sizeof(MessageTokenList));
  snprintf(list->path, sizeof(list->path), "%s", path.c_str());
  return list;
}

inline std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The tokens (in entry order, with their counts) and the word count that
// scoring makes of the list's text, and the tokens that training makes, with
// words-per-token 0 and then 1 (phrase counter 0), and the phrase counter
// each leaves. The text is left as it is; the phrase settings end at 0.
inline std::string TokenDigest(MessageTokenList* list) {
  std::string digest;
  auto entries = [&](const char* what) {
    digest += what;
    digest += " " + std::to_string(list->entriesUsed) + ":";
    for (int32_t i = 0; i < list->entriesUsed; i++) {
      const TokenEntry& e = list->entries[i];
      digest += std::string(" ") + (e.text ? e.text : "(null)") + "=" + std::to_string(e.hamCount) +
                "/" + std::to_string(e.spamCount);
    }
    digest += " counter " + std::to_string(gTokenizerState.phraseCounter.load()) + "\n";
    FreeMessageTokens(list);
  };
  for (int32_t wordsPerToken : {0, 1}) {
    gTokenizerState.wordsPerToken = wordsPerToken;
    gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
    ScoreResult result;
    memset(&result, 0, sizeof(result));
    TokenizeForScoring(list, &gTokenizerState, &result);
    digest += "words " + std::to_string(result.wordCount) + " ";
    entries("scoring");

    gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
    list->entriesUsed = 0;
    list->distinctCount = 0;
    list->trainingClass = QX_CLASS_SPAM;
    TokenizeForTraining(list, &gTokenizerState);
    entries("training");
  }
  gTokenizerState.wordsPerToken = 0;
  gTokenizerState.phraseCounter.store(0, std::memory_order_relaxed);
  return digest;
}

// Digests run to thousands of characters: show where they part.
inline void ExpectSameDigest(const std::string& cut, const std::string& whole) {
  if (cut == whole) return;
  size_t at = 0;
  while (at < cut.size() && at < whole.size() && cut[at] == whole[at]) at++;
  size_t from = at > 60 ? at - 60 : 0;
  ADD_FAILURE() << "the tokens part at character " << at << ":\n  cut:   ..."
                << cut.substr(from, 120) << "\n  whole: ..." << whole.substr(from, 120);
}
