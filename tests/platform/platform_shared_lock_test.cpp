// tests/platform/platform_shared_lock_test.cpp: the shared/exclusive lock.
// Shared holders overlap, an exclusive holder excludes everyone, and a
// writer that waits holds back the readers that come after it. Whether a
// thread got the lock is seen through an atomic it sets once it has; a
// thread that must still be waiting is given a fifth of a second to show it
// is not, which can only let a fault pass, never fail a good lock.
// ctest: tsan
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_lock.h"

namespace {

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits a bounded time for flag to be set.
bool SetWithin(const std::atomic<bool>& flag, int milliseconds) {
  for (int waited = 0; waited < milliseconds && !flag; waited += 5) Pause(5);
  return flag;
}

class SharedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(lock, nullptr); }
  void TearDown() override { QxCloseSharedLock(lock); }
  QxSharedLockHandle lock = QxCreateSharedLock();
};

TEST_F(SharedLockTest, ReadersOverlapAndAWriterExcludesThem) {
  ASSERT_EQ(QxLockShared(lock), 1);
  std::atomic<bool> readerIn{false}, writerIn{false};
  std::thread reader([&] {
    EXPECT_EQ(QxLockShared(lock), 1);
    readerIn = true;
    EXPECT_EQ(QxUnlockShared(lock), 1);
  });
  EXPECT_TRUE(SetWithin(readerIn, 20000));
  reader.join();
  std::thread writer([&] {
    EXPECT_EQ(QxLockExclusive(lock), 1);
    writerIn = true;
    Pause(20);
    EXPECT_EQ(QxUnlockExclusive(lock), 1);
  });
  Pause(200);
  EXPECT_FALSE(writerIn);   // this thread still reads
  EXPECT_EQ(QxUnlockShared(lock), 1);
  EXPECT_TRUE(SetWithin(writerIn, 20000));
  // While the writer holds it, a reader waits.
  EXPECT_EQ(QxLockShared(lock), 1);
  EXPECT_EQ(QxUnlockShared(lock), 1);
  writer.join();
}

// Readers that keep the lock busy between them never shut a writer out: once
// it waits, a reader that comes after it waits behind it.
TEST_F(SharedLockTest, AWaitingWriterHoldsBackLaterReaders) {
  ASSERT_EQ(QxLockShared(lock), 1);
  std::atomic<bool> writerIn{false}, laterReaderIn{false}, writerFirst{false};
  std::thread writer([&] {
    EXPECT_EQ(QxLockExclusive(lock), 1);
    writerIn = true;
    writerFirst = !laterReaderIn;
    EXPECT_EQ(QxUnlockExclusive(lock), 1);
  });
  Pause(200);   // the writer waits by now
  std::thread laterReader([&] {
    EXPECT_EQ(QxLockShared(lock), 1);
    laterReaderIn = true;
    EXPECT_EQ(QxUnlockShared(lock), 1);
  });
  Pause(200);
  EXPECT_FALSE(laterReaderIn);
  EXPECT_FALSE(writerIn);
  EXPECT_EQ(QxUnlockShared(lock), 1);
  writer.join();
  laterReader.join();
  EXPECT_TRUE(writerFirst);
}

// Eight threads count under the lock: the exclusive adds are never lost and
// the shared reads never see a half-made change (the thread checker follows
// the lock, so a hold that did not exclude shows as a race).
TEST_F(SharedLockTest, ExclusiveChangesAreWholeToReaders) {
  int64_t pair[2] = {0, 0};
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          QxLockExclusive(lock);
          pair[0]++;
          pair[1]++;
          QxUnlockExclusive(lock);
        } else {
          QxLockShared(lock);
          if (pair[0] != pair[1]) torn++;
          QxUnlockShared(lock);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pair[0], 8 * 500);
}

TEST(SharedLock, NullHandleFails) {
  EXPECT_EQ(QxLockShared(nullptr), 0);
  EXPECT_EQ(QxUnlockShared(nullptr), 0);
  EXPECT_EQ(QxLockExclusive(nullptr), 0);
  EXPECT_EQ(QxUnlockExclusive(nullptr), 0);
  QxCloseSharedLock(nullptr);
}

}  // namespace
