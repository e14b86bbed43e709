// Notifier: wakes every coroutine waiting on it; the condition-variable of the quic/ strand.
// A waiter re-checks its condition after each wake-up (the wait loop below), so a notification
// that finds no waiter is simply not needed.
//
//   while (!ready()) {
//     const bool woken = co_await notifier.wait();
//     if (!woken) co_return cancelled;
//   }
//
// (The result is kept in a variable on purpose: GCC 12 miscompiles a co_await inside an if
// condition in a loop.)
//
// Thread safety: confined to the strand it was made with; wait() and notify_all() run there.
#pragma once

#include "common/asio.h"

namespace lumbrake::quic {

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  // Suspends until the next notify_all(); false if the waiting coroutine has been cancelled
  // (through its cancellation slot), before the wait or meanwhile.
  asio::awaitable<bool> wait() {
    // A cancellation that came before this wait started would not end it.
    const auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() != asio::cancellation_type::none) co_return false;
    // The wait ends with operation_aborted on notify_all(); that is its purpose.
    ++waiting_;
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    --waiting_;
    const auto after = co_await asio::this_coro::cancellation_state;
    co_return after.cancelled() == asio::cancellation_type::none;
  }

  // Cancelling the timer takes the reactor's lock, so it is skipped when nobody waits (the
  // common case for a notification per packet).
  void notify_all() {
    if (waiting_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;  // never expires: only cancel() ends a wait
  int waiting_ = 0;           // coroutines inside wait()
};

}  // namespace lumbrake::quic
