// tests/dictionary/dictionary_store_test.cpp: the slot table and the token index.
// The root "Z", texts told apart byte for byte, counting by training class,
// release, a full table of tokens in sorted order, and the full table and
// its cleansing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/dictionary_seams.h"
#include "dictionary/persistence.h"
#include "host/settings.h"
#include "tests/support/dictionary_support.h"

using namespace dictionary_test;

namespace {

// Works on the one global dictionary: tests load it, add tokens, then compare the slot table, the
// index and the printed or saved text with one another. Slots are handed out in order of arrival,
// so a test can predict a token's slot from the order of its adds, and each expected slot number
// depends on no add being moved or dropped. The two tests of the full table share Fill, which
// brings it to the brink, so that the next adds reach the cleansing inside AddToken.
class DictionaryStore : public DictionaryTest {
 protected:
  // An empty, loaded dictionary whose file is path (not there yet).
  void LoadEmpty(const char* name = "dict.txt") { Load(PathOf(name)); }
};

TEST_F(DictionaryStore, TokenZTakesTheRootAndTextsDifferByEveryByte) {
  LoadEmpty();
  // The root node is there as soon as a dictionary is loaded, even an empty one, and before any
  // add.
  ASSERT_NE(gDictionary.index.root.key, nullptr);
  EXPECT_STREQ(gDictionary.index.root.key, "Z");
  TokenEntry z = Entry("Z", 1, 1);
  // A node alone does not make a token known: the root has no slot yet, so the look-up returns 0
  // and overwrites the 1 and 1 passed in with zeros.
  EXPECT_EQ(LookupToken(&gDictionary, &z), 0);
  EXPECT_EQ(z.hamCount, 0);
  EXPECT_EQ(z.spamCount, 0);

  TokenEntry add = Entry("Z", 2, 9);
  // Only the count of the training class is taken: ham 2 is stored, and the spam 9 is dropped, as
  // the look-up at the end of this test shows.
  EXPECT_EQ(AddToken(&gDictionary, &add, QX_CLASS_HAM), 1);
  EXPECT_EQ(gDictionary.index.root.slot, 0);

  // The texts include a pair that differs only in case, bytes above 0x7F, and one that begins with
  // the root's own text. Z holds slot 0, so these take slots 1 to 5.
  const char* texts[] = {"A", "free", "Free", "\xe9t\xe9", "Zz"};
  for (const char* text : texts) {
    TokenEntry entry = Entry(text, 1, 0);
    EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_HAM), 1) << text;
  }
  EXPECT_EQ(gDictionary.slotsInUse, 6);
  EXPECT_EQ(FindToken(&gDictionary.index, "A"), 1);
  EXPECT_EQ(FindToken(&gDictionary.index, "free"), 2);
  EXPECT_EQ(FindToken(&gDictionary.index, "Free"), 3);
  EXPECT_EQ(FindToken(&gDictionary.index, "\xe9t\xe9"), 4);
  EXPECT_EQ(FindToken(&gDictionary.index, "Zz"), 5);
  // Near misses stay unknown: a prefix of a stored token, and a text whose last byte alone
  // differs, e8 against e9.
  EXPECT_EQ(FindToken(&gDictionary.index, "fre"), -1);
  EXPECT_EQ(FindToken(&gDictionary.index, "\xe9t\xe8"), -1);

  TokenEntry look = Entry("Z", 0, 0);
  EXPECT_EQ(LookupToken(&gDictionary, &look), 1);
  EXPECT_EQ(look.hamCount, 2);
  EXPECT_EQ(look.spamCount, 0);
}

