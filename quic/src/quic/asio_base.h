// The Asio headers quic/ is built on, included once with GCC 12's false "potential null pointer
// dereference" inside Asio's scheduler silenced (it is Asio's code, inlined into ours). Every
// quic/ header includes this before any other Asio header, so a file that includes a quic/
// header first gets Asio's implementation under the same setting.
//
// Thread safety: not applicable (headers only).
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#pragma GCC diagnostic pop
