// platform/posix/daemon.cpp: private folders, exclusive files, the read
// watch, identity and the system log for a long-running daemon.
// Every file call goes through the folder's descriptor (openat, linkat,
// unlinkat), so a folder is looked up once, when it is opened; a file is
// created with O_EXCL | O_NOFOLLOW and mode 0600 and never replaces another.
// Standard output is captured by a stream whose write function runs on the
// thread that printed, which is how a line learns the tag of its thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/daemon.h"

namespace {

// Holds the daemon's POSIX side, from private files to the stop signal and the log. A folder is
// opened and checked once, and the later file calls work on names relative to its descriptor. The
// read watch is set on that same descriptor and then polled, without blocking, for the names of
// files that readers have closed. Log text from QxLog and from captured standard output meets in
// LogText, which adds the calling thread's tag. The stop hook is atomic because the thread that
// sets it need not be the one waiting in sigwait.
std::atomic<void (*)(int)> gStopSignalHook{nullptr};
thread_local char gThreadTag[64];
// The unfinished line is kept per thread, so halves of lines printed by two threads are not
// joined.
thread_local std::string gPendingOutput;
const size_t kLogLineSize = 2048;

void SetReason(char* reason, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void SetReason(char* reason, size_t size, const char* format, ...) {
  // Callers may pass no reason buffer when they only want the result.
  if (reason == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(reason, size, format, args);
  va_end(args);
}

// The text need not be zero-terminated, since captured lines point into a larger buffer; the
// precision bounds the read. Passing it as an argument keeps percent signs in it from being taken
// as formats.
void LogText(int level, const char* text, size_t length) {
  if (length > kLogLineSize) length = kLogLineSize;
  if (gThreadTag[0] != '\0') {
    syslog(level, "%s: %.*s", gThreadTag, (int)length, text);
  } else {
    syslog(level, "%.*s", (int)length, text);
  }
}

// One line of captured output, without its line end; empty lines are dropped.
void LogCapturedLine(const char* text, size_t length) {
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  if (length > 0) LogText(LOG_INFO, text, length);
}

// Splits what the stream hands over at line feeds and keeps the rest for the next call. Given "ab"
// and then "c\nde\n", the first call leaves "ab" pending; the second logs "abc" from the pending
// text and "de" straight from the data, with nothing left over.
ssize_t CaptureWrite(void*, const char* data, size_t size) {
  std::string& pending = gPendingOutput;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') continue;
    if (pending.empty()) {
      LogCapturedLine(data + start, i - start);
    } else {
      pending.append(data + start, i - start);
      LogCapturedLine(pending.data(), pending.size());
      pending.clear();
    }
    start = i + 1;
  }
  pending.append(data + start, size - start);
  // A line that never ends is written in pieces rather than kept for ever.
  if (pending.size() >= kLogLineSize) {
    LogCapturedLine(pending.data(), pending.size());
    pending.clear();
  }
  // The whole size is reported as taken, because a smaller count would put the stream into its
  // error state.
  return (ssize_t)size;
}

// Copies from the source's current offset to its end; on failure errno is that of the read or
// write that failed.
bool CopyFile(int source, int target) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!QxPrivateFileWrite(target, buffer, (size_t)got)) return false;
  }
}

}  // namespace

bool QxPrivateFolderOpen(const char* path, QxPrivateFolder* folder, char* reason,
                         size_t reasonSize) {
  // Set before anything can fail, so closing a folder that did not open does nothing.
  folder->fd = -1;
  folder->path = path;
  // A folder that exists already is accepted here; its type, owner and mode are checked below
  // through the descriptor.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    SetReason(reason, reasonSize, "cannot make the folder %s (%s)", path, strerror(errno));
    return false;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since lstat may overwrite errno before the line is worded.
    int error = errno;
    // Only to word the line: the folder is not used.
    struct stat link;
    bool isLink = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    SetReason(reason, reasonSize, "cannot open the folder %s (%s)", path,
              isLink ? "it is a symbolic link" : strerror(error));
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetReason(reason, reasonSize, "%s is not a folder", path);
    close(fd);
    return false;
  }
  // The owner of a folder can change its mode at will, so mode 0700 keeps others out only when the
  // owner is this process's user.
  if (info.st_uid != geteuid()) {
    SetReason(reason, reasonSize, "the folder %s belongs to user %lu, not to this process's user %lu",
              path, (unsigned long)info.st_uid, (unsigned long)geteuid());
    close(fd);
    return false;
  }
  // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
  if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    SetReason(reason, reasonSize, "cannot make the folder %s private (%s)", path, strerror(errno));
    close(fd);
    return false;
  }
  folder->fd = fd;
  return true;
}

