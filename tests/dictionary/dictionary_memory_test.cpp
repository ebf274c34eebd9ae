// tests/dictionary/dictionary_memory_test.cpp: a token copy or index node that cannot
// be allocated. The entry is then not used, the index keeps every node it
// had, and a later add of the same token works. Allocations are made to fail
// by size through a replacement of malloc, which glibc allows; under a
// sanitizer (which owns malloc itself) and off glibc the cases are skipped.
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

// The next malloc of exactly this many bytes fails (0: none).
static std::atomic<size_t> gFailSize{0};

extern "C" void* malloc(size_t size) {
  size_t armed = size;
  if (size != 0 && gFailSize.compare_exchange_strong(armed, 0)) return nullptr;
  return __libc_malloc(size);
}
#endif

using namespace dictionary_test;

namespace {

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
  void ExpectOldTokensIntact() {
    EXPECT_EQ(gDictionary.slotsInUse, 3);
    EXPECT_EQ(FindToken(&gDictionary.index, "alpha"), 0);
    EXPECT_EQ(FindToken(&gDictionary.index, "Beta"), 1);
    EXPECT_EQ(FindToken(&gDictionary.index, "gamma"), 2);
  }
};

// A token whose two allocations (its slot's copy, its node with the key
// behind it) have sizes no other allocation of the add shares.
const char kToken[] = "memorytoken-of-an-unusual-length";
const size_t kTextSize = sizeof(kToken);
const size_t kNodeSize = sizeof(IndexNode) + sizeof(kToken);

TEST_F(DictionaryMemory, FailedAllocationOfAnAddedTokenLeavesItUnusedAndTheIndexIntact) {
  for (size_t size : {kNodeSize, kTextSize}) {
    TokenEntry entry = Entry(kToken, 0, 5);
    FailNext(size);
    StartCapture();
    EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 0) << size;
    EXPECT_EQ(EndCapture(), "Insufficient memory available\n") << size;
    FailNext(0);
    ExpectOldTokensIntact();
    TokenEntry look = Entry(kToken, 9, 9);
    EXPECT_EQ(LookupToken(&gDictionary, &look), 0) << size;
    EXPECT_EQ(look.spamCount, 0);
  }
  // Memory is back: the same token is added as new, counted once.
  TokenEntry entry = Entry(kToken, 0, 5);
  EXPECT_EQ(AddToken(&gDictionary, &entry, QX_CLASS_SPAM), 1);
  EXPECT_EQ(gDictionary.slotsInUse, 4);
  EXPECT_STREQ(gDictionary.slots[3].text, kToken);
  EXPECT_EQ(gDictionary.slots[3].spamCount, 5);
  EXPECT_EQ(FindToken(&gDictionary.index, kToken), 3);
}

TEST_F(DictionaryMemory, FailedAllocationOfALoadedTokenSkipsOnlyThatToken) {
  for (size_t size : {kNodeSize, kTextSize}) {
    FailNext(size);
    StartCapture();
    InsertLoaded(kToken, 4, 4);
    EXPECT_EQ(EndCapture(), "Insufficient memory available\n") << size;
    FailNext(0);
    ExpectOldTokensIntact();
    EXPECT_EQ(FindToken(&gDictionary.index, kToken), -1) << size;
  }
  InsertLoaded("delta", 2, 3);
  EXPECT_EQ(gDictionary.slotsInUse, 4);
  EXPECT_EQ(FindToken(&gDictionary.index, "delta"), 3);

  // A save after such a load writes the tokens that were stored, and no
  // empty or stray line for the one that was not.
  Save();
  EXPECT_EQ(ReadFile(PathOf("dict.txt")),
            QxTextOnDisk("Token\t0\t0\nalpha\t1\t0\nBeta\t1\t0\ngamma\t1\t0\ndelta\t2\t3\n"));
}

}  // namespace
