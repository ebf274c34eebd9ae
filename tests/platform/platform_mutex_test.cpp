// tests/platform/platform_mutex_test.cpp: Windows mutex semantics of the platform layer
// (the POSIX stand-in, and the real calls on Windows, where a child process is
// this program started again instead of a fork).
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
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "platform/system.h"
#include "tests/support/foreign_shm_support.h"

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

#if defined(_WIN32)
// Windows has no fork: the test program starts itself again with the
// environment variable QX_MUTEX_CHILD naming the part the child plays
// ("role:mutex name"); the child does it before any test runs and exits with
// its status (0 when everything held).
int ChildPart(const std::string& role, const std::string& name) {
  if (role == "hold") {  // dies holding it
    QxMutexHandle own = QxCreateMutex(name.c_str());
    if (own == nullptr || QxWaitForMutex(own, QX_INFINITE) != QX_WAIT_OBJECT_0) return 1;
    return 0;
  }
  if (role == "take") {
    QxMutexHandle own = QxCreateMutex(name.c_str());
    if (own == nullptr) return 1;
    if (QxWaitForMutex(own, 2000) != QX_WAIT_OBJECT_0) return 2;
    return QxReleaseMutex(own) == 1 ? 0 : 3;
  }
  if (role == "closed") {  // a thread holds it while the handle is closed
    QxMutexHandle own = QxCreateMutex(name.c_str());
    if (own == nullptr) return 1;
    static std::atomic<bool> held{false};
    std::thread([own] {
      if (QxWaitForMutex(own, QX_INFINITE) == QX_WAIT_OBJECT_0) held = true;
      Sleep(INFINITE);
    }).detach();
    while (!held) Sleep(1);
    QxCloseMutex(own);
    QxMutexHandle again = QxCreateMutex(name.c_str());
    if (again == nullptr || QxWaitForMutex(again, 0) != QX_WAIT_TIMEOUT) return 2;
    QxCloseMutex(again);
    return 0;
  }
  if (role == "race") {  // counts under the mutex in memory shared by name
    HANDLE gate = OpenEventA(SYNCHRONIZE, FALSE, (name + "Gate").c_str());
    HANDLE area = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (name + "Area").c_str());
    if (gate == nullptr || area == nullptr) return 4;
    volatile long* counter = static_cast<volatile long*>(MapViewOfFile(area, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (counter == nullptr || WaitForSingleObject(gate, 10000) != WAIT_OBJECT_0) return 4;
    QxMutexHandle m = QxCreateMutex(name.c_str());
    if (m == nullptr) return 1;
    for (int i = 0; i < 400; ++i) {
      if (QxWaitForMutex(m, QX_INFINITE) != QX_WAIT_OBJECT_0) return 2;
      long seen = *counter;
      if (i % 16 == 0) Sleep(0);
      *counter = seen + 1;
      if (QxReleaseMutex(m) != 1) return 3;
    }
    return 0;
  }
  if (role == "update") {  // the shared update mutex while the parent holds it
    QxMutexHandle own = QxCreateMutex("QXFLTBFUpdate");
    if (own == nullptr) return 1;
    if (QxWaitForMutex(own, 100) != QX_WAIT_TIMEOUT) return 2;
    HANDLE released = OpenEventA(SYNCHRONIZE, FALSE, (name + "Released").c_str());
    if (released == nullptr || WaitForSingleObject(released, 10000) != WAIT_OBJECT_0) return 3;
    if (QxWaitForMutex(own, 2000) != QX_WAIT_OBJECT_0) return 4;
    return QxReleaseMutex(own) == 1 ? 0 : 5;
  }
  return 99;
}

struct ChildPartRunner {
  ChildPartRunner() {
    const char* part = getenv("QX_MUTEX_CHILD");
    if (part == nullptr || part[0] == 0) return;
    std::string text = part;
    size_t colon = text.find(':');
    fflush(stdout);
    ExitProcess(ChildPart(text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1)));
  }
} gChildPartRunner;

// Starts this program as a child that plays role on the mutex name.
HANDLE StartChild(const std::string& role, const std::string& name) {
  char self[MAX_PATH];
  QxExecutablePath(self, sizeof self);
  std::string value = role + ":" + name;
  SetEnvironmentVariableA("QX_MUTEX_CHILD", value.c_str());
  std::string line = std::string("\"") + self + "\"";
  STARTUPINFOA start;
  memset(&start, 0, sizeof start);
  start.cb = sizeof start;
  PROCESS_INFORMATION process;
  BOOL made = CreateProcessA(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process);
  SetEnvironmentVariableA("QX_MUTEX_CHILD", nullptr);
  if (!made) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

int WaitChild(HANDLE child) {
  if (child == nullptr || WaitForSingleObject(child, 60000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  return (int)code;
}
#else
int WaitChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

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

#if defined(_WIN32)
TEST_F(NamedMutexTest, ChildThatDiesHoldingItLeavesItAbandonedAndUsable) {
  name_ = UniqueName("Abandon");
  QxMutexHandle m = QxCreateMutex(name_.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(WaitChild(StartChild("hold", name_)), 0);
  EXPECT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  // Another process takes it normally afterwards.
  EXPECT_EQ(WaitChild(StartChild("take", name_)), 0);
  EXPECT_EQ(QxWaitForMutex(m, 0), QX_WAIT_OBJECT_0);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

TEST_F(NamedMutexTest, HandleClosedWhileAThreadHoldsItStillEndsAbandoned) {
  name_ = UniqueName("Closed");
  QxMutexHandle m = QxCreateMutex(name_.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(WaitChild(StartChild("closed", name_)), 0);
  EXPECT_EQ(QxWaitForMutex(m, 5000), QX_WAIT_ABANDONED);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  QxCloseMutex(m);
}

TEST_F(NamedMutexTest, ProcessesCreatingItAtOnceShareOneMutex) {
  name_ = UniqueName("Race");
  const int kChildren = 4, kRounds = 400;
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, (name_ + "Gate").c_str());
  HANDLE area = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(long),
                                   (name_ + "Area").c_str());
  ASSERT_NE(gate, nullptr);
  ASSERT_NE(area, nullptr);
  volatile long* counter = static_cast<volatile long*>(MapViewOfFile(area, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  *counter = 0;
  HANDLE children[kChildren];
  for (HANDLE& child : children) {
    child = StartChild("race", name_);
    ASSERT_NE(child, nullptr);
  }
  SetEvent(gate);
  for (HANDLE child : children) EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(*counter, static_cast<long>(kChildren) * kRounds);
  UnmapViewOfFile(const_cast<long*>(counter));
  CloseHandle(area);
  CloseHandle(gate);
}

TEST(SharedUpdateMutexTest, ExcludesAnotherProcessWhileHeld) {
  std::string name = UniqueName("Update");
  HANDLE released = CreateEventA(nullptr, TRUE, FALSE, (name + "Released").c_str());
  ASSERT_NE(released, nullptr);
  QxMutexHandle m = QxCreateMutex("QXFLTBFUpdate");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(QxWaitForMutex(m, 2000), QX_WAIT_OBJECT_0);
  HANDLE child = StartChild("update", name);
  ASSERT_NE(child, nullptr);
  Sleep(300);
  EXPECT_EQ(QxReleaseMutex(m), 1);
  SetEvent(released);
  EXPECT_EQ(WaitChild(child), 0);
  QxCloseMutex(m);
  CloseHandle(released);
}
#else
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

#endif

}  // namespace
