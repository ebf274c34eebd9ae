// platform/brief_lock.h: taking a std::mutex that guards a section of a
// microsecond or less which many threads pass through.
// A waiter first tries for a while (a few microseconds at most) before it
// sleeps: a sleeping waiter costs a wake-up on the holder's side and, on a
// busy machine, tens of microseconds before it runs again, while every
// thread behind it waits too.
#pragma once

#include <mutex>

#define QX_BRIEF_LOCK_SPINS 128

inline void QxCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Takes mutex; the caller gives it back (std::lock_guard with
// std::adopt_lock, say).
inline void QxLockBriefly(std::mutex& mutex) {
  for (int spin = 0; spin < QX_BRIEF_LOCK_SPINS; spin++) {
    if (mutex.try_lock()) return;
    for (int i = 0; i < 8; i++) QxCpuRelax();
  }
  mutex.lock();
}
