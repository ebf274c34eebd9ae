// tests/dictionary/dictionary_memory_test.cpp: an index node (which carries the slot's
// text) that cannot be allocated. The entry is then not used, the index
// keeps every node it had, and a later add of the same token works. Nodes
// come from the index's arena, so what fails is the arena's next block: the
// block in use is filled first, and the next malloc of a block's size fails
// through a replacement of malloc, which glibc allows; under a sanitizer
// (which owns malloc itself) and off glibc the cases are skipped.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/persistence.h"
#include "tests/support/dictionary_support.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QX_FAIL_MALLOC 1
extern "C" void* __libc_malloc(size_t size);

// The next malloc of at least this many bytes fails (0: none).
static std::atomic<size_t> gFailSize{0};

extern "C" void* malloc(size_t size) {
  size_t armed = gFailSize.load();
  if (armed != 0 && size >= armed && gFailSize.compare_exchange_strong(armed, 0)) return nullptr;
  return __libc_malloc(size);
}
#endif

using namespace dictionary_test;

namespace {

const char kToken[] = "memorytoken-of-an-unusual-length";

class DictionaryMemory : public DictionaryTest {
 protected:
  void SetUp() override {
#if !defined(QX_FAIL_MALLOC)
    GTEST_SKIP() << "malloc cannot be made to fail in this build";
#endif
    DictionaryTest::SetUp();
    Load(PathOf("dict.txt"));
    for (const char* text : {"alpha", "Beta", "gamma"}) {
      TokenEntry entry = Entry(text, 0, 1);
      ASSERT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
    }
  }
  static void FailNext(size_t size) {
#if defined(QX_FAIL_MALLOC)
    gFailSize.store(size);
#else
    (void)size;
#endif
  }
  // Adds filler tokens until the arena's block in use has no room for the
  // node of kToken, so that its add must allocate a new block. Returns the
  // slots then in use.
  int32_t FillArenaBlock() {
    int n = 0;
    while (gDictionary.index.arena.room >= sizeof(IndexNode) + sizeof(kToken)) {
      std::string filler = "fill" + std::to_string(n++);
      TokenEntry entry = Entry(filler.c_str(), 1, 0);
      EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_HAM), 1);
    }
    return gDictionary.slotsInUse;
  }
  void ExpectOldTokensIntact(int32_t slots) {
    EXPECT_EQ(gDictionary.slotsInUse, slots);
    EXPECT_EQ(FindToken(&gDictionary.index, "alpha"), 0);
    EXPECT_EQ(FindToken(&gDictionary.index, "Beta"), 1);
    EXPECT_EQ(FindToken(&gDictionary.index, "gamma"), 2);
    EXPECT_EQ(FindToken(&gDictionary.index, "fill0"), 3);
    EXPECT_EQ(FindToken(&gDictionary.index, "fill1"), 4);
  }
  // No arena block is smaller, and no other allocation of an add as large.
  static const size_t kBlockSize = 64 * 1024;
};

TEST_F(DictionaryMemory, FailedAllocationOfAnAddedTokenLeavesItUnusedAndTheIndexIntact) {
  int32_t slots = FillArenaBlock();
  for (int attempt = 0; attempt < 2; attempt++) {
    TokenEntry entry = Entry(kToken, 0, 5);
    FailNext(kBlockSize);
    StartCapture();
    EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 0) << attempt;
    EXPECT_EQ(EndCapture(), "Insufficient memory available\n") << attempt;
    FailNext(0);
    ExpectOldTokensIntact(slots);
    TokenEntry look = Entry(kToken, 9, 9);
    EXPECT_EQ(LookupToken(&gDictionary, &look), 0) << attempt;
    EXPECT_EQ(look.spamCount, 0);
  }
  // Memory is back: the same token is added as new, counted once.
  TokenEntry entry = Entry(kToken, 0, 5);
  EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slotsInUse, slots + 1);
  EXPECT_STREQ(gDictionary.slots[slots].text, kToken);
  EXPECT_EQ(gDictionary.slots[slots].spamCount, 5);
  EXPECT_EQ(FindToken(&gDictionary.index, kToken), slots);
}

TEST_F(DictionaryMemory, FailedAllocationOfALoadedTokenSkipsOnlyThatToken) {
  int32_t slots = FillArenaBlock();
  FailNext(kBlockSize);
  StartCapture();
  InsertLoaded(kToken, 4, 4);
  EXPECT_EQ(EndCapture(), "Insufficient memory available\n");
  FailNext(0);
  ExpectOldTokensIntact(slots);
  EXPECT_EQ(FindToken(&gDictionary.index, kToken), -1);
  InsertLoaded("delta", 2, 3);
  EXPECT_EQ(gDictionary.slotsInUse, slots + 1);
  EXPECT_EQ(FindToken(&gDictionary.index, "delta"), slots);

  // A save after such a load writes the tokens that were stored, and no
  // empty or stray line for the one that was not.
  Save();
  std::string expected = "Token\t0\t0\nalpha\t1\t0\nBeta\t1\t0\ngamma\t1\t0\n";
  for (int32_t i = 3; i < slots; i++) expected += std::string(gDictionary.slots[i].text) + "\t0\t1\n";
  EXPECT_EQ(ReadFile(PathOf("dict.txt")), QxTextOnDisk(expected + "delta\t2\t3\n"));
}

}  // namespace
