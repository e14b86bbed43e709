// run_on: runs an awaitable operation on another executor (a connection's strand) and hands
// its result back to the awaiting coroutine on that coroutine's own executor.
//
// Thread safety: stateless; the operation runs wherever `executor` runs its work.
#pragma once

#include <optional>
#include <typeinfo>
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

// The executor held by `executor` if it is a T, else null. (any_io_executor's own target()
// does not check the type.)
template <typename T>
const T* executor_as(const asio::any_io_executor& executor) {
  return executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

// Whether `own` (a coroutine's executor) is `executor`.
template <typename Executor>
bool is_executor(const asio::any_io_executor& own, const Executor& executor) {
  const Executor* held = executor_as<Executor>(own);
  return held != nullptr && *held == executor;
}

// A caller whose own coroutine runs on `executor` (the same strand) awaits the operation in
// place, with no hand-over to another thread and back: everything the operation waits for
// resumes it on that strand. Being inside the strand at the moment is not enough, as a
// coroutine of another executor may be resumed inline from the strand's work.
template <typename Executor, typename T>
asio::awaitable<T> run_on(const Executor& executor, asio::awaitable<T> operation) {
  const bool in_place = is_executor(co_await asio::this_coro::executor, executor);
  if (in_place) co_return co_await std::move(operation);
  std::optional<T> result = co_await asio::co_spawn(
      executor, detail::in_optional(std::move(operation)), asio::use_awaitable);
  co_return std::move(*result);
}

template <typename Executor>
asio::awaitable<void> run_on(const Executor& executor, asio::awaitable<void> operation) {
  const bool in_place = is_executor(co_await asio::this_coro::executor, executor);
  if (in_place) {
    co_await std::move(operation);
  } else {
    co_await asio::co_spawn(executor, std::move(operation), asio::use_awaitable);
  }
}

}  // namespace lumbrake::quic
