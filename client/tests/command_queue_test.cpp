// The command queue between a plain thread (the window) and a coroutine (the patch run).
#include "client/run/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace lumbrake::client {
namespace {

using namespace std::chrono_literals;

// Takes `count` commands (or fewer, when the stream ends) on a strand of a thread pool, as the
// patch run does.
std::vector<std::optional<UserCommand>> receive(CommandReceiver& receiver, int count) {
  // The promise hands the results to the calling thread. get() blocks until the coroutine has
  // stored them, and join() then waits until the pool has nothing left to run, so the locals and
  // the receiver that body holds by reference outlive it.
  asio::thread_pool pool(2);
  std::promise<std::vector<std::optional<UserCommand>>> taken;
  auto body = [&]() -> asio::awaitable<void> {
    std::vector<std::optional<UserCommand>> got;
    for (int i = 0; i < count; ++i) {
      got.push_back(co_await receiver.receive());
      // The empty optional is stored before the loop stops, so a caller sees the end of the stream
      // as the last element.
      if (!got.back()) break;
    }
    taken.set_value(std::move(got));
  };
  asio::co_spawn(asio::make_strand(pool), body, asio::detached);
  auto result = taken.get_future().get();
  pool.join();
  return result;
}

TEST(CommandQueueTest, DeliversInOrderThenEndsWhenEverySenderIsGone) {
  CommandQueue queue = make_command_queue();
  {
    // Moving out of queue.sender leaves both live senders inside this block. Its closing brace
    // drops them, and the stream can end only then.
    const CommandSender sender = std::move(queue.sender);
    const CommandSender copy = sender;
    EXPECT_TRUE(copy.send(UserCommand::StartPatching));
    EXPECT_TRUE(sender.send(UserCommand::Quit));
  }
  // Five are asked for but three come back: two commands, then the empty optional that breaks the
  // loop.
  const auto got = receive(queue.receiver, 5);
  EXPECT_EQ(got, (std::vector<std::optional<UserCommand>>{UserCommand::StartPatching,
                                                          UserCommand::Quit, std::nullopt}));
}

TEST(CommandQueueTest, TheFourthSendWaitsUntilACommandIsTaken) {
  CommandQueue queue = make_command_queue();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.sender.send(UserCommand::StartPatching));
  std::atomic<bool> fourth_sent{false};
  std::thread window([&] {
    EXPECT_TRUE(queue.sender.send(UserCommand::Quit));
    fourth_sent = true;
  });
  // Gives the window thread time to reach its send, which has to block while three commands are
  // queued.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fourth_sent) << "the queue holds three";
  // Exactly four, because queue.sender is still alive and a fifth receive would wait forever. The
  // join comes before the flag is read, since the command can arrive here before the thread has
  // set the flag.
  const auto got = receive(queue.receiver, 4);
  window.join();
  EXPECT_TRUE(fourth_sent);
  EXPECT_EQ(got.back(), UserCommand::Quit);
}

TEST(CommandQueueTest, SendsFailOnceTheReceiverIsGoneAlsoAWaitingOne) {
  CommandQueue queue = make_command_queue();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.sender.send(UserCommand::StartPatching));
  std::promise<bool> waiting_send;
  std::thread window([&] { waiting_send.set_value(queue.sender.send(UserCommand::Quit)); });
  std::this_thread::sleep_for(50ms);
  { const CommandReceiver gone = std::move(queue.receiver); }
  // The block above destroyed the receiver, so the blocked send returns false instead of waiting
  // for room.
  EXPECT_FALSE(waiting_send.get_future().get());
  window.join();
  EXPECT_FALSE(queue.sender.send(UserCommand::Quit));
}

// A receive that loses a race takes nothing: the command is still there for the next one.
TEST(CommandQueueTest, ACancelledReceiveTakesNoCommand) {
  using namespace asio::experimental::awaitable_operators;
  CommandQueue queue = make_command_queue();
  asio::thread_pool pool(2);
  std::promise<std::optional<UserCommand>> after_race;
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The first operand to finish wins and the other is cancelled. Index 0 of the result would be
    // the receive, index 1 is the timer.
    auto race = queue.receiver.receive() || timer.async_wait(asio::use_awaitable);
    const auto first = co_await std::move(race);
    EXPECT_EQ(first.index(), 1u) << "nothing was sent before the timer";
    // Sent while no receive waits.
    queue.sender.send(UserCommand::StartPatching);
    after_race.set_value(co_await queue.receiver.receive());
  };
  // The strand keeps the two sides of the race from running at the same time on the pool's two
  // threads.
  asio::co_spawn(asio::make_strand(pool), body, asio::detached);
  EXPECT_EQ(after_race.get_future().get(), UserCommand::StartPatching);
  pool.join();
}

TEST(CommandQueueTest, AWaitingReceiveWakesForACommandFromAnotherThread) {
  CommandQueue queue = make_command_queue();
  std::thread window([&] {
    // Lets the receive start waiting on the empty queue before the command is sent.
    std::this_thread::sleep_for(50ms);
    queue.sender.send(UserCommand::StartPatching);
    // The last sender dies with this thread's function, which ends the stream for the second
    // receive.
    const CommandSender gone = std::move(queue.sender);
  });
  const auto got = receive(queue.receiver, 3);
  window.join();
  EXPECT_EQ(got,
            (std::vector<std::optional<UserCommand>>{UserCommand::StartPatching, std::nullopt}));
}

}  // namespace
}  // namespace lumbrake::client
