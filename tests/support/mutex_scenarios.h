// tests/support/mutex_scenarios.h: the parts other processes play in the
// mutex suites, one body each, the same on both platforms.
// A part is a function of one text argument whose result is the exit status
// of the process that plays it: a forked child on Linux; on Windows, which
// has no fork, this test program started again with QX_MUTEX_CHILD naming
// the part ("role:argument"), which plays it before any test runs and exits.
// So a part touches only what it opens by name: the mutex, and a
// ScenarioArea of shared memory through which parent and children count and
// signal. The parts: hold (ends holding the mutex), take (takes it within
// two seconds and gives it back), closed (a thread holds it while the handle
// is closed), count (counts under it, without atomics) and exclude (is kept
// out while the parent holds it, then takes it). count and exclude lock
// through the platform calls or through xMutexLock, so the lock classes
// meet the same scenarios one layer up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

#include "SERVICES/Library/xMutexLock.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "tests/support/process.h"

namespace qxtest {

// Which calls a part locks with: the platform's, or xMutexLock's.
enum class MutexLayer { Platform, Library };

// What parent and children share for one scenario.
struct ScenarioArea {
  volatile long counter;  // read and written under the mutex only, as plain memory
  long ready;             // children that are about to wait at the gate
  long gate;              // 1: the children may go
  long keptOut;           // 1: the child was kept out while the parent held the mutex
  long released;          // 1: the parent has given the mutex back
};

inline long LoadFlag(long* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }
inline void RaiseFlag(long* flag) { __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST); }

// Waits until *flag reaches value; false after timeoutMs.
inline bool WaitForFlag(long* flag, long value, long timeoutMs) {
  long start = QxClockMs();
  while (LoadFlag(flag) < value) {
    if (QxClockMs() - start > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A ScenarioArea by name: made (zeroed) by the parent, opened by the
// children; the maker removes the name when it goes. area() is null when
// it could not be had.
class SharedArea {
 public:
  SharedArea(const std::string& name, bool make) : name_(name), made_(make) {
#if defined(_WIN32)
    mapping_ = make ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ScenarioArea),
                                         name.c_str())
                    : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping_ == nullptr) return;
    area_ = static_cast<ScenarioArea*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ScenarioArea)));
#else
    int fd = shm_open(("/" + name).c_str(), make ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
    if (fd < 0) return;
    if (!make || ftruncate(fd, sizeof(ScenarioArea)) == 0) {
      void* mapped = mmap(nullptr, sizeof(ScenarioArea), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) area_ = static_cast<ScenarioArea*>(mapped);
    }
    close(fd);
#endif
  }
  ~SharedArea() {
#if defined(_WIN32)
    if (area_ != nullptr) UnmapViewOfFile(area_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
#else
    if (area_ != nullptr) munmap(area_, sizeof(ScenarioArea));
    if (made_) shm_unlink(("/" + name_).c_str());
#endif
  }
  SharedArea(const SharedArea&) = delete;
  SharedArea& operator=(const SharedArea&) = delete;
  ScenarioArea* area() const { return area_; }

 private:
  std::string name_;
  bool made_;
  ScenarioArea* area_ = nullptr;
#if defined(_WIN32)
  HANDLE mapping_ = nullptr;
#endif
};

// A name for a scenario's area that no other process uses.
inline std::string NewAreaName() {
  static int serial = 0;
#if defined(_WIN32)
  unsigned long process = GetCurrentProcessId();
#else
  unsigned long process = (unsigned long)getpid();
#endif
  return "QXTestArea" + std::to_string(process) + "-" + std::to_string(++serial);
}

