// tests/library/locks_test.cpp: Exception, xMutexLock, Mutex, MutexLock, WaitForMutex.
// ctest: serial (uses the machine-wide update mutex "QXFLTBFUpdate").
// Whether a lock is held is always checked from another thread or process,
// since the owner itself may acquire a mutex again at any time.
#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SERVICES/Library/xMutexLock.h"
#include "platform/mutex.h"
#include "tests/support/mutex_scenarios.h"

namespace {

const char kFile[] = "..\\SERVICES\\Library\\xMutexLock";
const char kUpdateName[] = "QXFLTBFUpdate";

// Outcome of a wait by a fresh thread; what it gets it gives back at once.
int OtherThreadWait(QxMutexHandle mutex, uint32_t timeoutMs) {
  int outcome = -1;
  std::thread other([&] {
    outcome = WaitForMutex(mutex, timeoutMs);
    if (outcome == 1) QxReleaseMutex(mutex);
  });
  other.join();
  return outcome;
}

TEST(Exception, DescribeCases) {
  struct Case {
    const char* message;
    const char* file;
    int line;
    const char* text;
  } cases[] = {
      {"Failed", "..\\x", 78, "Failed (..\\x:78)"},
      {"Failed", "", 78, "Failed "},
      {"Failed", "f", 0, "Failed (f)"},
      {"Failed", "f", -3, "Failed (f)"},
      {"", "f", 5, "(f:5)"},
      {"", "", 0, ""},
  };
  for (const Case& c : cases) {
    Exception e(c.message, c.file, c.line);
    EXPECT_EQ(e.describe(), c.text);
    Exception copy(e);
    EXPECT_EQ(copy.message(), c.message);
    EXPECT_EQ(copy.file(), c.file);
    EXPECT_EQ(copy.line(), c.line);
    EXPECT_EQ(copy.describe(), c.text);
  }
}

TEST(FormatHandle, AsAStreamWritesAPointer) {
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xAB12));
#if UINTPTR_MAX == 0xFFFFFFFFu
  EXPECT_EQ(FormatHandle(p), "0000AB12");
#else
  std::ostringstream stream;
  stream << p;
  EXPECT_EQ(FormatHandle(p), stream.str());
  EXPECT_NE(FormatHandle(p).find("ab12"), std::string::npos);
#endif
}

TEST(WaitForMutex, NullHandleFailsAtOnce) {
  EXPECT_EQ(WaitForMutex(nullptr, QX_INFINITE), 0);
  EXPECT_EQ(WaitForMutex(nullptr, 0), 0);
}

TEST(WaitForMutex, Outcomes) {
  Mutex mutex("test");
  ASSERT_NE(mutex.handle(), nullptr);
  EXPECT_EQ(WaitForMutex(mutex.handle(), 0), 1);
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 20), 2);
  EXPECT_EQ(QxReleaseMutex(mutex.handle()), 1);
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
}

TEST(xMutexLock, NullHandleHoldsNothing) {
  {
    xMutexLock lock(nullptr, QX_INFINITE);
    EXPECT_EQ(lock.state(), 1);
  }  // the destructor raises nothing
  SUCCEED();
}

TEST(xMutexLock, HoldsUntilScopeEndsAndRecurses) {
  Mutex mutex("test");
  {
    xMutexLock outer(mutex.handle(), QX_INFINITE);
    EXPECT_EQ(outer.state(), 1);
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 2);
    {
      xMutexLock inner(mutex.handle(), QX_INFINITE);
      EXPECT_EQ(inner.state(), 1);
    }
    // One acquisition is still held.
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 2);
  }
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
}

TEST(xMutexLock, TimeoutRaisesWithItsText) {
  Mutex mutex("test");
  ASSERT_EQ(WaitForMutex(mutex.handle(), 0), 1);
  bool raised = false;
  std::thread other([&] {
    try {
      xMutexLock lock(mutex.handle(), 30);
    } catch (const Exception& e) {
      raised = true;
      std::string message = "Failed to lock mutex " + FormatHandle(mutex.handle()) +
                            ": request timed out";
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.file(), kFile);
      EXPECT_EQ(e.line(), 78);
      EXPECT_EQ(e.describe(), message + " (" + kFile + ":78)");
    }
  });
  other.join();
  EXPECT_TRUE(raised);
  QxReleaseMutex(mutex.handle());
}

TEST(xMutexLock, ReleaseByAnotherThreadRaises) {
  Mutex mutex("test");
  alignas(xMutexLock) unsigned char storage[sizeof(xMutexLock)];
  xMutexLock* lock = new (storage) xMutexLock(mutex.handle(), QX_INFINITE);
  bool raised = false;
  std::thread other([&] {
    try {
      lock->~xMutexLock();
    } catch (const Exception& e) {
      raised = true;
      EXPECT_EQ(e.message(), "Failed to unlock mutex " + FormatHandle(mutex.handle()) +
                                 " with error " + std::to_string(QX_ERROR_NOT_OWNER));
      EXPECT_EQ(e.file(), kFile);
      EXPECT_EQ(e.line(), 134);
    }
  });
  other.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(QxReleaseMutex(mutex.handle()), 1);  // still the owner's
}

