#include "client/run/run_events.h"

#include <utility>

namespace lumbrake::client {
namespace {

// The sources, indexed like RunEvent's alternatives.
constexpr unsigned kTick = 0;
constexpr unsigned kCommand = 1;
constexpr unsigned kMessage = 2;
constexpr unsigned kSources = 3;
// The server's source gives messages or, while a frame's data is read, pieces of that data.
static_assert(std::variant_size_v<RunEvent> == kSources + 1);

}  // namespace

RunEvents::RunEvents(MessageChannel& channel, CommandReceiver& commands,
                     Clock::duration ping_period, unsigned first_source)
    : channel_(channel),
      commands_(commands),
      ping_period_(ping_period),
      next_tick_(Clock::now()),
      rotation_(first_source) {}

RunEvents::~RunEvents() {
  if (interrupt_) commands_.watch(nullptr);
}

asio::awaitable<RunEvent> RunEvents::next(std::span<std::uint8_t> data_room) {
  if (!interrupt_) start_watching(co_await asio::this_coro::executor);
  for (;;) {
    const unsigned first = rotation_++;
    for (unsigned i = 0; i < kSources; ++i) {
      const unsigned source = (first + i) % kSources;
      if (source == kTick && Clock::now() >= next_tick_) {
        next_tick_ += ping_period_;
        co_return PingTick{};
      }
      if (source == kCommand) {
        if (std::optional<std::optional<UserCommand>> command = commands_.poll()) {
          co_return CommandArrived{*command};
        }
      }
      if (source == kMessage && !stream_ended_ && channel_.has_input()) break;
    }
    // A message is on its way, or nothing is ready: receive until the message is here or
    // another source becomes ready.
    if (std::optional<RunEvent> received = co_await receive_until_interrupted(data_room)) {
      co_return std::move(*received);
    }
  }
}

void RunEvents::start_watching(const asio::any_io_executor& executor) {
  interrupt_ = std::make_shared<Interrupt>();
  tick_timer_.emplace(executor);
  commands_.watch([executor, weak = std::weak_ptr(interrupt_)] {
    asio::post(executor, [weak] {
      if (auto interrupt = weak.lock()) interrupt->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

void RunEvents::arm_tick() {
  if (armed_tick_ == next_tick_) return;
  armed_tick_ = next_tick_;
  tick_timer_->expires_at(next_tick_);  // a wait for an earlier tick ends, aborted
  tick_timer_->async_wait([weak = std::weak_ptr(interrupt_)](const asio::error_code& error) {
    if (error) return;
    if (auto interrupt = weak.lock()) interrupt->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<std::optional<RunEvent>> RunEvents::receive_until_interrupted(
    std::span<std::uint8_t> room) {
  arm_tick();
  const auto executor = co_await asio::this_coro::executor;
  const auto until_interrupted = [this](auto token) {
    return asio::bind_cancellation_slot(interrupt_->signal.slot(), std::move(token));
  };
  std::optional<RunEvent> received;
  if (stream_ended_) {
    asio::steady_timer never(executor, Clock::time_point::max());
    co_await never.async_wait(until_interrupted(asio::experimental::as_tuple(asio::use_awaitable)));
  } else {
    received =
        co_await asio::co_spawn(executor, receive(room), until_interrupted(asio::use_awaitable));
  }
  // An interruption that comes later finds no wait here (or ends the next one early: harmless).
  interrupt_->signal.slot().clear();
  co_return received;
}

asio::awaitable<std::optional<RunEvent>> RunEvents::receive(std::span<std::uint8_t> room) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A cancelled receive or read leaves what it read in the channel for the next call.
  const auto cancelled = [](const auto& result) {
    return !result && result.error().outermost() == MessageChannel::kCancelled;
  };
  if (channel_.reading_data()) {
    Result<MessageChannel::DataPiece> piece = co_await channel_.read_data(room);
    if (cancelled(piece)) co_return std::nullopt;
    co_return DataReceived{std::move(piece)};
  }
  Result<std::optional<Message>> message = co_await channel_.receive_message();
  if (cancelled(message)) co_return std::nullopt;
  if (message && !message->has_value()) stream_ended_ = true;
  co_return Received{std::move(message)};
}

}  // namespace lumbrake::client
