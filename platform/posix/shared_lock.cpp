// platform/posix/shared_lock.cpp: the shared/exclusive lock over a pthread
// read-write lock.
// The lock is made to prefer writers (glibc's default prefers readers, and a
// training could then wait as long as classifications keep arriving); that
// kind deadlocks a thread that takes the lock shared twice while a writer
// waits, which platform/shared_lock.h forbids for the same reason on
// Windows.
#include <cerrno>
#include <cstdlib>

#include <pthread.h>

#include "platform/shared_lock.h"

struct QxSharedLockRec {
  pthread_rwlock_t lock;
};

namespace {

// The outcome of a pthread call as platform/shared_lock.h gives it.
int Outcome(int rc) {
  if (rc == 0) return 1;
  errno = rc;
  return 0;
}

}  // namespace

QxSharedLockHandle QxCreateSharedLock() {
  QxSharedLockRec* rec = static_cast<QxSharedLockRec*>(calloc(1, sizeof(QxSharedLockRec)));
  if (rec == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  pthread_rwlockattr_t attr;
  int rc = pthread_rwlockattr_init(&attr);
  if (rc == 0) {
#if defined(__GLIBC__)
    rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    if (rc == 0) rc = pthread_rwlock_init(&rec->lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  if (rc != 0) {
    free(rec);
    errno = rc;
    return nullptr;
  }
  return rec;
}

int QxLockShared(QxSharedLockHandle lock) {
  if (lock == nullptr) return Outcome(EBADF);
  return Outcome(pthread_rwlock_rdlock(&lock->lock));
}

int QxUnlockShared(QxSharedLockHandle lock) {
  if (lock == nullptr) return Outcome(EBADF);
  return Outcome(pthread_rwlock_unlock(&lock->lock));
}

int QxLockExclusive(QxSharedLockHandle lock) {
  if (lock == nullptr) return Outcome(EBADF);
  return Outcome(pthread_rwlock_wrlock(&lock->lock));
}

int QxUnlockExclusive(QxSharedLockHandle lock) {
  if (lock == nullptr) return Outcome(EBADF);
  return Outcome(pthread_rwlock_unlock(&lock->lock));
}

void QxCloseSharedLock(QxSharedLockHandle lock) {
  if (lock == nullptr) return;
  pthread_rwlock_destroy(&lock->lock);
  free(lock);
}
