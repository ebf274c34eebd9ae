// platform/win32/shared_lock.cpp: the shared/exclusive lock over a slim
// reader/writer lock, called directly.
// An SRW lock cannot fail to be taken or given back, and a shared taker
// queues behind a waiting exclusive one; the handle holds the lock itself.
#include <cstdlib>

#include <windows.h>

#include "platform/shared_lock.h"

struct QxSharedLockRec {
  SRWLOCK lock;
};

QxSharedLockHandle QxCreateSharedLock() {
  QxSharedLockRec* rec = static_cast<QxSharedLockRec*>(calloc(1, sizeof(QxSharedLockRec)));
  if (rec == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  InitializeSRWLock(&rec->lock);
  return rec;
}

int QxLockShared(QxSharedLockHandle lock) {
  if (lock == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  AcquireSRWLockShared(&lock->lock);
  return 1;
}

int QxUnlockShared(QxSharedLockHandle lock) {
  if (lock == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  ReleaseSRWLockShared(&lock->lock);
  return 1;
}

int QxLockExclusive(QxSharedLockHandle lock) {
  if (lock == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  AcquireSRWLockExclusive(&lock->lock);
  return 1;
}

int QxUnlockExclusive(QxSharedLockHandle lock) {
  if (lock == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  ReleaseSRWLockExclusive(&lock->lock);
  return 1;
}

void QxCloseSharedLock(QxSharedLockHandle lock) {
  free(lock);   // an SRW lock holds nothing to give back
}
