// Asio as this project builds it: every file that uses Asio includes this header instead of
// Asio's own, so every translation unit sees the same Asio under the same settings. GCC 12
// reports a false "potential null pointer dereference" inside Asio's scheduler once it is inlined
// into our code; the warning is silenced for Asio's headers only.
//
// Coroutines and GCC 12: a temporary created in a co_await expression (an argument of the
// awaited coroutine call, or a lambda or message built in place) may be destroyed twice. Every
// such value is given a name first and then moved or referred to:
//     auto work = [&] { ... };
//     co_await run_on(blocking, std::move(work));
// Code that does so says "named: see common/asio.h".
//
// Thread safety: not applicable (headers only).
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#pragma GCC diagnostic pop
