// Start-up of lumbrake-client: the process entry and the steps it runs on the main thread.
//
// In order: collect the argument words (they must be UTF-8), parse them, print the usage
// for -h, take the configuration path (-c), write a new configuration for -i or read the
// existing one, load or create the cache, check for a new build of the client (unless -n), then
// run the window and the worker. Every failure ends the process with the exit
// report ("Error: ..." with its causes) on standard error and status 1. The program writes
// nothing to standard output.
//
// Thread safety: runs on the main thread only.
#pragma once

#include <span>
#include <string>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/main/command_line.h"
#include "common/result.h"

namespace lumbrake::client {

// Exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;       // after an exit report
inline constexpr int kExitBadArguments = 2;  // no argument words, or a word that is not UTF-8

// The process entry: runs start-up and returns the exit status. `argv` holds `argc` words.
int run_client(int argc, const char* const* argv);

// The steps after argument collection; `words[0]` is the program name. Success means the
// process exits with status 0.
Status start(std::span<const std::string> words);

// -i: refuses an existing path (EA004; EA003 when the check fails), else writes the default
// configuration to `path` (EA005) and returns it as the loaded one.
Result<LauncherConfig> init_config(const std::string& path);

// The steps that follow the cache: the self-update check (unless -n; EA007), which may start
// the new build in place of this process with the same `words`, merging -s into
// `need_fullscan`, then the command queue, the event loop (EA008), the worker thread, the window
// until its loop ends (EA009), Quit and the join.
Status run_patcher(std::span<const std::string> words, const Invocation& invocation,
                   const LauncherConfig& config, LauncherCache cache);

}  // namespace lumbrake::client
