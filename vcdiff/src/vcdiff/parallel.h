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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  void help();
  // Takes the first queued job and runs it with `lock` released.
  void run_first(std::unique_lock<std::mutex>& lock);

  // How many jobs of a chain were posted and are done.
  struct Chain {
    std::size_t posted = 0;
    std::size_t done = 0;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queued_;
  std::vector<Chain> chains_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace lumbrake::vcdiff
