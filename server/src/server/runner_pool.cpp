#include "server/runner_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace lumbrake::server {
namespace {

// The pool whose thread this is, if any.
thread_local const RunnerPool* this_threads_pool = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

std::size_t RunnerPool::threads_for(std::size_t sessions, std::size_t most) {
  return std::clamp<std::size_t>(sessions, 1, std::max<std::size_t>(most, 1));
}

void RunnerPool::run(asio::io_context& io) {
  bool started = false;
  {
    const MutexLock lock(mutex_);
    io_ = &io;
    fit();
    started = !running_.empty();
  }
  if (!started) io.run();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    while (ended_ != running_.size()) lock.wait(all_ended_);
    stopped_ = true;
    threads.swap(running_);
    std::move(left_.begin(), left_.end(), std::back_inserter(threads));
    left_.clear();
    ended_ = 0;
  }
  join_all(threads);
}

void RunnerPool::session_started() { count(1); }

void RunnerPool::session_ended() { count(-1); }

void RunnerPool::count(int change) {
  std::vector<std::thread> left;
  {
    const MutexLock lock(mutex_);
    sessions_ += static_cast<std::size_t>(change);
    fit();
    left.swap(left_);
  }
  join_all(left);
}

std::size_t RunnerPool::sessions() const {
  const MutexLock lock(mutex_);
  return sessions_;
}

std::size_t RunnerPool::threads() const {
  const MutexLock lock(mutex_);
  return running_.size() - ended_;
}

void RunnerPool::fit() {
  if (stopped_ || io_ == nullptr) return;
  const std::size_t wanted = threads_for(sessions_, most_);
  // Should the system refuse a thread, those started so far do the work.
  while (running_.size() < wanted) {
    try {
      running_.emplace_back([this] { runner(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  while (running_.size() > wanted + leaving_) {
    ++leaving_;
    asio::post(*io_, [this] { leave(); });
  }
}

void RunnerPool::leave() {
  MutexLock lock(mutex_);
  --leaving_;
  if (this_threads_pool != this || stopped_ || running_.size() <= threads_for(sessions_, most_)) {
    return;
  }
  const auto self = std::find_if(running_.begin(), running_.end(), [](const std::thread& thread) {
    return thread.get_id() == std::this_thread::get_id();
  });
  left_.push_back(std::move(*self));
  running_.erase(self);
  lock.unlock();
  throw Retire{};
}

void RunnerPool::runner() {
  this_threads_pool = this;
  try {
    io_->run();
  } catch (const Retire&) {
    return;  // it has moved itself to left_
  }
  const MutexLock lock(mutex_);
  ++ended_;
  all_ended_.notify_all();
}

}  // namespace lumbrake::server
