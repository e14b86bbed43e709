// RunEvents: what the patch run waits on between its steps: the ping tick, the window's
// commands and the server's messages.
//
// next() hands out one event at a time. Each pass looks at the three sources in a rotating
// order that starts at a random one, and takes the first that is ready: the tick when it is
// due, the command queue when it holds a command (or has ended), the channel when it has input.
// Input is then received as a message, which may still wait for the rest of its frame; when no
// source is ready, the pass waits for a message all the same. Such a wait ends early when the
// tick falls due or a command arrives: the receive is cancelled, what it read stays in the
// channel, and the next pass looks again. Nothing is taken from a source that is not handed out
// by the same call, so no command and no frame is lost.
//
// The first tick is due at once, each later one a period after the one before; ticks missed
// while the caller was busy come at once, one per call. After the stream has reported its end
// once, it is no longer read; the passes then wait for the tick or a command only.
//
// Thread safety: owned by one coroutine, which must run on a strand (the interruptions are
// posted to it). The channel and the receiver must outlive the object; the receiver must not be
// used otherwise meanwhile.
#pragma once

#include <chrono>
#include <memory>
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
// The result of one read of the data of a frame received in parts (see MessageChannel).
struct DataReceived {
  Result<MessageChannel::DataPiece> piece = MessageChannel::DataPiece{};
};
using RunEvent = std::variant<PingTick, CommandArrived, Received, DataReceived>;

class RunEvents {
 public:
  using Clock = std::chrono::steady_clock;

  // `first_source` picks where the rotation starts.
  RunEvents(MessageChannel& channel, CommandReceiver& commands, Clock::duration ping_period,
            unsigned first_source = std::random_device()());
  ~RunEvents();
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;

  // The next event, waiting for one when no source is ready. While the channel is reading the
  // data of a frame received in parts, the server's source is that data, read into `data_room`
  // (DataReceived); otherwise its messages (Received).
  asio::awaitable<RunEvent> next(std::span<std::uint8_t> data_room = {});

 private:
  // Ends the current wait early; shared with the handlers that may still run after this object.
  struct Interrupt {
    asio::cancellation_signal signal;
  };

  // The first call: the tick's timer and the command queue's hook, on the caller's strand.
  void start_watching(const asio::any_io_executor& executor);
  // Sets the tick's timer for the next tick unless it is set for it already.
  void arm_tick();
  // A message or a piece of data, or nothing when the wait was interrupted (or the stream had
  // ended before).
  asio::awaitable<std::optional<RunEvent>> receive_until_interrupted(std::span<std::uint8_t> room);
  asio::awaitable<std::optional<RunEvent>> receive(std::span<std::uint8_t> room);

  MessageChannel& channel_;
  CommandReceiver& commands_;
  Clock::duration ping_period_;
  Clock::time_point next_tick_;
  unsigned rotation_;
  bool stream_ended_ = false;
  std::shared_ptr<Interrupt> interrupt_;
  std::optional<asio::steady_timer> tick_timer_;
  Clock::time_point armed_tick_ = Clock::time_point::max();  // what tick_timer_ waits for
};

}  // namespace lumbrake::client