void QxPrivateFolderClose(QxPrivateFolder* folder) {
  if (folder->fd >= 0) close(folder->fd);
  folder->fd = -1;
}

// Returns the names of regular files in byte order. An empty list can mean an empty folder or a
// failure to read it.
std::vector<std::string> QxPrivateFolderList(const QxPrivateFolder& folder) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and the folder's own stays
  // open.
  int fd = dup(folder.fd);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  // A duplicate shares its read position with the original; without this, a second listing would
  // start where the last one ended.
  rewinddir(dir);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat info;
    // The type from readdir may be unknown, so the inode decides. A file removed since readdir is
    // skipped.
    if (fstatat(folder.fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Syncing a file does not make its name durable; that takes a sync of the folder holding it.
bool QxPrivateFolderSync(const QxPrivateFolder& folder) { return fsync(folder.fd) == 0; }

int QxPrivateFileCreate(const QxPrivateFolder& folder, const char* name) {
  int fd = openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The umask can only have taken bits away; this puts the owner's back.
  if (fchmod(fd, 0600) != 0) {
    // The cleanup calls may change errno, and the caller needs the reason fchmod failed.
    int error = errno;
    close(fd);
    unlinkat(folder.fd, name, 0);
    errno = error;
    return -1;
  }
  return fd;
}

// Continues after short writes: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
// left. A size of zero succeeds without a write.
bool QxPrivateFileWrite(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t wrote = write(fd, next, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    next += wrote;
    size -= (size_t)wrote;
  }
  return true;
}

// Closes the descriptor even when the sync failed, and then puts the sync's errno back.
bool QxPrivateFileClose(int fd, bool sync) {
  bool good = !sync || fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0) return false;
  errno = error;
  return good;
}

bool QxPrivateFileRemove(const QxPrivateFolder& folder, const char* name) {
  // A file that is already gone counts as removed, so repeating the call does no harm.
  return unlinkat(folder.fd, name, 0) == 0 || errno == ENOENT;
}

bool QxPrivateFileLink(const QxPrivateFolder& from, const char* fromName,
                       const QxPrivateFolder& to, const char* toName) {
  if (linkat(from.fd, fromName, to.fd, toName, 0) == 0) return true;
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return false;
  // Another file system (or no hard links there): an exclusive copy under a
  // name no reader takes for a finished file, renamed once it is whole.
  std::string temporary = std::string(".copy-") + toName;
  int source = openat(from.fd, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return false;
  int target = QxPrivateFileCreate(to, temporary.c_str());
  if (target < 0) {
    int error = errno;
    close(source);
    errno = error;
    return false;
  }
  bool good = CopyFile(source, target);
  int error = errno;
  close(source);
  // The close stands first in the expression so that it also runs after a failed copy.
  good = QxPrivateFileClose(target, true) && good;
  if (good && linkat(to.fd, temporary.c_str(), to.fd, toName, 0) != 0) good = false;
  if (!good) error = errno;
  unlinkat(to.fd, temporary.c_str(), 0);
  errno = error;
  return good;
}

// The event is the close of a descriptor opened without write access, so closing a file that was
// being written is not reported. Needs /proc to be mounted.
bool QxReadWatchOpen(const QxPrivateFolder& folder, QxReadWatch* watch) {
  watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->fd < 0) return false;
  // The folder is named through its own descriptor, so it is the folder we
  // opened that is watched, whatever its path names now.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", folder.fd);
  if (inotify_add_watch(watch->fd, self, IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
    int error = errno;
    close(watch->fd);
    watch->fd = -1;
    errno = error;
    return false;
  }
  return true;
}

// Appends to names without clearing it and reads until the queue is empty. A file closed by
// several readers can appear more than once.
void QxReadWatchPoll(QxReadWatch* watch, std::vector<std::string>* names) {
  if (watch->fd < 0) return;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = read(watch->fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= got;) {
      const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->len > 0 && (event->mask & IN_CLOSE_NOWRITE) != 0) {
        names->push_back(std::string(event->name, strnlen(event->name, event->len)));
      }
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        QxLog(QX_LOG_WARNING, "too many reads of the training folder at once: some learned files stay until the next start");
      }
      // Records vary in length: a 16-byte header followed by a padded name of len bytes, so a name
      // padded to 16 bytes moves the position by 32.
      at += (ssize_t)sizeof(struct inotify_event) + event->len;
    }
  }
}

