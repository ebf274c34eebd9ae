// tests/platform_mutex_test.cpp: Windows mutex semantics of the POSIX layer.
// ctest: serial (one test works on the shared "QXFLTBFUpdate" mutex). The
// other named mutexes carry this process's id and are unlinked afterwards.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "platform/system.h"

namespace {

std::string UniqueName(const char* what) { return std::string("QXTest") + what + std::to_string(getpid()); }

class NamedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!name_.empty()) shm_unlink(("/" + name_).c_str());
  }
  std::string name_;
};

int WaitChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(MutexTest, OwnerMayTakeItAgainAndEachTakingNeedsARelease) {
  QxMutexHandle m = QxCreateMutex(nullptr);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QxWaitForMutex(m, QX_INFINITE), QX_WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QxReleaseMutex(m), 1);
  QxSetLastError(0);
  EXPECT_EQ(QxReleaseMutex(m), 0);
  EXPECT_EQ(QxLastError(), QX_ERROR_NOT_OWNER);
  QxCloseMutex(m);
}

TEST(MutexTest, OtherThreadCannotReleaseAndTimesOutUntilReleased) {
  QxMutexHandle m = QxCreateMutex(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(QxWaitForMutex(m, 0), QX_WAIT_OBJECT_0);
  std::thread other([m] {
    QxSetLastError(0);
    EXPECT_EQ(QxReleaseMutex(m), 0);
    EXPECT_EQ(QxLastError(), QX_ERROR_NOT_OWNER);
    EXPECT_EQ(QxWaitForMutex(m, 0), QX_WAIT_TIMEOUT);
    long start = QxClockMs();
    EXPECT_EQ(QxWaitForMutex(m, 60), QX_WAIT_TIMEOUT);
    EXPECT_GE(QxClockMs() - start, 50);
  });
  other.join();
  EXPECT_EQ(QxReleaseMutex(m), 1);
  std::thread taker([m] {
    EXPECT_EQ(QxWaitForMutex(m, 1000), QX_WAIT_OBJECT_0);
    EXPECT_EQ(QxReleaseMutex(m), 1);
  });
  taker.join();
  QxCloseMutex(m);
}

TEST(MutexTest, ThreadThatEndsHoldingItLeavesItAbandonedToTheNextWaiter) {
  QxMutexHandle m = QxCreateMutex(nullptr);
  ASSERT_NE(m, nullptr);
  std::thread holder([m] { EXPECT_EQ(QxWaitForMutex(m, QX_INFINITE), QX_WAIT_OBJECT_0); });
  holder.join();
  EXPECT_EQ(QxWaitForMutex(m, 1000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);  // the waiter owned it
  EXPECT_EQ(QxReleaseMutex(m), 0);
  EXPECT_EQ(QxWaitForMutex(m, 0), QX_WAIT_OBJECT_0);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

TEST(MutexTest, BadHandlesAndNamesFail) {
  EXPECT_EQ(QxWaitForMutex(nullptr, 0), QX_WAIT_FAILED);
  EXPECT_EQ(QxReleaseMutex(nullptr), 0);
  EXPECT_EQ(QxCreateMutex("a/b"), nullptr);
  EXPECT_EQ(QxCreateMutex(""), nullptr);
  EXPECT_EQ(QxCreateMutex(std::string(300, 'n').c_str()), nullptr);
  QxCloseMutex(nullptr);
}

TEST_F(NamedMutexTest, ChildThatDiesHoldingItLeavesItAbandonedAndUsable) {
  name_ = UniqueName("Abandon");
  QxMutexHandle m = QxCreateMutex(name_.c_str());
  ASSERT_NE(m, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QxMutexHandle own = QxCreateMutex(name_.c_str());
    if (own == nullptr || QxWaitForMutex(own, QX_INFINITE) != QX_WAIT_OBJECT_0) _exit(1);
    _exit(0);  // dies holding it
  }
  ASSERT_EQ(WaitChild(child), 0);
  EXPECT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);

  // Another process takes it normally afterwards.
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QxMutexHandle own = QxCreateMutex(name_.c_str());
    if (own == nullptr) _exit(1);
    uint32_t got = QxWaitForMutex(own, 2000);
    if (got != QX_WAIT_OBJECT_0) _exit(2);
    _exit(QxReleaseMutex(own) == 1 ? 0 : 3);
  }
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(QxWaitForMutex(m, 0), QX_WAIT_OBJECT_0);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

// A handle closed (the library unloaded) while a thread of the process still
// holds the mutex: the process's end must still leave it abandoned, not held
// for ever. A handle opened again in the same process is the same mutex.
TEST_F(NamedMutexTest, HandleClosedWhileAThreadHoldsItStillEndsAbandoned) {
  name_ = UniqueName("Closed");
  QxMutexHandle m = QxCreateMutex(name_.c_str());
  ASSERT_NE(m, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QxMutexHandle own = QxCreateMutex(name_.c_str());
    if (own == nullptr) _exit(1);
    std::atomic<bool> held{false};
    std::thread([own, &held] {
      if (QxWaitForMutex(own, QX_INFINITE) == QX_WAIT_OBJECT_0) held = true;
      pause();
    }).detach();
    while (!held) usleep(1000);
    QxCloseMutex(own);
    QxMutexHandle again = QxCreateMutex(name_.c_str());
    // The holding thread is another thread: this one times out.
    if (again == nullptr || QxWaitForMutex(again, 0) != QX_WAIT_TIMEOUT) _exit(2);
    QxCloseMutex(again);
    _exit(0);
  }
  ASSERT_EQ(WaitChild(child), 0);
  EXPECT_EQ(QxWaitForMutex(m, 5000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

// Several processes open a name that does not exist yet at the same moment and
// count under it without atomics: only one shared mutex makes the sum exact.
TEST_F(NamedMutexTest, ProcessesCreatingItAtOnceShareOneMutex) {
  name_ = UniqueName("Race");
  const int kChildren = 4, kRounds = 400;
  void* area = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  volatile long* counter = static_cast<volatile long*>(area);
  *counter = 0;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) _exit(4);  // waits until the gate closes
      QxMutexHandle m = QxCreateMutex(name_.c_str());
      if (m == nullptr) _exit(1);
      for (int i = 0; i < kRounds; ++i) {
        if (QxWaitForMutex(m, QX_INFINITE) != QX_WAIT_OBJECT_0) _exit(2);
        long seen = *counter;
        if (i % 16 == 0) sched_yield();
        *counter = seen + 1;
        if (QxReleaseMutex(m) != 1) _exit(3);
      }
      _exit(0);
    }
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(*counter, static_cast<long>(kChildren) * kRounds);
  munmap(area, sizeof(long));
}

TEST(SharedUpdateMutexTest, ExcludesAnotherProcessWhileHeld) {
  QxMutexHandle m = QxCreateMutex("QXFLTBFUpdate");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_OBJECT_0);
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toChild[1]);
    QxMutexHandle own = QxCreateMutex("QXFLTBFUpdate");
    if (own == nullptr) _exit(1);
    if (QxWaitForMutex(own, 100) != QX_WAIT_TIMEOUT) _exit(2);
    char c;
    if (read(toChild[0], &c, 1) != 1) _exit(3);  // the parent has released it
    if (QxWaitForMutex(own, 2000) != QX_WAIT_OBJECT_0) _exit(4);
    _exit(QxReleaseMutex(own) == 1 ? 0 : 5);
  }
  close(toChild[0]);
  usleep(300 * 1000);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  close(toChild[1]);
  EXPECT_EQ(WaitChild(child), 0);
  QxCloseMutex(m);
}

}  // namespace
