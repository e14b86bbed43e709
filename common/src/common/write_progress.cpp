/*
 * Publishes a byte count and an end flag in one atomic word; release writes pair with acquire
 * loads, so the reader sees what the writer did before reporting.
 */
#include "common/write_progress.h"

namespace lumbrake {

void WriteProgress::written(std::uint64_t bytes) {
  // Replaces the whole word, kDone included, so done() must come last.
  state_.store(bytes, std::memory_order_release);
  state_.notify_one();
}

void WriteProgress::done() {
  state_.fetch_or(kDone, std::memory_order_release);
  state_.notify_one();
}

std::uint64_t WriteProgress::wait_beyond(std::uint64_t bytes) const {
  std::uint64_t state = state_.load(std::memory_order_acquire);
  while ((state & kDone) == 0 && state <= bytes) {
    state_.wait(state, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
  // A result not above `bytes` means the writer has ended.
  return state & ~kDone;
}

void WriteProgress::wait_done() const {
  std::uint64_t state = state_.load(std::memory_order_acquire);
  while ((state & kDone) == 0) {
    state_.wait(state, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
}

}  // namespace lumbrake