// The words of a part's argument.
inline std::vector<std::string> PartWords(const std::string& argument) {
  std::vector<std::string> words;
  std::istringstream in(argument);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

inline MutexLayer LayerOf(const std::string& word) {
  return word == "library" ? MutexLayer::Library : MutexLayer::Platform;
}
inline const char* LayerWord(MutexLayer layer) { return layer == MutexLayer::Library ? "library" : "platform"; }

// hold NAME: takes the mutex and ends holding it.
inline int HoldPart(const std::string& name) {
  QxMutexHandle own = QxCreateMutex(name.c_str());
  if (own == nullptr || QxWaitForMutex(own, 5000) != QX_WAIT_OBJECT_0) return 1;
  return 0;
}

// take NAME: takes the mutex plainly (not abandoned) and gives it back.
inline int TakePart(const std::string& name) {
  QxMutexHandle own = QxCreateMutex(name.c_str());
  if (own == nullptr) return 1;
  if (QxWaitForMutex(own, 2000) != QX_WAIT_OBJECT_0) return 2;
  return QxReleaseMutex(own) == 1 ? 0 : 3;
}

// closed NAME: a thread takes the mutex and holds it for good while this one
// closes its handle; a handle opened again is the same mutex, which this
// thread, not its owner, cannot take. The process then ends with it held.
inline int ClosedPart(const std::string& name) {
  QxMutexHandle own = QxCreateMutex(name.c_str());
  if (own == nullptr) return 1;
  static std::atomic<bool> held{false};
  std::thread([own] {
    if (QxWaitForMutex(own, QX_INFINITE) == QX_WAIT_OBJECT_0) held = true;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QxCloseMutex(own);
  QxMutexHandle again = QxCreateMutex(name.c_str());
  if (again == nullptr || QxWaitForMutex(again, 0) != QX_WAIT_TIMEOUT) return 2;
  QxCloseMutex(again);
  return 0;
}

// One step of the count: reads, dawdles and writes back, so that without
// exclusion the counters overwrite each other's steps.
inline void CountOnce(ScenarioArea* area, int round) {
  long seen = area->counter;
  volatile int spin = 0;
  for (int k = 0; k < 20; k++) spin = k;
  (void)spin;
  if (round % 16 == 0) std::this_thread::yield();
  area->counter = seen + 1;
}

// count LAYER NAME AREA ROUNDS: at the gate, opens the mutex (perhaps as the
// first of all the counters to make it) and counts ROUNDS steps under it.
inline int CountPart(const std::string& argument) {
  std::vector<std::string> words = PartWords(argument);
  if (words.size() != 4) return 99;
  MutexLayer layer = LayerOf(words[0]);
  SharedArea shared(words[2], false);
  ScenarioArea* area = shared.area();
  if (area == nullptr) return 4;
  __atomic_add_fetch(&area->ready, 1, __ATOMIC_SEQ_CST);
  if (!WaitForFlag(&area->gate, 1, 60000)) return 4;
  QxMutexHandle mutex = QxCreateMutex(words[1].c_str());
  if (mutex == nullptr) return 1;
  int rounds = atoi(words[3].c_str());
  for (int i = 0; i < rounds; ++i) {
    if (layer == MutexLayer::Platform) {
      if (QxWaitForMutex(mutex, QX_INFINITE) != QX_WAIT_OBJECT_0) return 2;
      CountOnce(area, i);
      if (QxReleaseMutex(mutex) != 1) return 3;
    } else {
      try {
        xMutexLock lock(mutex, QX_INFINITE);
        CountOnce(area, i);
      } catch (const Exception&) {
        return 5;
      }
    }
  }
  return 0;
}

// exclude LAYER NAME AREA: while the parent holds the mutex, a short wait
// times out (xMutexLock raises its timeout, line 78); once the parent says
// it gave the mutex back, it is taken within two seconds.
inline int ExcludePart(const std::string& argument) {
  std::vector<std::string> words = PartWords(argument);
  if (words.size() != 3) return 99;
  MutexLayer layer = LayerOf(words[0]);
  SharedArea shared(words[2], false);
  ScenarioArea* area = shared.area();
  if (area == nullptr) return 9;
  QxMutexHandle own = QxCreateMutex(words[1].c_str());
  if (own == nullptr) return 1;
  if (layer == MutexLayer::Platform) {
    if (QxWaitForMutex(own, 100) != QX_WAIT_TIMEOUT) return 2;
  } else {
    try {
      xMutexLock theirs(own, 50);
      return 6;
    } catch (const Exception& e) {
      if (e.line() != 78) return 7;
    }
  }
  RaiseFlag(&area->keptOut);
  if (!WaitForFlag(&area->released, 1, 60000)) return 3;
  if (layer == MutexLayer::Platform) {
    if (QxWaitForMutex(own, 2000) != QX_WAIT_OBJECT_0) return 4;
    return QxReleaseMutex(own) == 1 ? 0 : 5;
  }
  try {
    xMutexLock theirs(own, 2000);
    return theirs.state() == 1 ? 0 : 4;
  } catch (const Exception&) {
    return 8;
  }
}

// The part of that role; 99 when there is none.
inline int PlayMutexPart(const std::string& role, const std::string& argument) {
  if (role == "hold") return HoldPart(argument);
  if (role == "take") return TakePart(argument);
  if (role == "closed") return ClosedPart(argument);
  if (role == "count") return CountPart(argument);
  if (role == "exclude") return ExcludePart(argument);
  return 99;
}

#if defined(_WIN32)
typedef HANDLE MutexChild;

// In a program started to play a part, plays it before any test and exits.
struct MutexPartRunner {
  MutexPartRunner() {
    const char* part = getenv("QX_MUTEX_CHILD");
    if (part == nullptr || part[0] == 0) return;
    std::string text = part;
    size_t colon = text.find(':');
    int status = PlayMutexPart(text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1));
    fflush(stdout);
    ExitProcess(status);
  }
};
inline MutexPartRunner gMutexPartRunner;

inline MutexChild StartMutexPart(const std::string& role, const std::string& argument) {
  return StartThisProgram("QX_MUTEX_CHILD", role + ":" + argument);
}
// The part's exit status; -1 when it did not end within a minute.
inline int WaitMutexPart(MutexChild child) {
  int status = WaitForProgram(child, 60000);
  return status == 127 ? -1 : status;
}
// True, with its exit status, when the part has ended; false while it runs.
inline bool MutexPartEnded(MutexChild child, int* status) {
  if (WaitForSingleObject(child, 0) != WAIT_OBJECT_0) return false;
  *status = WaitMutexPart(child);
  return true;
}
#else
typedef pid_t MutexChild;

inline MutexChild StartMutexPart(const std::string& role, const std::string& argument) {
  return StartChild([&] { return PlayMutexPart(role, argument); });
}
inline int WaitMutexPart(MutexChild child) { return WaitChild(child); }
// True, with its exit status, when the part has ended; false while it runs.
inline bool MutexPartEnded(MutexChild child, int* status) {
  int raw = 0;
  if (waitpid(child, &raw, WNOHANG) != child) return false;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}
#endif

inline bool Started(MutexChild child) {
#if defined(_WIN32)
  return child != nullptr;
#else
  return child > 0;
#endif
}

// Plays role in another process and waits for it: its exit status.
inline int RunMutexPart(const std::string& role, const std::string& argument) {
  return WaitMutexPart(StartMutexPart(role, argument));
}

// Scenario count: children processes open the mutex of that name at the
// same moment and count rounds steps each under it. The sum they reached:
// children * rounds only when they kept each other out. Each child is
// expected to end with 0.
inline long CountInChildren(MutexLayer layer, const std::string& mutexName, int children, int rounds) {
  std::string areaName = NewAreaName();
  SharedArea shared(areaName, true);
  ScenarioArea* area = shared.area();
  EXPECT_NE(area, nullptr) << "shared memory " << areaName;
  if (area == nullptr) return -1;
  std::string argument =
      std::string(LayerWord(layer)) + " " + mutexName + " " + areaName + " " + std::to_string(rounds);
  std::vector<MutexChild> started;
  for (int i = 0; i < children; ++i) {
    MutexChild child = StartMutexPart("count", argument);
    EXPECT_TRUE(Started(child));
    if (Started(child)) started.push_back(child);
  }
  EXPECT_TRUE(WaitForFlag(&area->ready, (long)started.size(), 60000)) << "the counters did not start";
  RaiseFlag(&area->gate);
  for (MutexChild child : started) EXPECT_EQ(WaitMutexPart(child), 0);
  return area->counter;
}

// Scenario exclude: a process that tries the mutex while this one holds it
// and takes it once this one has given it back. Start it while holding the
// mutex; Finish after giving it back.
class ExcludedChild {
 public:
  ExcludedChild() : areaName_(NewAreaName()), shared_(areaName_, true) {}
  ~ExcludedChild() {
    if (Started(child_)) Finish();
  }
  ExcludedChild(const ExcludedChild&) = delete;
  ExcludedChild& operator=(const ExcludedChild&) = delete;

  bool Start(MutexLayer layer, const std::string& mutexName) {
    if (shared_.area() == nullptr) return false;
    child_ = StartMutexPart("exclude", std::string(LayerWord(layer)) + " " + mutexName + " " + areaName_);
    return Started(child_);
  }
  // True once the child was kept out; false when it ended first (with its
  // reason as its status) or did not get so far within half a minute.
  bool WaitUntilKeptOut() {
    if (shared_.area() == nullptr || !Started(child_)) return false;
    long start = QxClockMs();
    while (LoadFlag(&shared_.area()->keptOut) == 0) {
      if (MutexPartEnded(child_, &status_)) {
        child_ = MutexChild();
        return false;
      }
      if (QxClockMs() - start > 30000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Tells the child the mutex is free and waits for it: its exit status,
  // 0 when it was kept out and then took the mutex.
  int Finish() {
    if (shared_.area() != nullptr) RaiseFlag(&shared_.area()->released);
    if (Started(child_)) status_ = WaitMutexPart(child_);
    child_ = MutexChild();
    return status_;
  }

 private:
  std::string areaName_;
  SharedArea shared_;
  MutexChild child_ = MutexChild();
  int status_ = -1;
};

}  // namespace qxtest
