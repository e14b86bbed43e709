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
  // One thread: the run and its connection are confined to one strand (below), so further
  // threads could only take that work in turns, each turn a wake-up of another thread. With the
  // pool's default of two threads a core the client spent a quarter more CPU time on a download.
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("failed to start the worker's runtime: {}\n", e.what()));
    return;
  }

  std::promise<Status> outcome;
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
}

}  // namespace lumbrake::client
