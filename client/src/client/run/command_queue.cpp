#include "client/run/command_queue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <utility>

#include "common/mutex.h"

namespace lumbrake::client {

struct CommandQueueState {
  explicit CommandQueueState(std::size_t limit) : capacity(limit) {}

  // Whenever the receiver may have something new to see.
  void wake_receiver() LB_REQUIRES(mutex) {
    if (wake) wake();
  }
  // A sender may queue a command now, or learn that the receiver is gone.
  bool may_send() const LB_REQUIRES(mutex) { return !receiver_alive || queued.size() < capacity; }

  const std::size_t capacity;
  mutable Mutex mutex;
  std::condition_variable room;  // senders wait here while the queue is full
  std::deque<UserCommand> queued LB_GUARDED_BY(mutex);
  std::size_t senders LB_GUARDED_BY(mutex) = 0;
  bool receiver_alive LB_GUARDED_BY(mutex) = true;
  // Set while a receive waits: posts a wake-up to the receiver's executor.
  std::function<void()> wake LB_GUARDED_BY(mutex);
};

CommandQueue make_command_queue(std::size_t capacity) {
  auto state = std::make_shared<CommandQueueState>(capacity);
  return CommandQueue{CommandSender(state), CommandReceiver(state)};
}

CommandSender::CommandSender(std::shared_ptr<CommandQueueState> state) : state_(std::move(state)) {
  const MutexLock lock(state_->mutex);
  ++state_->senders;
}

// Counts as a further sender. The source must still hold a state, so a moved-from sender cannot be
// copied.
CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  // The temporary is counted before the old state is released, so assigning between two senders of
  // one queue takes the count from 2 to 3 and back, never through zero.
  if (this != &other) *this = CommandSender(other);
  return *this;
}

// The count stays the same, since the source is left without a state; its send then returns false
// and its release does nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
  if (!state_) return;
  {
    const MutexLock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_receiver();
  }
  // Only after the unlock: the last owner's reset frees the mutex.
  state_.reset();
}

bool CommandSender::send(UserCommand command) const {
  if (!state_) return false;
  MutexLock lock(state_->mutex);
  while (!state_->may_send()) lock.wait(state_->room);
  if (!state_->receiver_alive) return false;
  state_->queued.push_back(command);
  state_->wake_receiver();
  return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<CommandQueueState> state)
    : state_(std::move(state)) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
  if (!state_) return;
  {
    const MutexLock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->wake = nullptr;
    state_->queued.clear();
  }
  state_->room.notify_all();
  state_.reset();
}

std::optional<std::optional<UserCommand>> CommandReceiver::poll() {
  CommandQueueState& state = *state_;
  std::optional<std::optional<UserCommand>> taken;
  {
    const MutexLock lock(state.mutex);
    if (!state.queued.empty()) {
      taken.emplace(state.queued.front());
      state.queued.pop_front();
    } else if (state.senders == 0) {
      taken.emplace();  // the end of the stream
    }
  }
  if (taken && taken->has_value()) state.room.notify_one();
  return taken;
}

void CommandReceiver::watch(std::function<void()> on_change) {
  if (!state_) return;
  const MutexLock lock(state_->mutex);
  state_->wake = std::move(on_change);
}

asio::awaitable<std::optional<UserCommand>> CommandReceiver::receive() {
  using Clock = asio::steady_timer::clock_type;
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A wake-up moves the signal's expiry to the past: a wait already started ends, and one that
  // starts later ends at once, so no wake-up is lost between the check and the wait.
  auto signal = std::make_shared<asio::steady_timer>(executor);
  CommandQueueState& state = *state_;
  for (;;) {
    signal->expires_at(Clock::time_point::max());
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    {
      MutexLock lock(state.mutex);
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        state.wake = nullptr;
        co_return std::nullopt;
      }
      if (!state.queued.empty()) {
        const UserCommand command = state.queued.front();
        state.queued.pop_front();
        state.wake = nullptr;
        lock.unlock();
        state.room.notify_one();
        co_return command;
      }
      if (state.senders == 0) {
        state.wake = nullptr;
        co_return std::nullopt;
      }
      state.wake = [executor, signal] {
        asio::post(executor, [signal] { signal->expires_at(Clock::time_point::min()); });
      };
    }
    co_await signal->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace lumbrake::client
