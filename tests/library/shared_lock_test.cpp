// tests/library/shared_lock_test.cpp: SharedLock, xSharedLock, xExclusiveLock.
// A thread may hold a lock again while it holds it (the platform lock alone
// would wait for ever); an exclusive hold inside a shared one is refused.
// What another thread may take is seen from that thread; one that must still
// be waiting is given a fifth of a second to show it is not.
// ctest: tsan
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SERVICES/Library/xMutexLock.h"
#include "SERVICES/Library/xSharedLock.h"

namespace {

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool SetWithin(const std::atomic<bool>& flag, int milliseconds) {
  for (int waited = 0; waited < milliseconds && !flag; waited += 5) Pause(5);
  return flag;
}

// Whether a fresh thread gets the lock in the mode asked within a fifth of a
// second; the thread is waited for in any case, so call it only when the
// lock will be free once this thread lets go (release runs after the look).
struct Attempt {
  std::atomic<bool> in{false};
  std::thread thread;
  Attempt(SharedLock* lock, bool exclusive)
      : thread([this, lock, exclusive] {
          if (exclusive) {
            xExclusiveLock hold(lock);
            in = true;
          } else {
            xSharedLock hold(lock);
            in = true;
          }
        }) {}
  ~Attempt() { thread.join(); }
};

TEST(SharedLockHolds, ExclusiveInsideExclusiveAndSharedInsideExclusiveOnlyCount) {
  SharedLock lock("test");
  ASSERT_NE(lock.handle(), nullptr);
  std::unique_ptr<xExclusiveLock> outer(new xExclusiveLock(&lock));
  {
    xExclusiveLock again(&lock);
    xSharedLock reading(&lock);
  }
  // The inner holds gave nothing back: the lock is still this thread's.
  Attempt other(&lock, false);
  Pause(200);
  EXPECT_FALSE(other.in);
  outer.reset();
  EXPECT_TRUE(SetWithin(other.in, 20000));
}

// The second shared hold of a thread must not queue behind a writer that
// waits for the first one.
TEST(SharedLockHolds, SharedInsideSharedPassesAWaitingWriter) {
  SharedLock lock("test");
  std::unique_ptr<xSharedLock> outer(new xSharedLock(&lock));
  Attempt writer(&lock, true);
  Pause(200);   // the writer waits by now
  {
    xSharedLock again(&lock);   // the platform lock alone would wait for ever here
    EXPECT_FALSE(writer.in);
  }
  EXPECT_FALSE(writer.in);   // the outer hold still stands
  outer.reset();
  EXPECT_TRUE(SetWithin(writer.in, 20000));
}

TEST(SharedLockHolds, ExclusiveInsideSharedIsRefusedAndTheSharedHoldStays) {
  SharedLock lock("test");
  std::unique_ptr<xSharedLock> outer(new xSharedLock(&lock));
  bool raised = false;
  try {
    xExclusiveLock upgrade(&lock);
  } catch (const Exception& e) {
    raised = true;
    EXPECT_NE(e.message().find("held shared by this thread"), std::string::npos) << e.message();
    EXPECT_EQ(e.file(), "..\\SERVICES\\Library\\xSharedLock");
  }
  EXPECT_TRUE(raised);
  {
    Attempt reader(&lock, false);   // still shared: another reader gets in
    EXPECT_TRUE(SetWithin(reader.in, 20000));
  }
  Attempt writer(&lock, true);      // but no writer
  Pause(200);
  EXPECT_FALSE(writer.in);
  outer.reset();
  EXPECT_TRUE(SetWithin(writer.in, 20000));
}

// Holds of two locks by one thread are counted apart.
TEST(SharedLockHolds, TwoLocksAreCountedApart) {
  SharedLock first("first"), second("second");
  std::unique_ptr<xExclusiveLock> holdFirst(new xExclusiveLock(&first));
  {
    xSharedLock holdSecond(&second);
  }
  Attempt onSecond(&second, true);   // given back whole
  EXPECT_TRUE(SetWithin(onSecond.in, 20000));
  Attempt onFirst(&first, false);
  Pause(200);
  EXPECT_FALSE(onFirst.in);
  holdFirst.reset();
  EXPECT_TRUE(SetWithin(onFirst.in, 20000));
}

TEST(SharedLockHolds, NullLockHoldsNothing) {
  xSharedLock reading(nullptr);
  xExclusiveLock writing(nullptr);
}

}  // namespace
