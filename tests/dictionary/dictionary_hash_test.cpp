// tests/dictionary/dictionary_hash_test.cpp: the keyed hash index of the tokens.
// Both roads into it (FindToken, and LookupToken with the counts) must give
// each token the slot it arrived in and tell near misses apart, after many
// inserts, a save and reload, and a release.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/node_hash.h"
#include "dictionary/persistence.h"
#include "dictionary/token_index.h"
#include "tests/support/dictionary_support.h"

using namespace dictionary_test;

namespace {

class DictionaryHash : public DictionaryTest {};

// Texts that are not tokens but lie close to them: a prefix, an extension,
// one byte changed, and the empty text.
std::vector<std::string> NearMisses(const std::vector<std::string>& tokens) {
  std::vector<std::string> misses = {"", "Y", "Zz", "z"};
  for (size_t i = 0; i < tokens.size(); i += 97) {
    const std::string& t = tokens[i];
    misses.push_back(t.substr(0, t.size() - 1));
    misses.push_back(t + "x");
    std::string changed = t;
    changed[1] = (char)(changed[1] ^ 0x20);
    misses.push_back(changed);
  }
  return misses;
}

// Each text: LookupToken answers as FindToken and the slot do, and so does
// LookupTokenFrom from the starts PrefetchLookups gives for all of them.
void ExpectAgreement(const std::vector<std::string>& texts) {
  std::vector<uint32_t> keys;
  for (const std::string& text : texts) keys.push_back(NodeHashKey(text.c_str()));
  std::vector<int32_t> starts(texts.size(), 12345);
  PrefetchLookups(&gDictionary, keys.data(), (int32_t)keys.size(), starts.data());
  for (size_t i = 0; i < texts.size(); i++) {
    TokenEntry plain = Entry(texts[i].c_str(), 77, 77);
    TokenEntry from = Entry(texts[i].c_str(), 77, 77);
    ASSERT_EQ(LookupTokenFrom(&gDictionary, &from, keys[i], starts[i]),
              LookupToken(&gDictionary, &plain))
        << texts[i];
    EXPECT_EQ(from.hamCount, plain.hamCount) << texts[i];
    EXPECT_EQ(from.spamCount, plain.spamCount) << texts[i];
  }
  for (const std::string& text : texts) {
    int32_t slot = FindToken(&gDictionary.index, text.c_str());
    TokenEntry probe = Entry(text.c_str(), 77, 77);
    int found = LookupToken(&gDictionary, &probe);
    ASSERT_EQ(found, slot >= 0 ? 1 : 0) << text;
    if (slot >= 0) {
      EXPECT_EQ(probe.hamCount, gDictionary.slots[slot].hamCount) << text;
      EXPECT_EQ(probe.spamCount, gDictionary.slots[slot].spamCount) << text;
    } else {
      EXPECT_EQ(probe.hamCount, 0) << text;
      EXPECT_EQ(probe.spamCount, 0) << text;
    }
  }
}

TEST_F(DictionaryHash, LookUpsFindEachSlotThroughGrowthReloadAndRelease) {
  Load(PathOf("dict.txt"));
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < 20000; i++) tokens.push_back(ScatteredToken(i));
  tokens.push_back("Z");  // the root's own token
  for (size_t i = 0; i < tokens.size(); i++) {
    TokenEntry add = Entry(tokens[i].c_str(), (int32_t)(i % 5) + 1, 0);
    ASSERT_EQ(AddToken(&gDictionary, &add, QX_CLASS_HAM), 1);
  }
  // A second round counts into the same slots: found through the index.
  for (size_t i = 0; i < tokens.size(); i += 3) {
    TokenEntry add = Entry(tokens[i].c_str(), 0, 2);
    ASSERT_EQ(AddToken(&gDictionary, &add, QX_CLASS_SPAM), 1);
  }
  EXPECT_EQ(gDictionary.slotsInUse, (int32_t)tokens.size());
  EXPECT_EQ(gDictionary.index.root.slot, (int32_t)tokens.size() - 1);
  std::vector<std::string> misses = NearMisses(tokens);
  for (size_t i = 0; i < tokens.size(); i++)
    ASSERT_EQ(FindToken(&gDictionary.index, tokens[i].c_str()), (int32_t)i) << tokens[i];
  for (const std::string& miss : misses)
    ASSERT_EQ(FindToken(&gDictionary.index, miss.c_str()), -1) << miss;
  ExpectAgreement(tokens);
  ExpectAgreement(misses);
  TokenEntry third = Entry(tokens[3].c_str(), 0, 0);
  EXPECT_EQ(LookupToken(&gDictionary, &third), 1);
  EXPECT_EQ(third.hamCount, 4);
  EXPECT_EQ(third.spamCount, 2);

