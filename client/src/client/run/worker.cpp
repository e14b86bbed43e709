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
  // Two threads, each for work that goes on while the other waits or works: the run (below, on
  // a strand), which writes the files, and its connection (reading, decrypting and answering
  // packets; the run reads what arrived without a hand-over, see quic/stream.h), which receives
  // the next data while a file is written. More threads could only take that work in turns,
  // each turn a wake-up of another thread. The connection's pool goes last: handles the run's
  // pool may still hold close their connection there.
  std::optional<asio::thread_pool> network;
  std::optional<asio::thread_pool> runtime;
  try {
    network.emplace(1);
    runtime.emplace(1);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("failed to start the worker's runtime: {}\n", e.what()));
    return;
  }

  std::promise<Status> outcome;
  options.network = network->get_executor();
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
  const asio::any_io_executor pool = runtime->get_executor();
  asio::co_spawn(asio::make_strand(pool), std::move(run), report);
  const Status status = outcome.get_future().get();

  if (!status) write_stderr(status.error().outermost() + "\n");
  events->post(feedback::Error{});
  runtime->stop();
  runtime->join();
  runtime.reset();
  network->stop();
  network->join();
}

}  // namespace lumbrake::client
