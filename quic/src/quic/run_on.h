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

template <typename Executor, typename T>
asio::awaitable<T> run_on(const Executor& executor, asio::awaitable<T> operation) {
  std::optional<T> result = co_await asio::co_spawn(
      executor, detail::in_optional(std::move(operation)), asio::use_awaitable);
  co_return std::move(*result);
}

template <typename Executor>
asio::awaitable<void> run_on(const Executor& executor, asio::awaitable<void> operation) {
  co_await asio::co_spawn(executor, std::move(operation), asio::use_awaitable);
}

}  // namespace lumbrake::quic
