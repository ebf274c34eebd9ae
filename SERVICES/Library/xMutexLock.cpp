// SERVICES/Library/xMutexLock.cpp: the lock classes and their error.
// xMutexLock raises Exception with fixed texts and line numbers that the
// host's operators know from their logs: keep the texts and the lines (78,
// 85, 93, 134) as they are. An abandoned mutex is owned by the waiter that
// found it, so both lock classes give it back before they report the failure.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include "SERVICES/Library/xMutexLock.h"
#include "platform/mutex.h"
#include "platform/system.h"

namespace {

const char kLockFile[] = "..\\SERVICES\\Library\\xMutexLock";

}  // namespace

int WaitForMutex(QxMutexHandle mutex, uint32_t timeoutMs) {
  if (mutex == nullptr) return 0;
  switch (QxWaitForMutex(mutex, timeoutMs)) {
    case QX_WAIT_OBJECT_0:
      return 1;
    case QX_WAIT_TIMEOUT:
      return 2;
    case QX_WAIT_ABANDONED:
      return 3;
    default:
      return 0;
  }
}

std::string FormatHandle(const void* handle) {
#if UINTPTR_MAX == 0xFFFFFFFFu
  // The 32-bit Windows runtime writes a pointer as eight upper-case digits.
  char text[16];
  std::snprintf(text, sizeof(text), "%08X",
                static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle)));
  return text;
#else
  std::ostringstream stream;
  stream << handle;
  return stream.str();
#endif
}

Exception::Exception(const std::string& message, const std::string& file, int line)
    : message_(message), file_(file), line_(line) {}

Exception::Exception(const Exception& other)
    : message_(other.message_), file_(other.file_), line_(other.line_) {}

Exception::~Exception() {}

std::string Exception::message() const { return message_; }

std::string Exception::file() const { return file_; }

int Exception::line() const { return line_; }

std::string Exception::describe() const {
  std::string text;
  if (!message_.empty()) {
    text += message_;
    text += " ";
  }
  if (!file_.empty()) {
    text += "(";
    text += file_;
    if (line_ > 0) {
      text += ":";
      text += std::to_string(line_);
    }
    text += ")";
  }
  return text;
}

xMutexLock::xMutexLock(QxMutexHandle mutex, uint32_t timeoutMs)
    : state_(0), mutex_(mutex), timeout_(timeoutMs) {
  if (mutex_ == nullptr) {
    state_ = 1;  // nothing to lock
    return;
  }
  int outcome = WaitForMutex(mutex_, timeout_);
  uint32_t error = QxLastError();
  switch (outcome) {
    case 1:
      state_ = 1;
      return;
    case 2:
      throw Exception("Failed to lock mutex " + FormatHandle(mutex_) + ": request timed out",
                      kLockFile, 78);
    case 3:
      // The wait made this thread the owner; never leave it held.
      QxReleaseMutex(mutex_);
      throw Exception("Mutex " + FormatHandle(mutex_) + " was abandoned by another thread",
                      kLockFile, 85);
    default:
      throw Exception("Failed to lock mutex " + FormatHandle(mutex_) + " with error " +
                          std::to_string(error),
                      kLockFile, 93);
  }
}

xMutexLock::~xMutexLock() noexcept(false) {
  if (mutex_ == nullptr) return;
  if (QxReleaseMutex(mutex_) != 0) {
    state_ = -2;
    return;
  }
  uint32_t error = QxLastError();
  // Raising while another exception unwinds would end the process.
  if (std::uncaught_exceptions() > 0) return;
  throw Exception("Failed to unlock mutex " + FormatHandle(mutex_) + " with error " +
                      std::to_string(error),
                  kLockFile, 134);
}

Mutex::Mutex(const char* label, const char* name) : handle_(nullptr) {
  (void)label;  // a label for readers of the code only
  handle_ = QxCreateMutex(name);
}

Mutex::~Mutex() {
  if (handle_ != nullptr) {
    QxCloseMutex(handle_);
    handle_ = nullptr;
  }
}

MutexLock::MutexLock(Mutex* mutex, uint32_t timeoutMs, bool lockNow)
    : IMutexLock<Mutex*>(mutex, timeoutMs) {
  if (lockNow) lock();
}

int MutexLock::acquire() {
  if (lockable_ == nullptr) return 0;
  int outcome = WaitForMutex(lockable_->handle(), timeout_);
  if (outcome == 3) {
    // Owned now, but whatever it guarded may be half done: give it back and
    // report the failure.
    QxReleaseMutex(lockable_->handle());
  }
  return outcome;
}

bool MutexLock::release() {
  if (lockable_ == nullptr || lockable_->handle() == nullptr) return false;
  return QxReleaseMutex(lockable_->handle()) != 0;
}

MutexLock::~MutexLock() { unlock(); }
