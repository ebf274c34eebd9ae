// platform/shared_lock.h: a lock that the threads of this process hold
// shared (any number at once) or exclusive (one, and no shared holder).
// The semantics are those of a Windows slim reader/writer lock: it is not
// recursive, it is never abandoned, and a thread that waits to take it
// exclusive holds back every shared taker that comes after it, so that a
// writer never waits for ever behind a stream of readers. A thread that
// holds it must therefore not take it again in any mode (a second shared
// hold would wait behind such a writer, which waits for the first): the
// scoped holds of SERVICES/Library keep count per thread instead.
#pragma once

#include <cstdint>

typedef struct QxSharedLockRec* QxSharedLockHandle;

// A new lock, held by no one; null on failure, with the last-error code set.
QxSharedLockHandle QxCreateSharedLock();
// Each waits without a time limit. Nonzero on success; zero, with the
// last-error code set, when the lock could not be taken or given back.
int QxLockShared(QxSharedLockHandle lock);
int QxUnlockShared(QxSharedLockHandle lock);
int QxLockExclusive(QxSharedLockHandle lock);
int QxUnlockExclusive(QxSharedLockHandle lock);
// Only once no thread holds it or waits for it.
void QxCloseSharedLock(QxSharedLockHandle lock);
