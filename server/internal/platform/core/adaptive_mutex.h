#pragma once

// A mutex that spins for a moment before it sleeps (glibc's adaptive kind). For locks held for
// a few hundred nanoseconds and taken by every request on two or more cores at once (a
// throttle's count of one address): there a plain mutex sends the second thread to sleep in the
// kernel and wakes it with another system call, each costing more than the wait it spares.
// BasicLockable and Lockable, for std::lock_guard and std::unique_lock.

#include <pthread.h>

namespace halvo::platform {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace halvo::platform
