#include "client/run/worker.h"

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "client/log.h"

namespace lumbrake::client {

void run_worker(std::unique_ptr<EventProxy> events, LauncherConfig config, LauncherCache cache,
                CommandReceiver commands, PatchRunOptions options) {
  // The run and its connection are confined to one strand (below) on a thread of their own:
  // more threads could only take that work in turns, each turn a wake-up of another thread
  // (with the pool's default of two threads a core the client spent a quarter more CPU time on a
  // download). The run's large file operations go to a second thread, so that the connection
  // receives the next operation's data while a file is written and read back.
  std::optional<asio::thread_pool> runtime;
  std::optional<asio::thread_pool> file_work;
  try {
    runtime.emplace(1);
    file_work.emplace(1);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("failed to start the worker's runtime: {}\n", e.what()));
    return;
  }

  std::promise<Status> outcome;
  options.file_work = file_work->get_executor();
  auto run = run_patch(std::move(config), std::move(cache), events->clone(), std::move(commands),
                       std::move(options));
  const auto report = [&outcome](std::exception_ptr failure, Status status) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        status = ErrorChain::message(fmt::format("patch run failed: {}", e.what()));
      } catch (...) {
        status = ErrorChain::message("patch run failed");
      }
    }
    outcome.set_value(std::move(status));
  };
  // The connection's endpoint takes this strand as its own (quic::Endpoint::client), so the
  // run's stream operations need no hand-over to another strand and back.
  const asio::any_io_executor pool = runtime->get_executor();
  asio::co_spawn(asio::make_strand(pool), std::move(run), report);
  const Status status = outcome.get_future().get();

  if (!status) write_stderr(status.error().outermost() + "\n");
  events->post(feedback::Error{});
  runtime->stop();
  runtime->join();
  file_work->join();  // idle: the run has ended
}

}  // namespace lumbrake::client
