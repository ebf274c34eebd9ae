// platform/posix/session_reads.cpp: the mail server's connections read
// through a buffer.
// libmilter reads each packet of the milter protocol with five system calls
// (a poll for more work, a poll and a read for the length, a poll and a read
// for the rest), and Postfix sends every header with a packet of macros
// before it: a message costs some three hundred calls while the mail server
// waits for the answer. So the program's own accept, read, poll and close
// stand in front of the C library's (exported, so that libmilter reaches
// them): a connection accepted after QxBufferAcceptedReads is read in blocks
// of up to 16 KiB into a buffer of its own and served from it, and a poll of
// it answers at once while bytes wait there. Every other descriptor goes
// straight to the C library. The one thing to know: a descriptor counts as a
// connection from its accept to its close, so every connection must be closed
// with close (libmilter's are); a later accept of the same number starts
// afresh in any case.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/session_reads.h"

namespace {

const int kMaxConnections = 4096;   // descriptors from this number on are not buffered
const size_t kBufferSize = 16384;   // a read at least this large goes straight to the socket

struct Connection {
  std::mutex lock;                    // held by a read, a close and an accept
  std::atomic<bool> buffered{false};
  std::atomic<size_t> waiting{0};     // bytes in the buffer not yet read
  char* data = nullptr;
  size_t at = 0;
};

Connection gConnections[kMaxConnections];
std::atomic<bool> gEnabled{false};

typedef int (*AcceptFn)(int, struct sockaddr*, socklen_t*);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);
typedef int (*CloseFn)(int);

// The C library's functions (or, in a sanitized build, the sanitizer's in
// front of them), found once.
template <typename Fn>
Fn Next(const char* name) {
  return (Fn)dlsym(RTLD_NEXT, name);
}
AcceptFn RealAccept() {
  static AcceptFn next = Next<AcceptFn>("accept");
  return next;
}
ReadFn RealRead() {
  static ReadFn next = Next<ReadFn>("read");
  return next;
}
PollFn RealPoll() {
  static PollFn next = Next<PollFn>("poll");
  return next;
}
CloseFn RealClose() {
  static CloseFn next = Next<CloseFn>("close");
  return next;
}

Connection* BufferedConnection(int fd) {
  if (fd < 0 || fd >= kMaxConnections) return nullptr;
  Connection* connection = &gConnections[fd];
  return connection->buffered.load(std::memory_order_acquire) ? connection : nullptr;
}

bool WaitsToBeRead(const struct pollfd& entry) {
  if ((entry.events & (POLLIN | POLLRDNORM)) == 0) return false;
  Connection* connection = BufferedConnection(entry.fd);
  return connection != nullptr && connection->waiting.load(std::memory_order_acquire) > 0;
}

}  // namespace

void QxBufferAcceptedReads() {
  // Found now, before any session thread runs.
  RealAccept();
  RealRead();
  RealPoll();
  RealClose();
  gEnabled.store(true);
}

extern "C" __attribute__((visibility("default"))) int accept(int socket, struct sockaddr* address,
                                                         socklen_t* length) {
  AcceptFn next = RealAccept();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  int fd = next(socket, address, length);
  if (fd < 0 || fd >= kMaxConnections || !gEnabled.load()) return fd;
  Connection& connection = gConnections[fd];
  std::lock_guard<std::mutex> hold(connection.lock);
  if (connection.data == nullptr) connection.data = new (std::nothrow) char[kBufferSize];
  connection.at = 0;
  connection.waiting.store(0);
  // Without a buffer the connection is simply read unbuffered.
  connection.buffered.store(connection.data != nullptr, std::memory_order_release);
  return fd;
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t size) {
  ReadFn next = RealRead();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  Connection* connection = BufferedConnection(fd);
  if (connection == nullptr) return next(fd, buffer, size);
  std::lock_guard<std::mutex> hold(connection->lock);
  size_t waiting = connection->waiting.load();
  if (!connection->buffered.load() || size == 0) return next(fd, buffer, size);
  if (waiting == 0) {
    if (size >= kBufferSize) return next(fd, buffer, size);
    ssize_t got = next(fd, connection->data, kBufferSize);
    if (got <= 0) return got;
    connection->at = 0;
    waiting = (size_t)got;
  }
  size_t count = size < waiting ? size : waiting;
  memcpy(buffer, connection->data + connection->at, count);
  connection->at += count;
  connection->waiting.store(waiting - count, std::memory_order_release);
  return (ssize_t)count;
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* entries, nfds_t count,
                                                       int timeout) {
  PollFn next = RealPoll();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  nfds_t waiting = 0;
  for (nfds_t i = 0; i < count; ++i) {
    if (WaitsToBeRead(entries[i])) ++waiting;
  }
  if (waiting == 0) return next(entries, count, timeout);
  // Some are ready already: the others are only looked at, not waited for.
  int ready = 0;
  if (waiting < count) {
    ready = next(entries, count, 0);
    if (ready < 0) {
      ready = 0;
      for (nfds_t i = 0; i < count; ++i) entries[i].revents = 0;
    }
  } else {
    for (nfds_t i = 0; i < count; ++i) entries[i].revents = 0;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (!WaitsToBeRead(entries[i])) continue;
    if (entries[i].revents == 0) ++ready;
    entries[i].revents |= (short)(entries[i].events & (POLLIN | POLLRDNORM));
  }
  return ready;
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  CloseFn next = RealClose();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (fd >= 0 && fd < kMaxConnections && gConnections[fd].buffered.load()) {
    Connection& connection = gConnections[fd];
    std::lock_guard<std::mutex> hold(connection.lock);
    connection.buffered.store(false, std::memory_order_release);
    connection.waiting.store(0);
    connection.at = 0;
    delete[] connection.data;
    connection.data = nullptr;
  }
  return next(fd);
}
