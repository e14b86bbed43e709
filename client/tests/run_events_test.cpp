// The patch run's event sources when several complete together: every command taken from the
// queue and every frame taken from the stream is handed out exactly once, whichever source
// completes first, and the run reaches its end every time. Each case is repeated over every
// rotation many times, on a strand of a thread pool as in the real run.
#include "client/run/run_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>

#include "common/asio.h"
#include "test_support/memory_stream.h"

namespace lumbrake::client {
namespace {

using namespace std::chrono_literals;
using test_support::MemoryDuplex;

constexpr int kRepetitions = 1000;  // per rotation
// A case whose events are all handed out needs at most this many passes; one that loses an
// event sees only ticks from then on.
constexpr int kMaxPasses = 8;
constexpr auto kPingPeriod = 5ms;

// What a first pass starts with.
struct Situation {
  std::string name;
  std::vector<UserCommand> queued;  // sent before the first pass
  bool kept_frame;                  // a Pong left in the channel by a cancelled receive
};

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

// The commands and messages the passes handed out, in order (ticks aside), and whether that was
// everything before kMaxPasses ran out.
struct Handed {
  std::vector<UserCommand> commands;
  std::vector<Message> messages;
  bool complete = false;
};

// One end of the patch stream: the run's channel and the server's, over memory pipes.
struct Link {
  explicit Link(const asio::any_io_executor& executor) : pipes(executor) {}
  MemoryDuplex pipes;
  MessageChannel run{pipes.a_writer(), pipes.a_reader()};
  MessageChannel server{pipes.b_writer(), pipes.b_reader()};
};

// Leaves a frame in the run's channel the way a lost race does: a receive waits on the empty
// stream, the frame arrives, and the receive is cancelled before it runs again.
asio::awaitable<void> keep_a_frame(Link& link, const Message& message) {
  const auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  asio::steady_timer finished(executor, asio::steady_timer::time_point::max());
  Result<std::optional<Message>> first = std::optional<Message>();
  auto receive = [&]() -> asio::awaitable<void> { first = co_await link.run.receive_message(); };
  asio::co_spawn(executor, receive,
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](const std::exception_ptr&) { finished.cancel(); }));
  co_await link.pipes.b_to_a->wait_for_blocked_reader();
  const Status sent = co_await link.server.send_message(message);
  EXPECT_TRUE(sent);
  cancel.emit(asio::cancellation_type::terminal);
  co_await finished.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(first) << "the receive was not cancelled";
}

asio::awaitable<Handed> first_passes(const Situation& situation, unsigned rotation) {
  const auto executor = co_await asio::this_coro::executor;
  Link link(executor);
  CommandQueue queue = make_command_queue();
  for (const UserCommand command : situation.queued) EXPECT_TRUE(queue.sender.send(command));
  if (situation.kept_frame) co_await keep_a_frame(link, msg::Pong{});

  RunEvents events(link.run, queue.receiver, kPingPeriod, rotation);
  Handed handed;
  const auto all_handed = [&] {
    return handed.commands.size() == situation.queued.size() &&
           handed.messages.size() == (situation.kept_frame ? 1u : 0u);
  };
  for (int pass = 0; pass < kMaxPasses && !handed.complete; ++pass) {
    RunEvent event = co_await events.next();
    if (auto* arrived = std::get_if<CommandArrived>(&event)) {
      EXPECT_TRUE(arrived->command.has_value()) << "the queue has a sender";
      if (arrived->command) handed.commands.push_back(*arrived->command);
    }
    if (auto* received = std::get_if<Received>(&event)) {
      EXPECT_TRUE(received->message) << received->message.error().to_string();
      if (received->message && received->message->has_value()) {
        handed.messages.push_back(**received->message);
      }
    }
    if (all_handed()) handed.complete = true;
  }
  co_return handed;
}

std::string situation_name(const ::testing::TestParamInfo<Situation>& situation) {
  return situation.param.name;
}

class RunEventsTest : public ::testing::TestWithParam<Situation> {};

TEST_P(RunEventsTest, EveryTakenCommandAndFrameIsHandedOutOnce) {
  const Situation& situation = GetParam();
  asio::thread_pool pool(2);
  const auto strand = asio::make_strand(pool);
  int incomplete = 0;
  for (unsigned rotation = 0; rotation < 3; ++rotation) {
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
      std::future<Handed> result =
          asio::co_spawn(strand, first_passes(situation, rotation), asio::use_future);
      ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "rotation " << rotation;
      const Handed handed = result.get();
      if (!handed.complete) {
        ++incomplete;
        continue;
      }
      ASSERT_EQ(handed.commands, situation.queued) << "rotation " << rotation;
      if (situation.kept_frame) {
        EXPECT_EQ(handed.messages.at(0), Message(msg::Pong{}));
      }
    }
  }
  EXPECT_EQ(incomplete, 0) << "first passes that lost a command or a frame, of "
                           << 3 * kRepetitions;
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Situations, RunEventsTest,
                         ::testing::Values(
                             // The window was closed while the run connected or scanned.
                             Situation{"QuitQueuedWithTheFirstTickDue", {UserCommand::Quit}, false},
                             Situation{
                                 "KeptFrameAndQueuedCommand", {UserCommand::StartPatching}, true},
                             Situation{"KeptFrameAndTwoQueuedCommands",
                                       {UserCommand::StartPatching, UserCommand::StartPatching},
                                       true}),
                         situation_name);

// A receive that waits for the rest of a frame ends when a command arrives and when the tick
// falls due; the bytes it read stay in the channel, and the frame comes whole with the rest.
TEST(RunEventsWait, ACommandAndTheTickEndAWaitForTheRestOfAFrame) {
  asio::thread_pool pool(2);
  CommandQueue queue = make_command_queue();
  std::thread sender;
  auto run = [&]() -> asio::awaitable<void> {
    Link link(co_await asio::this_coro::executor);
    RunEvents events(link.run, queue.receiver, 300ms, 0);  // tick, command, message
    EXPECT_TRUE(std::holds_alternative<PingTick>(co_await events.next()));  // due at once

    EXPECT_TRUE(co_await link.server.send_message(msg::Pong{}));
    const std::vector<std::uint8_t> frame = link.pipes.b_to_a->take_unread();
    EXPECT_GT(frame.size(), 5u);
    if (frame.size() <= 5) co_return;
    link.pipes.b_to_a->push(std::span(frame).first(5));  // less than the frame header
    sender = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(queue.sender.send(UserCommand::StartPatching));
    });
    const RunEvent command = co_await events.next();
    EXPECT_TRUE(std::holds_alternative<CommandArrived>(command) &&
                std::get<CommandArrived>(command).command == UserCommand::StartPatching)
        << "event " << command.index();

    const auto before_tick = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<PingTick>(co_await events.next()));
    EXPECT_GE(std::chrono::steady_clock::now() - before_tick, 100ms) << "the tick came early";

    link.pipes.b_to_a->push(std::span(frame).subspan(5));
    const RunEvent received = co_await events.next();
    const auto* message = std::get_if<Received>(&received);
    EXPECT_TRUE(message != nullptr && message->message &&
                *message->message == std::optional<Message>(msg::Pong{}))
        << "event " << received.index();
  };
  std::future<void> done = asio::co_spawn(asio::make_strand(pool), run, asio::use_future);
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  if (sender.joinable()) sender.join();
  EXPECT_TRUE(finished) << "a wait was not ended by the command or the tick";
  if (!finished) pool.stop();
  pool.join();
  if (finished) done.get();
}

}  // namespace
}  // namespace lumbrake::client
