// analysis/tokenizer_state.h: the phrase setting and counter of the tokenizers.
// One record for the process, shared by every tokenizer thread: the
// words-per-token value (0 or 1) and the phrase counter, which outlives each
// message. Both are touched only with atomics (the counter relaxed), since a
// dictionary reload sets them while other requests tokenize without the
// update mutex.
#pragma once

#include <atomic>
#include <cstdint>

struct TokenizerState {
  std::atomic<int32_t> wordsPerToken;
  std::atomic<int32_t> phraseCounter;
};

extern TokenizerState gTokenizerState;

// Words per token 1 and the phrase counter 0, as every XML load and every
// corpus tool leaves them.
void RestartPhrases(TokenizerState* state);
