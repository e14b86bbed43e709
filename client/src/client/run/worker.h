// The worker thread's body: builds a multi-threaded Asio runtime, blocks on the patch run,
// reports its outcome and shuts the runtime down.
//
// Thread safety: runs on a thread of its own; it shares nothing with the window but the event
// proxy and the command queue.
#pragma once

#include <memory>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/run/command_queue.h"
#include "client/run/feedback.h"
#include "client/run/patch_run.h"

namespace lumbrake::client {

// After the run, an error's outermost message goes to standard error; then Error is posted
// whatever the outcome. If the runtime cannot be built, a diagnostic goes to standard error and
// nothing is posted.
void run_worker(std::unique_ptr<EventProxy> events, LauncherConfig config, LauncherCache cache,
                CommandReceiver commands, PatchRunOptions options = {});

}  // namespace lumbrake::client
