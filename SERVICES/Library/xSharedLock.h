// SERVICES/Library/xSharedLock.h: a shared/exclusive lock of this process and
// its scoped holds.
// SharedLock owns the lock (platform/shared_lock.h); xSharedLock and
// xExclusiveLock hold it for their scope and raise Exception when it cannot
// be had. The platform lock is not recursive, so the holds keep count per
// thread: a thread that holds the lock may hold it again, shared inside
// shared or anything inside exclusive, and only the outermost hold takes and
// gives back the platform lock. An exclusive hold inside a shared one would
// wait for ever for the thread itself: it is refused with Exception.
#pragma once

#include "platform/shared_lock.h"

class SharedLock {
 public:
  // label is not kept. A lock that could not be made locks nothing.
  explicit SharedLock(const char* label);
  virtual ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  QxSharedLockHandle handle() const { return handle_; }

 private:
  QxSharedLockHandle handle_;
};

class xSharedLock {
 public:
  explicit xSharedLock(SharedLock* lock);
  ~xSharedLock();
  xSharedLock(const xSharedLock&) = delete;
  xSharedLock& operator=(const xSharedLock&) = delete;

 private:
  SharedLock* lock_;   // null when nothing was taken
};

class xExclusiveLock {
 public:
  explicit xExclusiveLock(SharedLock* lock);
  ~xExclusiveLock();
  xExclusiveLock(const xExclusiveLock&) = delete;
  xExclusiveLock& operator=(const xExclusiveLock&) = delete;

 private:
  SharedLock* lock_;   // null when nothing was taken
};
