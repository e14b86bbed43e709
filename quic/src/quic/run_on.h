// run_on: runs an awaitable operation on another executor (a connection's strand) and hands
// its result back to the awaiting coroutine on that coroutine's own executor.
//
// Thread safety: stateless; the operation runs wherever `executor` runs its work.
#pragma once

#include <optional>
#include <utility>

#include "common/asio.h"

namespace lumbrake::quic {

namespace detail {
// co_spawn needs a default-constructible result; an optional carries any T.
template <typename T>
asio::awaitable<std::optional<T>> in_optional(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}
}  // namespace detail

// A caller whose own coroutine runs on `executor` (the same strand) awaits the operation in
// place, with no hand-over to another thread and back: everything the operation waits for
// resumes it on that strand. Being inside the strand at the moment is not enough, as a
// coroutine of another executor may be resumed inline from the strand's work.
template <typename Executor, typename T>
asio::awaitable<T> run_on(const Executor& executor, asio::awaitable<T> operation) {
  const bool in_place = co_await asio::this_coro::executor == asio::any_io_executor(executor);
  if (in_place) co_return co_await std::move(operation);
  std::optional<T> result = co_await asio::co_spawn(
      executor, detail::in_optional(std::move(operation)), asio::use_awaitable);
  co_return std::move(*result);
}

template <typename Executor>
asio::awaitable<void> run_on(const Executor& executor, asio::awaitable<void> operation) {
  const bool in_place = co_await asio::this_coro::executor == asio::any_io_executor(executor);
  if (in_place) {
    co_await std::move(operation);
  } else {
    co_await asio::co_spawn(executor, std::move(operation), asio::use_awaitable);
  }
}

}  // namespace lumbrake::quic
