#include "vcdiff/parallel.h"

#include <system_error>

#include "vcdiff/tuning.h"

namespace lumbrake::vcdiff {

std::size_t helpers_for(std::size_t bytes) {
  return bytes >= tuning::kParallelMin && std::thread::hardware_concurrency() >= 2 ? 1 : 0;
}

JobQueue::JobQueue(std::size_t helpers) {
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // the waiting thread runs what the missing helpers would have
    }
  }
}

JobQueue::~JobQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void JobQueue::post(Job& job) {
  {
    const std::lock_guard lock(mutex_);
    job.done = false;
    if (job.chain) {
      if (*job.chain >= chains_.size()) chains_.resize(*job.chain + 1);
      job.place = chains_[*job.chain].posted++;
    }
    queued_.push_back(&job);
  }
  changed_.notify_one();
}

void JobQueue::wait(const Job& job) {
  std::unique_lock lock(mutex_);
  while (!job.done) {
    if (queued_.empty()) {
      changed_.wait(lock);
    } else {
      run_first(lock);
    }
  }
}

void JobQueue::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    run_first(lock);
  }
}

void JobQueue::run_first(std::unique_lock<std::mutex>& lock) {
  Job* job = queued_.front();
  queued_.pop_front();
  // The job before it in its chain was queued before it, so it is running or done: waiting
  // here, without taking other jobs, cannot wait in a circle. chains_ grows when a later job
  // names a new chain, so it is indexed afresh each time, never held.
  changed_.wait(lock, [&] { return !job->chain || chains_[*job->chain].done == job->place; });
  lock.unlock();
  job->task();
  lock.lock();
  job->done = true;
  if (job->chain) ++chains_[*job->chain].done;
  changed_.notify_all();
}

}  // namespace lumbrake::vcdiff
