// platform/posix/mutex.cpp: Windows mutex objects over robust, recursive
// pthread mutexes. A named mutex lives in a POSIX shared-memory object
// ("/" + name) and is process-shared; it is laid out under an flock on that
// object, so two processes creating it at the same moment get the same one,
// and a creator that died half-way is finished by the next. The object is
// never unlinked: a later process must find the same mutex under the name.
// A holder that dies leaves EOWNERDEAD, which a wait turns into the abandoned
// outcome after marking the mutex consistent: the waiter then owns it. The
// kernel can mark it so only while the object is mapped in the dying holder's
// process, so a named mapping is never unmapped: closing a handle (unloading
// the library) while a thread still holds the mutex must not hide its death.
// The object is made with mode 0660 whatever the umask, so the accounts of
// its creator's group share it; one that any user may write is refused, as
// anyone could then hold the mutex for ever or scribble over it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mutex.h"

namespace {

const uint32_t kSharedMagic = 0x51584D31;  // "QXM1": layout version 1
const mode_t kSharedMode = 0660;           // owner and group read and write

struct SharedMutex {
  uint32_t magic;      // kSharedMagic once the mutex is initialised
  uint32_t size;       // sizeof(SharedMutex) of the process that laid it out
  pthread_mutex_t mutex;
};

// The shared objects this process has mapped, by file identity, so that a
// named mutex opened again after a close reuses its one mapping. A mapping
// beyond the table's room is made afresh (and also kept).
struct MappedObject {
  dev_t device;
  ino_t inode;
  SharedMutex* shared;
};
const int kMaxMappedObjects = 32;
MappedObject gMapped[kMaxMappedObjects];
int gMappedCount = 0;
pthread_mutex_t gMappedLock = PTHREAD_MUTEX_INITIALIZER;

SharedMutex* FindMapping(const struct stat& info) {
  for (int i = 0; i < gMappedCount; ++i)
    if (gMapped[i].device == info.st_dev && gMapped[i].inode == info.st_ino) return gMapped[i].shared;
  return nullptr;
}

void RememberMapping(const struct stat& info, SharedMutex* shared) {
  if (gMappedCount >= kMaxMappedObjects) return;
  gMapped[gMappedCount].device = info.st_dev;
  gMapped[gMappedCount].inode = info.st_ino;
  gMapped[gMappedCount].shared = shared;
  ++gMappedCount;
}

bool InitMutex(pthread_mutex_t* mutex, bool shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

struct QxMutexRec {
  pthread_mutex_t* mutex;  // inside shared or local
  SharedMutex* shared;     // mapping of a named mutex; null when unnamed
  pthread_mutex_t local;
};

namespace {

QxMutexHandle CreateUnnamed() {
  QxMutexRec* rec = static_cast<QxMutexRec*>(calloc(1, sizeof(QxMutexRec)));
  if (rec == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!InitMutex(&rec->local, false)) {
    free(rec);
    errno = EINVAL;
    return nullptr;
  }
  rec->mutex = &rec->local;
  return rec;
}

// Opens the object of that name, creating it when there is none; -1 with
// errno set on failure. Bounded: an object removed between the two calls
// is looked for a few times only.
int OpenObject(const char* objectName) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = shm_open(objectName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSharedMode);
    if (fd >= 0) {
      // The mode given to shm_open went through the umask; this one does
      // not. A failure leaves it stricter, still usable by this account.
      (void)fchmod(fd, kSharedMode);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  errno = ENOENT;
  return -1;
}

// *openToAll is set when the object exists but any user may write it.
QxMutexHandle OpenNamed(const char* name, bool* openToAll) {
  *openToAll = false;
  char objectName[256];
  size_t n = strlen(name);
  if (n == 0 || n + 2 > sizeof objectName || strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  objectName[0] = '/';
  memcpy(objectName + 1, name, n + 1);
  int fd = OpenObject(objectName);
  if (fd < 0) return nullptr;
  int err = 0;
  SharedMutex* shared = nullptr;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      err = errno;
      close(fd);
      errno = err;
      return nullptr;
    }
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    err = errno;
  } else if ((info.st_mode & S_IWOTH) != 0) {
    *openToAll = true;
    err = EACCES;
  } else if (info.st_size < static_cast<off_t>(sizeof(SharedMutex)) && ftruncate(fd, sizeof(SharedMutex)) != 0) {
    err = errno;
  } else {
    pthread_mutex_lock(&gMappedLock);
    void* map = FindMapping(info);
    bool fresh = map == nullptr;
    if (fresh) map = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      err = errno;
    } else {
      shared = static_cast<SharedMutex*>(map);
      if (shared->magic == 0) {
        // New, or its creator died before finishing: lay it out now.
        if (InitMutex(&shared->mutex, true)) {
          shared->size = sizeof(SharedMutex);
          __atomic_store_n(&shared->magic, kSharedMagic, __ATOMIC_RELEASE);
        } else {
          err = EINVAL;
        }
      } else if (shared->magic != kSharedMagic || shared->size != sizeof(SharedMutex)) {
        err = EINVAL;  // made by an incompatible build: not ours to touch
      }
      if (err != 0) {
        if (fresh) munmap(map, sizeof(SharedMutex));
        shared = nullptr;
      } else if (fresh) {
        RememberMapping(info, shared);
      }
    }
    pthread_mutex_unlock(&gMappedLock);
  }
  flock(fd, LOCK_UN);
  close(fd);
  if (shared == nullptr) {
    errno = err;
    return nullptr;
  }
  QxMutexRec* rec = static_cast<QxMutexRec*>(calloc(1, sizeof(QxMutexRec)));
  if (rec == nullptr) {
    errno = ENOMEM;  // the mapping stays, as every named mapping does
    return nullptr;
  }
  rec->shared = shared;
  rec->mutex = &shared->mutex;
  return rec;
}

// The sections this mutex guards are a few microseconds long, shorter than
// putting a thread to sleep and waking it again: a waiter first tries for a
// while (a few tens of microseconds at most) before it sleeps.
#define QX_MUTEX_SPINS 256

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

int SpinThenLock(pthread_mutex_t* mutex) {
  for (int spin = 0; spin < QX_MUTEX_SPINS; spin++) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;   // taken, abandoned, or a failure to report
    for (int i = 0; i < 16; i++) CpuRelax();
  }
  return pthread_mutex_lock(mutex);
}

}  // namespace

