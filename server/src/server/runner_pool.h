// RunnerPool: the threads that run the connections' io_context, one for each session at work
// at once, from one to `most`. A thread of an io_context that waits is woken for nearly every
// handler posted, so a thread beyond the sessions at work costs wake-ups and serves no one
// (docs/design.md): the pool grows as sessions start and lets threads go as they end.
//
// Thread safety: session_started() and session_ended() may be called from any thread, the
// io_context's own included; run() from one thread, once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace lumbrake::server {

class RunnerPool {
 public:
  // The threads to run for `sessions` at work: one a session, at least one, at most `most`.
  static std::size_t threads_for(std::size_t sessions, std::size_t most);

  explicit RunnerPool(std::size_t most) : most_(most) {}
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  // Runs `io` on the pool's threads, starting with one, and returns once `io` has stopped and
  // every thread has been joined; should the system refuse the first thread, the caller's runs
  // it. Once run() has returned the pool starts no thread.
  void run(asio::io_context& io);

  void session_started();
  void session_ended();

  std::size_t sessions() const;
  std::size_t threads() const;  // running `io` now

 private:
  struct Retire {};  // thrown out of io_.run() by the thread that leaves

  // Adds `change` to sessions_, fits the threads to it and joins those that have left.
  void count(int change);
  // With mutex_ held: starts threads up to what sessions_ wants, or posts a leave() for each
  // one beyond it.
  void fit() LB_REQUIRES(mutex_);
  // On a thread of io_: the thread leaves when the pool has more than it wants.
  void leave();
  void runner();

  const std::size_t most_;
  // Set once by run() before any thread of the pool starts; read by those threads.
  asio::io_context* io_ = nullptr;
  mutable Mutex mutex_;
  std::condition_variable all_ended_;
  std::size_t sessions_ LB_GUARDED_BY(mutex_) = 0;
  std::size_t leaving_ LB_GUARDED_BY(mutex_) = 0;  // leave() posted and not run yet
  // Threads of running_ whose io_->run() has returned.
  std::size_t ended_ LB_GUARDED_BY(mutex_) = 0;
  bool stopped_ LB_GUARDED_BY(mutex_) = false;  // run() is returning: no more threads
  // The threads that run io_ (or ran it, up to ended_), and those that left io_, to join.
  std::vector<std::thread> running_ LB_GUARDED_BY(mutex_);
  std::vector<std::thread> left_ LB_GUARDED_BY(mutex_);
};

}  // namespace lumbrake::server
