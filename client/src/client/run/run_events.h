// RunEvents: what the patch run waits on between its steps: the ping tick, the window's
// commands and the server's messages.
//
// next() hands out one event at a time. When it holds none, it starts one wait on every source
// at once and keeps the result of every source that completed, not only of the first: a
// command taken from the queue or a frame taken from the stream has left its source and exists
// nowhere else, so dropping it would lose it. Held results are handed out one per call before
// anything is waited for again. Both the order in which the waits start and the order in which
// held results are handed out rotate from one call to the next, so no source is favoured.
//
// The first tick is due at once, each later one a period after the one before; ticks missed
// while the caller was busy come at once, one per call. After the stream has reported its end
// once, it is no longer waited on (every later receive would report the end at once).
//
// Thread safety: owned by one coroutine, which must run on a strand: the waits on the three
// sources run side by side. The channel and the receiver must outlive the object.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <variant>

#include "client/run/command_queue.h"
#include "common/asio.h"
#include "common/result.h"
#include "protocol/channel.h"
#include "protocol/messages.h"

namespace lumbrake::client {

// The ping period has passed.
struct PingTick {};
// A command from the window, or nothing when every sender is gone.
struct CommandArrived {
  std::optional<UserCommand> command;
};
// The result of one receive: a message, the end of the stream (nothing) or an error.
struct Received {
  Result<std::optional<Message>> message = std::optional<Message>();
};
using RunEvent = std::variant<PingTick, CommandArrived, Received>;

class RunEvents {
 public:
  using Clock = std::chrono::steady_clock;

  // `first_source` picks where the rotation starts.
  RunEvents(MessageChannel& channel, CommandReceiver& commands, Clock::duration ping_period,
            unsigned first_source = std::random_device()());

  // The next event, waiting for one when none is held.
  asio::awaitable<RunEvent> next();

 private:
  static constexpr std::size_t kSources = std::variant_size_v<RunEvent>;
  // The result of one source's wait: nothing when it was cancelled before it had one.
  using Outcome = std::optional<RunEvent>;

  // Waits on every source until at least one has a result, and keeps each result.
  asio::awaitable<void> wait_for_any(unsigned first);
  template <typename... Sources>
  asio::awaitable<void> race(asio::awaitable<Sources>... sources);
  void keep(const std::exception_ptr& failure, Outcome& outcome);

  asio::awaitable<Outcome> wait_tick();
  asio::awaitable<Outcome> wait_command();
  asio::awaitable<Outcome> wait_message();

  MessageChannel& channel_;
  CommandReceiver& commands_;
  Clock::duration ping_period_;
  Clock::time_point next_tick_;
  unsigned rotation_;
  bool stream_ended_ = false;
  // One slot per source, indexed like RunEvent's alternatives.
  std::array<Outcome, kSources> held_;
};

}  // namespace lumbrake::client
