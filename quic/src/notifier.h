// Notifier: wakes every coroutine waiting on it; the condition-variable of the quic/ strand.
// A waiter re-checks its condition after each wake-up (the wait loop below), so a notification
// that finds no waiter is simply not needed.
//
//   while (!ready()) co_await notifier.wait();
//
// Thread safety: confined to the strand it was made with; wait() and notify_all() run there.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace lumbrake::quic {

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  // Suspends until the next notify_all() (or until the waiting coroutine is cancelled).
  asio::awaitable<void> wait() {
    auto [ignored] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ignored;
  }

  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;  // never expires: only cancel() ends a wait
};

}  // namespace lumbrake::quic
