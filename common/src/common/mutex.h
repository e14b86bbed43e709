// Mutex and MutexLock: std::mutex and a scoped lock of it that clang's thread-safety analysis
// knows (common/thread_annotations.h), so that members marked LB_GUARDED_BY(mutex_) are checked
// to be used only under the lock. libstdc++'s own std::mutex and std::lock_guard carry no such
// attributes.
//
//   mutable Mutex mutex_;
//   std::size_t running_ LB_GUARDED_BY(mutex_) = 0;
//   ...
//   MutexLock lock(mutex_);
//   while (running_ > 0) lock.wait(changed_);  // changed_: a std::condition_variable
//
// A wait on a condition variable goes through the lock (MutexLock::wait), in a loop whose
// condition the caller writes out, so that the analysis sees the guarded members read with the
// mutex held.
//
// Thread safety: a Mutex is shared by the threads it serialises; a MutexLock belongs to the
// thread that made it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace lumbrake {

class LB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its destruction or unlock(), but while it waits and
// while it runs work without it.
class LB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LB_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() LB_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the end of the scope.
  void unlock() LB_RELEASE() { lock_.unlock(); }

  // Runs `work()` with the mutex let go, and takes it again before it returns. The analysis
  // checks `work`, a lambda, as a function of its own that holds nothing.
  template <typename Work>
  void unlocked(Work&& work) {
    lock_.unlock();
    work();
    lock_.lock();
  }

  // Lets the mutex go until `condition` is notified (or the wait ends spuriously), and takes it
  // again before it returns; the mutex is held when it is called.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lumbrake