  Save();
  StartCapture();
  ReleaseDictionary(&gDictionary);
  EndCapture();
  MarkDictionaryUnloaded(&gDictionary);
  // Released: nothing is known any more, through either road.
  ExpectAgreement(std::vector<std::string>(tokens.begin(), tokens.begin() + 50));

  Load(PathOf("dict.txt"));
  ASSERT_EQ(gDictionary.slotsInUse, (int32_t)tokens.size());
  ExpectAgreement(tokens);
  ExpectAgreement(misses);
}

// Texts of one hash, and of the hashes beside it, share probe runs: the
// look-up from the first cell of its hash still finds each one, and a text
// of that hash that no node has is found nowhere.
TEST_F(DictionaryHash, LookUpsFromTheirStartTellTextsOfOneHashApart) {
  Load(PathOf("dict.txt"));
  TokenIndex* index = &gDictionary.index;
  const uint32_t kKey = 0x1234u;
  struct Forced {
    const char* text;
    uint32_t key;
    int32_t slot;   // -1: left without a slot
  } forced[] = {{"alpha", kKey + 1, 7},  {"bravo", kKey, 8},  {"charlie", kKey, -1},
                {"delta", kKey, 9},      {"echo", kKey + 2, 10}};
  for (const Forced& f : forced) {
    int32_t* slot = FindOrInsertToken(index, f.text, &f.key);
    ASSERT_NE(slot, nullptr);
    *slot = f.slot;
  }
  const char* texts[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "Z"};
  const uint32_t keys[] = {kKey + 1, kKey, kKey, kKey, kKey + 2, kKey, kKey + 5};
  int32_t starts[7];
  PrefetchTokens(index, keys, 7, nullptr, starts);
  EXPECT_EQ(starts[6], -1);   // no node of that hash
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(FindTokenFrom(index, texts[i], keys[i], starts[i]), FindToken(index, texts[i], &keys[i]))
        << texts[i];
  EXPECT_EQ(FindTokenFrom(index, "delta", kKey, starts[3]), 9);
  EXPECT_EQ(FindTokenFrom(index, "foxtrot", kKey, starts[5]), -1);
}

// The batch hash gives every key the hash NodeHashKeyPadded gives it alone:
// keys of every length from 0 to 40 bytes (so of every number of whole
// words, and beyond what is hashed four at a time), in batches of every size
// from 1 to 13 (so with lanes left over), of bytes of all values, with
// different bytes after each key.
TEST(NodeHashBatch, EveryKeyHashesAsItDoesAlone) {
  std::string text(4096, '\0');
  uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = (char)(state >> 16);
  }
  std::vector<NodeHashSpan> spans;
  for (int length = 0; length <= 40; length++)
    for (int repeat = 0; repeat < 3; repeat++)
      spans.push_back(NodeHashSpan{(int16_t)((length * 97 + repeat * 31) % 3000), (int16_t)length});
  for (int32_t size = 1; size <= 13; size++) {
    for (size_t first = 0; first + (size_t)size <= spans.size(); first += (size_t)size) {
      std::vector<uint32_t> hashes(size, 0);
      NodeHashKeysPadded(text.data(), spans.data() + first, size, hashes.data());
      for (int32_t i = 0; i < size; i++) {
        const NodeHashSpan& span = spans[first + (size_t)i];
        ASSERT_EQ(hashes[i], NodeHashKeyPadded(text.data() + span.start, (size_t)span.length))
            << "length " << span.length << " in a batch of " << size;
        ASSERT_EQ(hashes[i], NodeHashKeyOf(text.data() + span.start, (size_t)span.length));
      }
    }
  }
}

}  // namespace