TEST_F(DictionaryStore, CountsGoByTrainingClassAndStopAtTheTop) {
  LoadEmpty();
  TokenEntry first = Entry("offer", 3, 5);
  ASSERT_EQ(AddToken(&gDictionary, &first, QX_CLASS_HAM), 1);
  EXPECT_EQ(gDictionary.slots[0].hamCount, 3);
  EXPECT_EQ(gDictionary.slots[0].spamCount, 0);
  // The same entry again adds to its slot instead of taking a new one: 3 + 3 = 6.
  EXPECT_EQ(AddToken(&gDictionary, &first, QX_CLASS_HAM), 1);
  EXPECT_EQ(gDictionary.slots[0].hamCount, 6);
  EXPECT_EQ(gDictionary.slots[0].spamCount, 0);

  TokenEntry spam = Entry("offer", 100, 7);
  EXPECT_EQ(AddToken(&gDictionary, &spam, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slots[0].hamCount, 6);
  EXPECT_EQ(gDictionary.slots[0].spamCount, 7);
  TokenEntry fresh = Entry("meeting", 4, 2);
  EXPECT_EQ(AddToken(&gDictionary, &fresh, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slots[1].hamCount, 0);
  EXPECT_EQ(gDictionary.slots[1].spamCount, 2);

  // One below the top, so that adding 2 would pass INT32_MAX. The sum is held there, and the
  // following add shows that it also stays there.
  gDictionary.slots[1].spamCount = INT32_MAX - 1;
  EXPECT_EQ(AddToken(&gDictionary, &fresh, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slots[1].spamCount, INT32_MAX);
  EXPECT_EQ(AddToken(&gDictionary, &fresh, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slots[1].spamCount, INT32_MAX);
  // A new token never starts below 0, whatever the entry holds.
  TokenEntry negative = Entry("minus", 0, -3);
  EXPECT_EQ(AddToken(&gDictionary, &negative, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slots[2].spamCount, 0);
}

TEST_F(DictionaryStore, ReleaseLeavesOnlyTheRootAndKeepsSlotsInUse) {
  LoadEmpty();
  // Z is among them so that the root, too, has a slot when the release comes.
  for (const char* text : {"Z", "alpha", "Beta", "gamma"}) {
    TokenEntry entry = Entry(text, 1, 1);
    ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  }
  StartCapture();
  ReleaseDictionary(&gDictionary);
  std::string printed = EndCapture();
  EXPECT_EQ(printed, "Releasing Dictionary...\nDictionary Released.\n");
  // The count outlives the release while the texts do not, so slotsInUse alone is no proof that a
  // slot's text can be read.
  EXPECT_EQ(gDictionary.slotsInUse, 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(gDictionary.slots[i].text, nullptr);
  EXPECT_EQ(gDictionary.index.root.key, nullptr);
  for (const char* text : {"Z", "alpha", "Beta", "gamma"})
    EXPECT_EQ(FindToken(&gDictionary.index, text), -1) << text;
  // A second release finds nothing left to free.
  StartCapture();
  ReleaseDictionary(&gDictionary);
  EXPECT_EQ(EndCapture(), "Releasing Dictionary...\nDictionary Released.\n");
  EXPECT_EQ(FindToken(&gDictionary.index, "alpha"), -1);
}

TEST_F(DictionaryStore, ReleaseInTrainingModeSavesFirst) {
  LoadEmpty();
  TokenEntry entry = Entry("offer", 1, 1);
  ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  gSettings.trainingMode = 1;
  StartCapture();
  ReleaseDictionary(&gDictionary);
  std::string printed = EndCapture();
  EXPECT_EQ(printed,
            "Saving Dictionary...\nDictionary Saved.\nReleasing Dictionary...\nDictionary Released.\n");
  // Columns are token, spam, ham. The entry held 1 and 1 but was trained as spam, hence 1 and 0;
  // the totals stay 0 because AddToken does not touch them.
  EXPECT_EQ(ReadFile(PathOf("dict.txt")), QxTextOnDisk("Token\t0\t0\noffer\t1\t0\n"));
}

// Tokens that arrive in sorted order, ascending from a file and descending
// through training, are held as any others: each in the slot of its arrival,
// found with its own counts, and saved back line for line.
TEST_F(DictionaryStore, SortedTokensFillTheTableAndAreFoundInTheirSlots) {
  // One less than the size of the table is the most it takes before an add starts a cleansing.
  const int count = QX_DICTIONARY_SLOTS - 1;
  auto token = [](int i) {
    char text[16];
    // Padding with zeros makes byte order equal to number order; without it s10 would sort before
    // s9.
    snprintf(text, sizeof(text), "s%06d", i);
    return std::string(text);
  };
  std::string file = "Token\t7\t9\n";
  for (int i = 0; i < count; i++)
    file += token(i) + "\t" + std::to_string(i % 11) + "\t" + std::to_string(i % 13) + "\n";
  WriteFile(PathOf("sorted.txt"), file);
  Load(PathOf("sorted.txt"));
  ASSERT_EQ(gDictionary.slotsInUse, count);
  for (int i = 0; i < count; i++) {
    std::string text = token(i);
    ASSERT_EQ(FindToken(&gDictionary.index, text.c_str()), i) << text;
    // No count in the file is negative, so a look-up that failed to write its results would show.
    TokenEntry probe = Entry(text.c_str(), -1, -1);
    ASSERT_EQ(LookupToken(&gDictionary, &probe), 1) << text;
    EXPECT_EQ(probe.spamCount, i % 11) << text;
    EXPECT_EQ(probe.hamCount, i % 13) << text;
  }
  // Wrong lengths, the number just past the last token, the text that -1 would give, and the root,
  // which has no slot here.
  for (const char* miss : {"s", "s00000", "s0000000", "s199999", "s-00001", "Z"})
    EXPECT_EQ(FindToken(&gDictionary.index, miss), -1) << miss;
  EXPECT_EQ(Save(), "");
  EXPECT_EQ(ReadFile(PathOf("sorted.txt")), QxTextOnDisk(file));

  // Trained in descending order into an empty dictionary.
  ResetDictionaryForTests();
  LoadEmpty();
  for (int i = count - 1; i >= 0; i--) {
    std::string text = token(i);
    TokenEntry add = Entry(text.c_str(), 0, 1 + i % 3);
    ASSERT_EQ(AddToken(&gDictionary, &add, QX_CLASS_SPAM), 1) << text;
  }
  ASSERT_EQ(gDictionary.slotsInUse, count);
  for (int i = 0; i < count; i += 997) {
    std::string text = token(i);
    int32_t slot = FindToken(&gDictionary.index, text.c_str());
    // The highest number arrives first: token count - 1 sits in slot 0 and token 0 in slot count -
    // 1.
    ASSERT_EQ(slot, count - 1 - i) << text;
    EXPECT_STREQ(gDictionary.slots[slot].text, text.c_str());
    EXPECT_EQ(gDictionary.slots[slot].spamCount, 1 + i % 3) << text;
  }
}

// Fills the table with count distinct tokens, each with spam and ham 1,
// and gives the dictionary a file to cleanse into.
static std::vector<std::string> Fill(int count, const std::string& path) {
  std::vector<std::string> tokens;
  tokens.reserve(count);
  for (int i = 0; i < count; i++) {
    tokens.push_back(ScatteredToken(i));
    // Sets both counts at once, where an add would count one class only. The sum of 2 is just
    // enough to escape the purge of sums below 2.
    InsertLoaded(tokens.back().c_str(), 1, 1);
  }
  snprintf(gDictionary.path, sizeof(gDictionary.path), "%s", path.c_str());
  return tokens;
}

TEST_F(DictionaryStore, FullTableCleansesAndRefusesWhenNothingIsFreed) {
  LoadEmpty();
  // Leaves room for exactly one more token, which lastone takes.
  std::vector<std::string> tokens = Fill(QX_DICTIONARY_SLOTS - 2, PathOf("dict.txt"));
  TokenEntry last = Entry("lastone", 0, 2);
  EXPECT_EQ(AddToken(&gDictionary, &last, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slotsInUse, QX_DICTIONARY_SLOTS - 1);

  // The table is full: even a present token triggers the cleansing.
  TokenEntry present = Entry(tokens[5].c_str(), 0, 1);
  StartCapture();
  // The cleansing comes before the token is looked for, and every sum is at least 2, so nothing is
  // freed and the add is refused with 0.
  EXPECT_EQ(AddToken(&gDictionary, &present, QX_CLASS_SPAM), 0);
  std::string printed = EndCapture();
  // Searching backwards from position 0 can match only at the start, so this checks how the output
  // begins.
  EXPECT_EQ(printed.rfind("*Clensing Dictionary\nPurged 0 items (Total Sum < 2)\n"
                          "Purged 0 items (Significance < 0.000500)\n", 0), 0u)
      << printed.substr(0, 200);
  EXPECT_NE(printed.find("Releasing Dictionary...\n"), std::string::npos);
  EXPECT_NE(printed.find("Dictionary Size: 199999 tokens\n"), std::string::npos);
  EXPECT_EQ(gDictionary.slotsInUse, QX_DICTIONARY_SLOTS - 1);
  EXPECT_EQ(gDictionary.cleanseCount, 1);
  EXPECT_EQ(gDictionary.slots[5].spamCount, 1);  // the refused entry was not counted
  // The cleansing saves and reloads the table, and the slots come back in the same order.
  EXPECT_STREQ(gDictionary.slots[0].text, tokens[0].c_str());
  EXPECT_STREQ(gDictionary.slots[QX_DICTIONARY_SLOTS - 2].text, "lastone");
  EXPECT_EQ(gDictionary.slots[QX_DICTIONARY_SLOTS - 2].spamCount, 2);
}

TEST_F(DictionaryStore, CleansingFreesWeakTokensAndTheEntryIsCounted) {
  LoadEmpty();
  std::vector<std::string> tokens = Fill(QX_DICTIONARY_SLOTS - 1, PathOf("dict.txt"));
  for (int i = 0; i < 10; i++) gDictionary.slots[i * 2].hamCount = 0;  // sum 1: purged
  TokenEntry fresh = Entry("newcomer", 0, 4);
  StartCapture();
  EXPECT_EQ(AddToken(&gDictionary, &fresh, QX_CLASS_SPAM), 1);
  std::string printed = EndCapture();
  EXPECT_NE(printed.find("Purged 10 items (Total Sum < 2)\n"), std::string::npos);
  // Ten purged and one added: slots - 1 - 10 + 1 = slots - 10.
  EXPECT_EQ(gDictionary.slotsInUse, QX_DICTIONARY_SLOTS - 10);
  EXPECT_EQ(gDictionary.cleanseCount, 1);
  // Survivors keep their order, packed from slot 0; the new token comes last.
  EXPECT_STREQ(gDictionary.slots[0].text, tokens[1].c_str());
  // Slots 0, 2, 4 up to 18 were purged, so tokens 1 and 3 move down to slots 0 and 1.
  EXPECT_STREQ(gDictionary.slots[1].text, tokens[3].c_str());
  EXPECT_STREQ(gDictionary.slots[gDictionary.slotsInUse - 1].text, "newcomer");
  EXPECT_EQ(gDictionary.slots[gDictionary.slotsInUse - 1].spamCount, 4);
  // A purged token must leave the index too, or it would lead to a slot that now holds another
  // text.
  EXPECT_EQ(FindToken(&gDictionary.index, tokens[0].c_str()), -1);
}

}  // namespace