QxMutexHandle QxCreateMutex(const char* name) {
  if (name == nullptr) return CreateUnnamed();
  bool openToAll = false;
  return OpenNamed(name, &openToAll);
}

QxMutexHandle QxCreateMutexOrPrivate(const char* name, char* reason, size_t reasonSize) {
  if (reasonSize > 0) reason[0] = '\0';
  if (name == nullptr) return CreateUnnamed();
  bool openToAll = false;
  QxMutexHandle named = OpenNamed(name, &openToAll);
  if (named != nullptr) return named;
  int err = errno;
  if (reasonSize > 0) {
    char text[128];
    snprintf(reason, reasonSize, "%s",
             openToAll ? "any user may write to it" : strerror_r(err, text, sizeof text));
  }
  return CreateUnnamed();
}

uint32_t QxWaitForMutex(QxMutexHandle mutex, uint32_t timeoutMs) {
  if (mutex == nullptr) {
    errno = EBADF;
    return QX_WAIT_FAILED;
  }
  int rc;
  if (timeoutMs == QX_INFINITE) {
    rc = SpinThenLock(mutex->mutex);
  } else if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(mutex->mutex);
  } else {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    do {
      rc = pthread_mutex_clocklock(mutex->mutex, CLOCK_MONOTONIC, &until);
    } while (rc == EINTR);
  }
  switch (rc) {
    case 0:
      return QX_WAIT_OBJECT_0;
    case EBUSY:
    case ETIMEDOUT:
      return QX_WAIT_TIMEOUT;
    case EOWNERDEAD:
      // The previous holder ended while holding it: this thread owns it now.
      pthread_mutex_consistent(mutex->mutex);
      return QX_WAIT_ABANDONED;
    default:
      errno = rc;
      return QX_WAIT_FAILED;
  }
}

int QxReleaseMutex(QxMutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return 0;
  }
  // A robust mutex refuses an unlock by a thread that does not hold it.
  int rc = pthread_mutex_unlock(mutex->mutex);
  if (rc == 0) return 1;
  errno = rc == EPERM ? static_cast<int>(QX_ERROR_NOT_OWNER) : rc;
  return 0;
}

void QxCloseMutex(QxMutexHandle mutex) {
  if (mutex == nullptr) return;
  // A named mapping stays (see the top of this file); only the handle goes.
  if (mutex->shared == nullptr) pthread_mutex_destroy(&mutex->local);
  free(mutex);
}
