#include "client/run/run_events.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace lumbrake::client {
namespace {

// Whether the calling coroutine has been asked to stop. A wait started after the request would
// not see it, so each source looks before it waits.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

RunEvents::RunEvents(MessageChannel& channel, CommandReceiver& commands,
                     Clock::duration ping_period, unsigned first_source)
    : channel_(channel),
      commands_(commands),
      ping_period_(ping_period),
      next_tick_(Clock::now()),
      rotation_(first_source) {}

asio::awaitable<RunEvent> RunEvents::next() {
  const unsigned first = rotation_++;
  const auto holds = [](const Outcome& outcome) { return outcome.has_value(); };
  if (std::none_of(held_.begin(), held_.end(), holds)) co_await wait_for_any(first);
  for (std::size_t i = 0; i < kSources; ++i) {
    Outcome& slot = held_[(first + i) % kSources];
    if (!slot) continue;
    RunEvent event = std::move(*slot);
    slot.reset();
    co_return event;
  }
  // Unreachable: a race ends only once some source has a result.
  throw std::logic_error("no source of the run completed");
}

asio::awaitable<void> RunEvents::wait_for_any(unsigned first) {
  if (stream_ended_) {
    if (first % 2 == 0) return race(wait_tick(), wait_command());
    return race(wait_command(), wait_tick());
  }
  switch (first % 3) {
    case 0:
      return race(wait_tick(), wait_command(), wait_message());
    case 1:
      return race(wait_command(), wait_message(), wait_tick());
    default:
      return race(wait_message(), wait_tick(), wait_command());
  }
}

// One flat group: once the first source completes the others are cancelled and awaited, and
// every one of them that completed with a result all the same (it was already on its way) is
// kept beside the first.
template <typename... Sources>
asio::awaitable<void> RunEvents::race(asio::awaitable<Sources>... sources) {
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(sources), asio::experimental::deferred)...);
  auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // results: the completion order, then an exception and an outcome per source.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (keep(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results)), ...);
  }
  (std::index_sequence_for<Sources...>());
}

void RunEvents::keep(const std::exception_ptr& failure, Outcome& outcome) {
  if (failure) std::rethrow_exception(failure);
  if (!outcome) return;
  if (const auto* received = std::get_if<Received>(&*outcome)) {
    if (received->message && !received->message->has_value()) stream_ended_ = true;
  }
  const std::size_t source = outcome->index();
  held_[source] = std::move(outcome);
}

asio::awaitable<RunEvents::Outcome> RunEvents::wait_tick() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool stopped = co_await cancelled();
  if (stopped) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, next_tick_);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;  // cancelled before the tick was due
  next_tick_ += ping_period_;
  co_return PingTick{};
}

asio::awaitable<RunEvents::Outcome> RunEvents::wait_command() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::optional<UserCommand> command = co_await commands_.receive();
  // A cancelled receive takes no command; the end of the stream it may have seen instead is
  // seen again by the next call.
  const bool stopped = co_await cancelled();
  if (!command && stopped) co_return std::nullopt;
  co_return CommandArrived{command};
}

asio::awaitable<RunEvents::Outcome> RunEvents::wait_message() {
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<std::optional<Message>> message = co_await channel_.receive_message();
  // A cancelled receive leaves what it read in the channel for the next call.
  if (!message && message.error().outermost() == MessageChannel::kCancelled) co_return std::nullopt;
  co_return Received{std::move(message)};
}

}  // namespace lumbrake::client
