// The coders' use of more than one core.
//
// JobQueue runs jobs in the order they were posted, on helper threads of its own and on any
// thread that waits for a job: the decoder inflates the sections of the next windows with it
// while it runs the current one, the encoder compresses the sections of the last windows while
// it matches the next. Jobs of one chain run one after the other (the parts of one stream), the
// others side by side.
//
// Thread safety: a job must touch nothing that another thread uses until it is done.
// A JobQueue is used from one thread (the one that posts and waits); its destructor drops the
// jobs not yet started and returns once the running ones are done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace lumbrake::vcdiff {

// The helper threads worth starting to code `bytes` bytes: one when they are at least 64 KiB
// and the system has a second core, none otherwise.
std::size_t helpers_for(std::size_t bytes);

class JobQueue {
 public:
  struct Job {
    std::function<void()> task;
    // The jobs with the same chain number start each once the one posted before it is done.
    std::optional<std::size_t> chain;

   private:
    friend class JobQueue;
    // Under the queue's mutex_ once posted (the analysis cannot name another object's mutex).
    std::size_t place = 0;  // in its chain
    bool done = false;
  };

  // Starts up to `helpers` threads; with fewer (or none) the waiting thread runs the jobs.
  explicit JobQueue(std::size_t helpers);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `job`, which must stay where it is until it is done or the queue is destroyed.
  void post(Job& job);
  // Returns once `job` is done, running queued jobs on this thread meanwhile.
  void wait(const Job& job);

 private:
  void help() LB_EXCLUDES(mutex_);
  // Takes the first queued job and runs it with `lock` (of mutex_) released.
  void run_first(MutexLock& lock) LB_REQUIRES(mutex_);
  // The job before `job` in its chain is done (or it has no chain).
  bool may_start(const Job& job) const LB_REQUIRES(mutex_);

  // How many jobs of a chain were posted and are done.
  struct Chain {
    std::size_t posted = 0;
    std::size_t done = 0;
  };

  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queued_ LB_GUARDED_BY(mutex_);
  std::vector<Chain> chains_ LB_GUARDED_BY(mutex_);
  bool stopping_ LB_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> helpers_;  // the owning thread's alone
};

}  // namespace lumbrake::vcdiff
