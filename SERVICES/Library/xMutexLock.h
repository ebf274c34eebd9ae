// SERVICES/Library/xMutexLock.h: the two lock classes and their error.
// xMutexLock holds the update mutex and raises Exception on every failure;
// MutexLock (over IMutexLock<Mutex*>) holds a Mutex and reports only through
// its state. An abandoned mutex is never left held: both release it before
// they report the failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mutex.h"

// Outcome codes of a wait: 0 failed, 1 held, 2 timed out, 3 abandoned.
int WaitForMutex(QxMutexHandle mutex, uint32_t timeoutMs);

// Writes a handle as a standard text stream writes a pointer (eight upper-case
// hex digits on the 32-bit platform).
std::string FormatHandle(const void* handle);

class Exception {
 public:
  Exception(const std::string& message, const std::string& file, int line);
  Exception(const Exception& other);
  virtual ~Exception();
  virtual std::string message() const;
  virtual std::string file() const;
  virtual int line() const;
  virtual std::string describe() const;

 private:
  std::string message_;
  std::string file_;
  int line_;
};

class xMutexLock {
 public:
  xMutexLock(QxMutexHandle mutex, uint32_t timeoutMs);
  virtual ~xMutexLock() noexcept(false);
  xMutexLock(const xMutexLock&) = delete;
  xMutexLock& operator=(const xMutexLock&) = delete;
  int state() const { return state_; }

 private:
  int state_;
  QxMutexHandle mutex_;
  uint32_t timeout_;
};

class Mutex {
 public:
  // label is not kept; name null makes a new unnamed mutex.
  explicit Mutex(const char* label, const char* name = nullptr);
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  QxMutexHandle handle() const { return handle_; }

 private:
  QxMutexHandle handle_;
};

template <typename Lockable>
class IMutexLock {
 public:
  IMutexLock(Lockable lockable, uint32_t timeoutMs)
      : lockable_(lockable), timeout_(timeoutMs), state_(-1), enabled_(true) {}
  virtual ~IMutexLock() {}
  virtual int acquire() = 0;
  virtual bool release() = 0;

  bool lock() {
    if (enabled_ && state_ != 1) state_ = acquire();
    return state_ == 1;
  }
  bool unlock() {
    if (enabled_ && state_ == 1 && release()) state_ = -2;
    return state_ != 1;
  }
  bool isLocked() const { return state_ == 1; }
  int state() const { return state_; }

 protected:
  Lockable lockable_;
  uint32_t timeout_;
  int state_;
  bool enabled_;
};

class MutexLock : public IMutexLock<Mutex*> {
 public:
  MutexLock(Mutex* mutex, uint32_t timeoutMs, bool lockNow);
  int acquire() override;
  bool release() override;
  ~MutexLock() override;
};
