// The patch run: the one conversation with the patch server that brings the install directory
// up to date.
//
// It connects, opens the patch stream, makes sure the install directory exists, scans it when
// the cache asks for a full scan, announces the manifest, and then waits on three sources at
// once: the ping tick (first at once, then every period; ticks missed while busy come one per
// pass), the window's commands and the server's messages, with no source favoured. It applies
// the operations as they arrive, checks the final digest on Done and records the state in the
// cache file. Progress goes to the window as FeedbackEvents and to standard error as one line
// per event.
//
// Before the first operation of a run changes the install directory, the cache is saved with
// `need_fullscan` set, and only a matching Done saves it clear: a run that stops half-way is
// followed by a full scan.
//
// Thread safety: one coroutine, to be spawned on a strand (the stream, the command receiver and
// the timer race each other and must not run on two threads at once). An operation given to
// `file_work` runs while the run is suspended waiting for it, so the run's state has one user at
// a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/run/command_queue.h"
#include "client/run/feedback.h"
#include "common/asio.h"
#include "common/result.h"
#include "quic/connection.h"

namespace lumbrake::client {

inline constexpr std::chrono::seconds kPingPeriod{25};

struct PatchRunOptions {
  std::chrono::steady_clock::duration ping_period = kPingPeriod;
  quic::TransportSettings transport;
  // Where the operations on the install directory run (a thread pool), while the run waits for
  // them and its connection goes on receiving; unset: on the run's strand.
  asio::any_io_executor file_work;
  // Where the connection runs (a thread of its own), so that receiving and decrypting go on
  // while the run works; unset: on the run's strand.
  asio::any_io_executor network;
};

asio::awaitable<Status> run_patch(LauncherConfig config, LauncherCache cache,
                                  std::unique_ptr<EventProxy> events, CommandReceiver commands,
                                  PatchRunOptions options = {});

}  // namespace lumbrake::client
