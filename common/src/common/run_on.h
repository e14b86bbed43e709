// run_on: runs work on another executor and resumes the awaiting coroutine on its own executor
// with the result, so that the caller's executor goes on with its own work meanwhile. The work is
// an awaitable operation (a connection's, run on its strand) or a blocking call (planning,
// encoding, reading or writing files, run on a thread pool).
//
// Thread safety: the work runs wherever `executor` runs its work, while the calling coroutine
// waits for it; it may use what that coroutine owns, but nothing else that runs on the caller's
// executor meanwhile.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/asio.h"

namespace lumbrake {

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

// An awaitable operation. A caller whose own coroutine runs on `executor` (the same strand)
// awaits the operation in place, with no hand-over to another thread and back: everything the
// operation waits for resumes it on that strand. Being inside the strand at the moment is not
// enough, as a coroutine of another executor may be resumed inline from the strand's work.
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

// A blocking call: `work()` runs on `executor` (a thread pool), as an operation of its own. Name
// `work` before awaiting this (see common/asio.h).
template <typename Work>
  requires std::invocable<Work&>
asio::awaitable<std::invoke_result_t<Work&>> run_on(asio::any_io_executor executor, Work work) {
  auto call = [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); };
  auto operation = call();  // named: see common/asio.h
  co_return co_await run_on(executor, std::move(operation));
}

}  // namespace lumbrake
