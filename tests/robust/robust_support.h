// tests/robust/robust_support.h: two known dictionary contents for the save-fault
// suites, built into the process-wide dictionary, and a snapshot of what the
// dictionary holds after a load to compare against them.
// Every token of both contents survives a text and an XML round trip (three
// characters or more, ham plus spam of 3 or more), so either file form must
// load back to exactly one of the two.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "tests/support/dictionary_support.h"

namespace robust_test {

// Token text -> (spam, ham), with the two message totals.
struct Contents {
  long spamTotal = -1;
  long hamTotal = -1;
  std::map<std::string, std::pair<long, long>> tokens;
  bool operator==(const Contents& other) const {
    return spamTotal == other.spamTotal && hamTotal == other.hamTotal && tokens == other.tokens;
  }
};

// Content "old" (generation 0) or "new" (generation 1): the same tokens,
// every count and both totals one higher in the new one.
inline Contents KnownContents(int tokens, int generation) {
  Contents contents;
  contents.spamTotal = 100 + generation;
  contents.hamTotal = 200 + generation;
  for (int n = 0; n < tokens; ++n) {
    contents.tokens[dictionary_test::ScatteredToken((uint32_t)n)] = {
        3 + n % 7 + generation, 3 + n % 5 + generation};
  }
  return contents;
}

// Puts contents into the (freshly reset) process-wide dictionary.
inline void BuildDictionary(const Contents& contents, const std::string& path) {
  ResetDictionaryForTests();
  snprintf(gDictionary.path, sizeof gDictionary.path, "%s", path.c_str());
  gDictionary.spamTotal = (int32_t)contents.spamTotal;
  gDictionary.hamTotal = (int32_t)contents.hamTotal;
  for (const auto& token : contents.tokens) {
    dictionary_test::InsertLoaded(token.first.c_str(), (int32_t)token.second.first,
                                  (int32_t)token.second.second);
  }
  gDictionary.tokenCount = gDictionary.slotsInUse;
}

// Moves every count and both totals by step: old to new with +1, back with -1.
inline void StepDictionary(int step) {
  gDictionary.spamTotal += step;
  gDictionary.hamTotal += step;
  for (int32_t i = 0; i < gDictionary.slotsInUse; ++i) {
    DictionarySlot& slot = gDictionary.slots[i];
    if (slot.inUse != 1) continue;
    slot.spamCount += step;
    slot.hamCount += step;
  }
}

inline Contents Snapshot() {
  Contents contents;
  contents.spamTotal = gDictionary.spamTotal;
  contents.hamTotal = gDictionary.hamTotal;
  for (int32_t i = 0; i < gDictionary.slotsInUse; ++i) {
    const DictionarySlot& slot = gDictionary.slots[i];
    if (slot.inUse == 1 && slot.text != nullptr) {
      contents.tokens[slot.text] = {slot.spamCount, slot.hamCount};
    }
  }
  return contents;
}

}  // namespace robust_test
