/*
 * Takes the process from raw arguments to a running window and back to an exit status. run_client
 * turns argv into text for start, which parses it, obtains configuration and cache, and hands both
 * to run_patcher. Errors travel upward as return values to run_client, which prints them, except
 * that a failed window loop reports and ends the process on the spot. The main thread keeps the
 * window while a second thread owns the cache and the receiving end of the command queue.
 */
#include "client/main/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/error_codes.h"
#include "client/log.h"
#include "client/run/worker.h"
#include "client/self_update/self_update.h"
#include "client/utf8_text.h"
#include "client/window/status_window.h"

namespace lumbrake::client {

namespace {

// The argument words as UTF-8 text. The first is the program name, so there must be one.
Result<std::vector<std::string>> collect_words(int argc, const char* const* argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    return ErrorChain::message("started without any argument words, not even a program name");
  }
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i] != nullptr ? argv[i] : "";
    if (!is_utf8_text(word)) {
      // The index counts the program name as 0, so for "prog -c" followed by a malformed word the
      // message names argument 2.
      return ErrorChain::message(
          fmt::format("argument {} is not valid UTF-8: \"{}\"", i, escape_for_display(word)));
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

int run_client(int argc, const char* const* argv) {
  Result<std::vector<std::string>> words = collect_words(argc, argv);
  if (!words) {
    write_stderr(words.error().exit_report());
    return kExitBadArguments;
  }
  Status started = start(*words);
  if (!started) {
    write_stderr(started.error().exit_report());
    return kExitFailure;
  }
  return kExitSuccess;
}

Status start(std::span<const std::string> words) {
  Result<Invocation> parsed = parse_command_line(words);
  if (!parsed) {
    write_stderr(usage_message(words[0]));
    return coded_message(Code::kEA001, parsed.error().outermost());
  }
  const Invocation& invocation = *parsed;
  if (invocation.help) {
    write_stderr(usage_message(invocation.program));
    return {};
  }
  if (!invocation.config_path) return coded_message(Code::kEA002);
  const std::string& config_path = *invocation.config_path;

  // init_config has already put its own code on its errors, so only read_config gets one here.
  LB_ASSIGN_OR_RETURN(LauncherConfig config,
                      invocation.init ? init_config(config_path)
                                      : read_config(config_path).context(context_of(Code::kEA006)));
  LB_ASSIGN_OR_RETURN(LauncherCache cache,
                      load_or_create_cache().context(context_of(Code::kEA040)));
  return run_patcher(words, invocation, config, std::move(cache));
}

Result<LauncherConfig> init_config(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return coded_message(Code::kEA004);
  // Only ENOENT counts as a free path; after another failure, such as EACCES on a parent
  // directory, a file may still be there.
  if (errno != ENOENT) return ErrorChain::from_errno(errno).context(context_of(Code::kEA003));
  LB_ASSIGN_OR_RETURN(LauncherConfig config, default_config().context(context_of(Code::kEA005)));
  LB_TRY(write_config(path, config).context(context_of(Code::kEA005)));
  return config;
}

Status run_patcher(std::span<const std::string> words, const Invocation& invocation,
                   const LauncherConfig& config, LauncherCache cache) {
  if (!invocation.no_update) {
    // Either no new build is needed, or this fails, or the process becomes the new build.
    LB_TRY(run_self_update(config, cache, words).context(context_of(Code::kEA007)));
  }
  // Must precede the move of the cache into the worker. Without -s, a full scan already requested
  // in the cache stays requested.
  cache.need_fullscan = cache.need_fullscan || invocation.scan;

  CommandQueue queue = make_command_queue();
  // The loop outlives the window: SDL is shut down after the window is gone.
  LB_ASSIGN_OR_RETURN(EventLoop loop, EventLoop::create().context(context_of(Code::kEA008)));
  StatusWindow window(queue.sender);

  std::thread worker;
  try {
    // The thread gets its own copy of config and takes over cache and receiver, so those two must
    // not be used below.
    worker = std::thread(run_worker, loop.proxy(), config, std::move(cache),
                         std::move(queue.receiver), PatchRunOptions{});
  } catch (const std::system_error& e) {
    return ErrorChain::message(e.what()).context("failed to spawn thread");
  }

  Status ran = window.run(loop);
  if (!ran) {
    // The worker is not waited for: report and end the process at once, before anything is
    // torn down under the running worker.
    write_stderr(std::move(ran).error().context(context_of(Code::kEA009)).exit_report());
    // Returning here would destroy a joinable std::thread, which calls std::terminate.
    std::_Exit(kExitFailure);
  }
  // Waits while the queue is full. If the worker has already dropped its receiver, send returns
  // false and the join still follows; it must finish before loop, whose proxy the worker holds, is
  // destroyed.
  queue.sender.send(UserCommand::Quit);
  worker.join();
  return {};
}

}  // namespace lumbrake::client
