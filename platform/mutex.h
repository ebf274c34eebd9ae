// platform/mutex.h: Windows mutex objects.
// Semantics of CreateMutexA / WaitForSingleObject / ReleaseMutex / CloseHandle:
// a mutex belongs to the thread that acquired it, the owner may acquire it
// again (each acquisition needs its own release), a release by a thread that
// does not own it fails, and a thread or process that ends while holding it
// leaves it abandoned: the next waiter gets it with QX_WAIT_ABANDONED and owns
// it then. Named mutexes are shared by every process on the machine that may
// open them; QxCreateMutexOrPrivate is for a caller that must serialise its
// own threads whether or not the named one can be had.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct QxMutexRec* QxMutexHandle;

enum : uint32_t {
  QX_WAIT_OBJECT_0 = 0x00000000,
  QX_WAIT_ABANDONED = 0x00000080,
  QX_WAIT_TIMEOUT = 0x00000102,
  QX_WAIT_FAILED = 0xFFFFFFFF,
  QX_INFINITE = 0xFFFFFFFF,
};

// name null: a new unnamed mutex. Otherwise opens the mutex of that name,
// creating it when there is none. Never initially owned. Null on failure,
// with the last-error code set. The POSIX stand-in creates the object with
// mode 0660 and refuses (EACCES) one that exists and that any user may write.
QxMutexHandle QxCreateMutex(const char* name);
// As QxCreateMutex, but when the named mutex cannot be had it makes a new
// unnamed one instead, which excludes the threads of this process only, and
// writes the system's text for the reason into reason (always terminated, cut
// to fit). reason is empty when the named mutex was had. Null only when not
// even the unnamed mutex could be made.
QxMutexHandle QxCreateMutexOrPrivate(const char* name, char* reason, size_t reasonSize);
uint32_t QxWaitForMutex(QxMutexHandle mutex, uint32_t timeoutMs);
// Nonzero on success; zero (last error QX_ERROR_NOT_OWNER) when the calling
// thread does not own it.
int QxReleaseMutex(QxMutexHandle mutex);
void QxCloseMutex(QxMutexHandle mutex);

enum : uint32_t { QX_ERROR_NOT_OWNER = 288 };
