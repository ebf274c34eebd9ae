// analysis/tokenizer_state.cpp: the tokenizers' shared phrase state.
// An XML dictionary asks for it to start again: the state is registered
// with the XML loader as it is made, so every XML load, wherever it comes
// from (the exports, a cleansing's reload, the corpus tools), restarts the
// phrases before the file is read, and nothing below this room knows of it.
#include <atomic>
#include <cstdint>

#include "analysis/tokenizer_state.h"
#include "dictionary/xml_file.h"

TokenizerState gTokenizerState;

void RestartPhrases(TokenizerState* state) {
  state->wordsPerToken = 1;
  state->phraseCounter.store(0, std::memory_order_relaxed);
}

namespace {

void RestartForXmlLoad() { RestartPhrases(&gTokenizerState); }

// Set before main (or as the library loads); the notice is a plain pointer
// the loader reads, made before any dynamic initialisation.
const bool gNoticeSet = (SetXmlLoadNotice(RestartForXmlLoad), true);

}  // namespace
