// SERVICES/Library/xSharedLock.cpp: the shared/exclusive lock and its holds.
// Each thread keeps a small table of the locks it holds, with the depth of
// its holds and the mode of the outermost one, which is the mode the
// platform lock was taken in; the table is the thread's own, so it needs no
// lock. A hold that finds its lock in the table only counts.
#include <cstdint>
#include <string>

#include "SERVICES/Library/xMutexLock.h"
#include "SERVICES/Library/xSharedLock.h"
#include "platform/shared_lock.h"
#include "platform/system.h"

namespace {

const char kLockFile[] = "..\\SERVICES\\Library\\xSharedLock";

struct Hold {
  const SharedLock* lock;
  int32_t depth;
  bool exclusive;   // the mode of the outermost hold
};

// More distinct locks than this held by one thread at once is a fault of
// the caller; none of ours holds more than one.
const int kMaxHolds = 8;
thread_local Hold tHolds[kMaxHolds];
thread_local int tHoldCount = 0;

Hold* FindHold(const SharedLock* lock) {
  for (int i = 0; i < tHoldCount; ++i)
    if (tHolds[i].lock == lock) return &tHolds[i];
  return nullptr;
}

// Takes lock for the calling thread; false when there is nothing to take
// (no lock, or one that could not be made). Raises Exception on failure.
bool Take(SharedLock* lock, bool exclusive) {
  if (lock == nullptr || lock->handle() == nullptr) return false;
  Hold* hold = FindHold(lock);
  if (hold != nullptr) {
    if (exclusive && !hold->exclusive) {
      throw Exception("Lock " + FormatHandle(lock->handle()) +
                          " is held shared by this thread and cannot be taken exclusively",
                      kLockFile, __LINE__);
    }
    hold->depth++;
    return true;
  }
  if (tHoldCount >= kMaxHolds) {
    throw Exception("Too many locks held by one thread", kLockFile, __LINE__);
  }
  int taken = exclusive ? QxLockExclusive(lock->handle()) : QxLockShared(lock->handle());
  if (taken == 0) {
    throw Exception("Failed to lock " + FormatHandle(lock->handle()) +
                        (exclusive ? " exclusively" : " shared") + " with error " +
                        std::to_string(QxLastError()),
                    kLockFile, __LINE__);
  }
  tHolds[tHoldCount].lock = lock;
  tHolds[tHoldCount].depth = 1;
  tHolds[tHoldCount].exclusive = exclusive;
  ++tHoldCount;
  return true;
}

// Gives back one hold of lock; the platform lock goes with the outermost.
void GiveBack(SharedLock* lock) {
  Hold* hold = FindHold(lock);
  if (hold == nullptr) return;
  if (--hold->depth > 0) return;
  bool exclusive = hold->exclusive;
  *hold = tHolds[--tHoldCount];
  // An unlock of a lock this thread holds cannot fail.
  if (exclusive) {
    QxUnlockExclusive(lock->handle());
  } else {
    QxUnlockShared(lock->handle());
  }
}

}  // namespace

SharedLock::SharedLock(const char* label) : handle_(nullptr) {
  (void)label;  // a label for readers of the code only
  handle_ = QxCreateSharedLock();
}

SharedLock::~SharedLock() {
  if (handle_ != nullptr) {
    QxCloseSharedLock(handle_);
    handle_ = nullptr;
  }
}

xSharedLock::xSharedLock(SharedLock* lock) : lock_(nullptr) {
  if (Take(lock, false)) lock_ = lock;
}

xSharedLock::~xSharedLock() {
  if (lock_ != nullptr) GiveBack(lock_);
}

xExclusiveLock::xExclusiveLock(SharedLock* lock) : lock_(nullptr) {
  if (Take(lock, true)) lock_ = lock;
}

xExclusiveLock::~xExclusiveLock() {
  if (lock_ != nullptr) GiveBack(lock_);
}
