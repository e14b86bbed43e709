// The threads of the connections' io_context follow the sessions at work: one a session, at
// least one, at most the cap; they grow with a burst of sessions and go again as it ends.
#include "server/runner_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/asio.h"

namespace lumbrake::server {
namespace {

using namespace std::chrono_literals;

TEST(RunnerPoolTest, AThreadASessionFromOneToTheCap) {
  EXPECT_EQ(RunnerPool::threads_for(0, 4), 1u);
  EXPECT_EQ(RunnerPool::threads_for(1, 4), 1u);
  EXPECT_EQ(RunnerPool::threads_for(3, 4), 3u);
  EXPECT_EQ(RunnerPool::threads_for(4, 4), 4u);
  EXPECT_EQ(RunnerPool::threads_for(100, 4), 4u);
  EXPECT_EQ(RunnerPool::threads_for(5, 0), 1u);
}

// Waits, for a few seconds at most, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The threads that run `io` at once: `count` handlers posted together, each waiting until all
// have started or `patience` has passed; the distinct threads they ran on.
std::size_t threads_at_once(asio::io_context& io, std::size_t count,
                            std::chrono::milliseconds patience = 5s) {
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t started = 0;
  std::size_t finished = 0;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < count; ++i) {
    asio::post(io, [&] {
      std::unique_lock lock(mutex);
      ++started;
      threads.insert(std::this_thread::get_id());
      all_in.notify_all();
      all_in.wait_for(lock, patience, [&] { return started == count; });
      ++finished;
      all_in.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  all_in.wait(lock, [&] { return finished == count; });
  return threads.size();
}

TEST(RunnerPoolTest, GrowsWithABurstOfSessionsAndShrinksAsTheyEnd) {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  RunnerPool pool(4);
  std::thread running([&] { pool.run(io); });
  ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));
  // Where one thread runs io, the first handler waits out its patience alone.
  constexpr auto kShort = 300ms;
  EXPECT_EQ(threads_at_once(io, 2, kShort), 1u);

  for (int i = 0; i < 6; ++i) pool.session_started();
  EXPECT_EQ(pool.sessions(), 6u);
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_EQ(threads_at_once(io, 4), 4u);

  // The burst is over: one session is left, and one thread.
  for (int i = 0; i < 5; ++i) pool.session_ended();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 1; })) << pool.threads() << " threads";
  EXPECT_EQ(threads_at_once(io, 3, kShort), 1u);

  // The last one leaves: the pool keeps a thread for what comes next.
  pool.session_ended();
  EXPECT_EQ(pool.sessions(), 0u);
  EXPECT_EQ(threads_at_once(io, 2, kShort), 1u);
  EXPECT_EQ(pool.threads(), 1u);

  // And grows again for the next clients.
  pool.session_started();
  pool.session_started();
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(threads_at_once(io, 2), 2u);

  work.reset();
  io.stop();
  running.join();
  EXPECT_EQ(pool.threads(), 0u);
  // A session that ends once the pool has stopped (as those io_'s destructor destroys) starts
  // nothing.
  pool.session_ended();
  pool.session_started();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(RunnerPoolTest, RunReturnsOnceTheWorkIsDone) {
  asio::io_context io;
  RunnerPool pool(2);
  bool ran = false;
  asio::post(io, [&] { ran = true; });
  pool.run(io);  // runs out of work
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace lumbrake::server
