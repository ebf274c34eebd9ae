// tests/platform/platform_mutex_test.cpp: Windows mutex semantics of the
// platform layer (the POSIX stand-in, and the real calls on Windows). What
// other processes do is one part each in tests/support/mutex_scenarios.h: a
// forked child, or on Windows this program started again.
// ctest: serial (one test works on the shared "QXFLTBFUpdate" mutex). The
// other named mutexes carry this process's id and are unlinked afterwards.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "platform/system.h"
#include "tests/support/foreign_shm_support.h"
#include "tests/support/mutex_scenarios.h"

namespace {

#if defined(_WIN32)
std::string UniqueName(const char* what) {
  return std::string("QXTest") + what + std::to_string(GetCurrentProcessId());
}
#else
std::string UniqueName(const char* what) { return std::string("QXTest") + what + std::to_string(getpid()); }
#endif

class NamedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override {
#if !defined(_WIN32)
    if (!name_.empty()) shm_unlink(("/" + name_).c_str());
#endif
  }
  std::string name_;
};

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
#if defined(_WIN32)
  // Windows takes "a/b" as a name and "" as no name; a backslash names a
  // namespace that does not exist.
  EXPECT_EQ(QxCreateMutex("NoSuchNamespace\\b"), nullptr);
#else
  EXPECT_EQ(QxCreateMutex("a/b"), nullptr);
  EXPECT_EQ(QxCreateMutex(""), nullptr);
#endif
  EXPECT_EQ(QxCreateMutex(std::string(300, 'n').c_str()), nullptr);
  QxCloseMutex(nullptr);
}

// While this thread holds mutex, another thread cannot take it (through
// its own handle on the name, when shared is set); once released it can.
void ExpectExcludesAnotherThread(QxMutexHandle mutex, const std::string& name, bool shared) {
  ASSERT_EQ(QxWaitForMutex(mutex, 0), QX_WAIT_OBJECT_0);
  std::thread([&] {
    QxMutexHandle theirs = shared ? QxCreateMutex(name.c_str()) : mutex;
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(QxWaitForMutex(theirs, 50), QX_WAIT_TIMEOUT);
    if (theirs != mutex) QxCloseMutex(theirs);
  }).join();
  EXPECT_EQ(QxReleaseMutex(mutex), 1);
  std::thread([&] {
    EXPECT_EQ(QxWaitForMutex(mutex, 1000), QX_WAIT_OBJECT_0);
    EXPECT_EQ(QxReleaseMutex(mutex), 1);
  }).join();
}

TEST(MutexTest, PrivateFallbackWithoutANameIsAPlainUnnamedMutex) {
  char reason[64] = "untouched";
  QxMutexHandle m = QxCreateMutexOrPrivate(nullptr, reason, sizeof reason);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(reason, "");
  ExpectExcludesAnotherThread(m, "", false);
  QxCloseMutex(m);
}

#if defined(_WIN32)
// An event holding the name makes CreateMutexA fail: the threads of this
// process still exclude each other, and the reason is the system's text.
TEST(MutexTest, NameTakenByAnotherKindOfObjectFallsBackToAPrivateMutex) {
  std::string name = UniqueName("Taken");
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(QxCreateMutex(name.c_str()), nullptr);
  char reason[160] = "untouched";
  QxMutexHandle m = QxCreateMutexOrPrivate(name.c_str(), reason, sizeof reason);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(std::string(reason), "");
  EXPECT_NE(std::string(reason), "untouched");
  ExpectExcludesAnotherThread(m, name, false);
  QxCloseMutex(m);
  CloseHandle(event);
}
#else
// The object of a name as another account may find it. A mutex of this
// process's own stands in whenever the shared one cannot be had, and it
// still keeps two threads apart; an object any user may write is refused.
TEST(MutexTest, ObjectsOfAnotherAccountAreSharedOnlyThroughTheGroup) {
  std::string skip = foreignshm::Unsupported();
  if (!skip.empty()) GTEST_SKIP() << skip;
  struct Case {
    const char* what;
    bool exists;
    mode_t mode;
    gid_t group;
    const char* reason;  // "" when the shared mutex is had
  } cases[] = {
      {"root's, 0600", true, 0600, 0, "Permission denied"},
      {"root's, group root, 0640", true, 0640, 0, "Permission denied"},
      {"root's, any user may write", true, 0666, 0, "any user may write to it"},
      {"root's, group of this account, 0660", true, 0660, foreignshm::kOtherGid, ""},
      {"none yet", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = UniqueName("Foreign");
    std::vector<foreignshm::ShmObject> objects;
    if (c.exists) objects.push_back({"/" + name, c.mode, c.group});
    int status = foreignshm::RunAsOtherUser(objects, [&] {
      umask(077);  // the mode of a new object must not depend on it
      bool shared = c.reason[0] == '\0';
      QxMutexHandle plain = QxCreateMutex(name.c_str());
      int error = errno;
      EXPECT_EQ(plain != nullptr, shared);
      if (!shared) {
        EXPECT_EQ(error, EACCES);
      }
      char reason[160] = "untouched";
      QxMutexHandle m = QxCreateMutexOrPrivate(name.c_str(), reason, sizeof reason);
      EXPECT_NE(m, nullptr);
      EXPECT_STREQ(reason, c.reason);
      if (m != nullptr) ExpectExcludesAnotherThread(m, name, shared);
      if (!c.exists) {
        struct stat info = {};
        EXPECT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u);
      }
      QxCloseMutex(m);
      QxCloseMutex(plain);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == foreignshm::kNotPermitted) GTEST_SKIP() << "no mount namespace of its own may be made here";
    EXPECT_EQ(status, 0);
  }
}
#endif

// A process that ends holding the mutex leaves it abandoned: the next
// waiter gets it with QX_WAIT_ABANDONED and owns it then.
TEST_F(NamedMutexTest, ChildThatDiesHoldingItLeavesItAbandonedAndUsable) {
  name_ = UniqueName("Abandon");
  QxMutexHandle m = QxCreateMutex(name_.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(qxtest::RunMutexPart("hold", name_), 0);
  EXPECT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  // Another process takes it normally afterwards.
  EXPECT_EQ(qxtest::RunMutexPart("take", name_), 0);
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
  ASSERT_EQ(qxtest::RunMutexPart("closed", name_), 0);
  EXPECT_EQ(QxWaitForMutex(m, 5000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

// Several processes open a name that does not exist yet at the same moment and
// count under it without atomics: only one shared mutex makes the sum exact.
TEST_F(NamedMutexTest, ProcessesCreatingItAtOnceShareOneMutex) {
  name_ = UniqueName("Race");
  const int kChildren = 4, kRounds = 400;
  EXPECT_EQ(qxtest::CountInChildren(qxtest::MutexLayer::Platform, name_, kChildren, kRounds),
            static_cast<long>(kChildren) * kRounds);
}

TEST(SharedUpdateMutexTest, ExcludesAnotherProcessWhileHeld) {
  QxMutexHandle m = QxCreateMutex("QXFLTBFUpdate");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_OBJECT_0);
  qxtest::ExcludedChild child;
  ASSERT_TRUE(child.Start(qxtest::MutexLayer::Platform, "QXFLTBFUpdate"));
  EXPECT_TRUE(child.WaitUntilKeptOut());
  EXPECT_EQ(QxReleaseMutex(m), 1);
  EXPECT_EQ(child.Finish(), 0);
  QxCloseMutex(m);
}

}  // namespace
