// on_executor: runs blocking work (planning, encoding, reading or writing files) on another
// executor, a thread pool, and resumes the calling coroutine on its own executor with the result,
// so that the caller's executor (a connection's) goes on with its own work meanwhile.
//
// Thread safety: `work` runs on `executor`'s threads while the calling coroutine waits for it; it
// may use what that coroutine owns, but nothing else that runs on the caller's executor meanwhile.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "common/asio.h"

namespace lumbrake {

// Name `work` before awaiting this (see common/asio.h).
template <typename Work>
asio::awaitable<std::invoke_result_t<Work>> on_executor(asio::any_io_executor executor, Work work) {
  std::optional<std::invoke_result_t<Work>> value;
  co_await asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        value.emplace(work());
        co_return;
      },
      asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace lumbrake
