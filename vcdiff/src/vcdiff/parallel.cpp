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
    const MutexLock lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void JobQueue::post(Job& job) {
  {
    const MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  while (!job.done) {
    if (queued_.empty()) {
      lock.wait(changed_);
    } else {
      run_first(lock);
    }
  }
}

void JobQueue::help() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queued_.empty()) lock.wait(changed_);
    if (stopping_) return;
    run_first(lock);
  }
}

bool JobQueue::may_start(const Job& job) const {
  // chains_ grows when a later job names a new chain, so it is indexed afresh each time, never
  // held.
  return !job.chain || chains_[*job.chain].done == job.place;
}

void JobQueue::run_first(MutexLock& lock) {
  Job* job = queued_.front();
  queued_.pop_front();
  // The job before it in its chain was queued before it, so it is running or done: waiting
  // here, without taking other jobs, cannot wait in a circle.
  while (!may_start(*job)) lock.wait(changed_);
  lock.unlocked([job] { job->task(); });
  job->done = true;
  if (job->chain) ++chains_[*job->chain].done;
  changed_.notify_all();
}

}  // namespace lumbrake::vcdiff