TEST(xMutexLock, AbandonedByAThreadIsReleasedBeforeRaising) {
  Mutex mutex("test");
  std::thread holder([&] { ASSERT_EQ(WaitForMutex(mutex.handle(), QX_INFINITE), 1); });
  holder.join();  // ends holding it
  bool raised = false;
  try {
    xMutexLock lock(mutex.handle(), 1000);
  } catch (const Exception& e) {
    raised = true;
    EXPECT_EQ(e.message(),
              "Mutex " + FormatHandle(mutex.handle()) + " was abandoned by another thread");
    EXPECT_EQ(e.line(), 85);
    EXPECT_EQ(e.file(), kFile);
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
}

TEST(MutexLock, LockNowTakesItAndDestructorGivesItBack) {
  Mutex mutex("test");
  {
    MutexLock lock(&mutex, QX_INFINITE, true);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.state(), 1);
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 2);
  }
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
}

TEST(MutexLock, WithoutLockNowHoldsNothingUntilLock) {
  Mutex mutex("test");
  {
    MutexLock lock(&mutex, QX_INFINITE, false);
    EXPECT_EQ(lock.state(), -1);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
    EXPECT_TRUE(lock.unlock());  // nothing held: nothing to do
    EXPECT_EQ(lock.state(), -1);
    EXPECT_TRUE(lock.lock());
    EXPECT_TRUE(lock.lock());  // acquires once
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(lock.state(), -2);
    EXPECT_FALSE(lock.isLocked());
    // A single unlock freed it: it was taken once only.
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
  }
  // The destructor releases only what the lock holds: the thread's own
  // acquisition survives an unlocked MutexLock going away.
  ASSERT_EQ(WaitForMutex(mutex.handle(), 0), 1);
  { MutexLock idle(&mutex, QX_INFINITE, false); }
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 2);
  QxReleaseMutex(mutex.handle());
}

TEST(MutexLock, TimeoutAndAbandonedAreReportedByState) {
  Mutex mutex("test");
  ASSERT_EQ(WaitForMutex(mutex.handle(), 0), 1);
  std::thread other([&] {
    MutexLock lock(&mutex, 20, true);
    EXPECT_EQ(lock.state(), 2);
    EXPECT_FALSE(lock.isLocked());
  });
  other.join();
  QxReleaseMutex(mutex.handle());

  std::thread holder([&] { ASSERT_EQ(WaitForMutex(mutex.handle(), QX_INFINITE), 1); });
  holder.join();
  {
    MutexLock lock(&mutex, QX_INFINITE, true);
    EXPECT_EQ(lock.state(), 3);
    EXPECT_FALSE(lock.isLocked());
    // Given back before the failure was reported.
    EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
  }
  EXPECT_EQ(OtherThreadWait(mutex.handle(), 0), 1);
}

TEST(MutexLock, NullMutexFails) {
  MutexLock lock(nullptr, QX_INFINITE, true);
  EXPECT_EQ(lock.state(), 0);
  EXPECT_FALSE(lock.isLocked());
}

// The update mutex shared with other processes (the parts they play are
// tests/support/mutex_scenarios.h's, the same on both platforms).

TEST(UpdateMutex, AbandonedByAChildProcessIsReleasedAndUsable) {
  Mutex update("update", kUpdateName);
  ASSERT_NE(update.handle(), nullptr);
  // A child takes the update mutex and dies holding it.
  ASSERT_EQ(qxtest::RunMutexPart("hold", kUpdateName), 0);
  bool raised = false;
  try {
    xMutexLock lock(update.handle(), 5000);
  } catch (const Exception& e) {
    raised = true;
    EXPECT_EQ(e.message(),
              "Mutex " + FormatHandle(update.handle()) + " was abandoned by another thread");
    EXPECT_EQ(e.line(), 85);
    EXPECT_EQ(e.file(), kFile);
  }
  ASSERT_TRUE(raised);
  // Released: the next process and the next thread take it plainly.
  EXPECT_EQ(qxtest::RunMutexPart("take", kUpdateName), 0);
  EXPECT_EQ(OtherThreadWait(update.handle(), 0), 1);
  xMutexLock again(update.handle(), 2000);
  EXPECT_EQ(again.state(), 1);
}

// The other process's xMutexLock raises its timeout (line 78) while this
// one holds the lock, and takes the mutex once the lock is gone.
TEST(UpdateMutex, HeldLockExcludesAnotherProcess) {
  Mutex update("update", kUpdateName);
  ASSERT_NE(update.handle(), nullptr);
  qxtest::ExcludedChild child;
  {
    xMutexLock lock(update.handle(), 2000);
    ASSERT_TRUE(child.Start(qxtest::MutexLayer::Library, kUpdateName));
    EXPECT_TRUE(child.WaitUntilKeptOut());
  }
  EXPECT_EQ(child.Finish(), 0);
}

// Each round reads, dawdles and writes back under xMutexLock: without
// exclusion the two processes overwrite each other's increments.
TEST(UpdateMutex, TwoProcessesUpdateASharedCounterWithoutLoss) {
  const int kRounds = 20000;
  EXPECT_EQ(qxtest::CountInChildren(qxtest::MutexLayer::Library, kUpdateName, 2, kRounds), 2L * kRounds);
}

}  // namespace