void QxReadWatchClose(QxReadWatch* watch) {
  if (watch->fd >= 0) close(watch->fd);
  watch->fd = -1;
}

// Returns the previous mask; the mask belongs to the whole process, not to the calling thread.
unsigned QxSetUmask(unsigned mask) { return (unsigned)umask((mode_t)mask); }

bool QxRunsAsRoot() { return geteuid() == 0; }

uint32_t QxProcessId() { return (uint32_t)getpid(); }

bool QxDropPrivileges(const char* user, char* reason, size_t reasonSize) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  int error = getpwnam_r(user, &entry, scratch.data(), scratch.size(), &found);
  if (error != 0 || found == nullptr) {
    SetReason(reason, reasonSize, "no user %s", user);
    return false;
  }
  uid_t uid = found->pw_uid;
  gid_t gid = found->pw_gid;
  // Groups come first and the user last, because setting the groups needs the root rights that
  // setuid gives up.
  if (initgroups(found->pw_name, gid) != 0) {
    SetReason(reason, reasonSize, "cannot take the groups of %s (%s)", user, strerror(errno));
    return false;
  }
  if (setgid(gid) != 0 || setuid(uid) != 0) {
    SetReason(reason, reasonSize, "cannot become %s (%s)", user, strerror(errno));
    return false;
  }
  // Tests that the change is permanent: regaining user 0 must fail, and both ids must be the new
  // one. Skipped when the target user is root itself.
  if (uid != 0 && (setuid(0) == 0 || geteuid() != uid || getuid() != uid)) {
    SetReason(reason, reasonSize, "could take back root after becoming %s", user);
    return false;
  }
  return true;
}

void QxSetStopSignalHook(void (*hook)(int signal)) { gStopSignalHook.store(hook); }

// The process's sigwait: the C library's, followed by the stop hook. Being
// defined in the program, it is the one that every library of the process
// calls.
extern "C" __attribute__((visibility("default"))) int sigwait(const sigset_t* set,
                                                         int* signalNumber) {
  typedef int (*SigwaitFn)(const sigset_t*, int*);
  // RTLD_NEXT finds the definition after this one; a plain lookup could return this function and
  // recurse.
  static SigwaitFn next = (SigwaitFn)dlsym(RTLD_NEXT, "sigwait");
  if (next == nullptr) return ENOSYS;
  int result = next(set, signalNumber);
  if (result != 0) return result;
  void (*hook)(int) = gStopSignalHook.load();
  if (hook != nullptr &&
      (*signalNumber == SIGTERM || *signalNumber == SIGINT || *signalNumber == SIGHUP)) {
    // Runs on the thread that waited, in ordinary context and not in a signal handler, before the
    // caller learns of the signal.
    hook(*signalNumber);
  }
  return result;
}

void QxLogOpen(const char* ident, bool copyToStderr) {
  // openlog may keep the pointer rather than a copy, so ident must stay valid while logging goes
  // on.
  openlog(ident, LOG_PID | LOG_NDELAY | (copyToStderr ? LOG_PERROR : 0), LOG_MAIL);
}

void QxLog(int level, const char* format, ...) {
  char line[kLogLineSize];
  va_list args;
  va_start(args, format);
  // Cuts a longer message to 2047 bytes and a terminator.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LogText(level, line, strlen(line));
}

void QxLogSetThreadTag(const char* tag) {
  if (tag == nullptr) tag = "";
  // Keeps at most 63 bytes of the tag; an empty tag removes the prefix for this thread.
  snprintf(gThreadTag, sizeof gThreadTag, "%s", tag);
}

bool QxLogCaptureStdout() {
  cookie_io_functions_t functions = {};
  functions.write = CaptureWrite;
  FILE* capture = fopencookie(nullptr, "w", functions);
  if (capture == nullptr) return false;
  // Line buffering hands text over at each line feed, while the thread that printed it is still in
  // the call.
  setvbuf(capture, nullptr, _IOLBF, 4096);
  // Text already buffered goes to the old output before the stream is swapped.
  fflush(stdout);
  stdout = capture;
  return true;
}
