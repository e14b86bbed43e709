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
// The data of a large AddPath or PatchPath (PatchRunOptions::stream_data_from) goes from the
// stream to the file as it arrives, a piece at a time, while the ping tick and the window's
// commands are served between the pieces; percent_done comes after the data, so its log line is
// written then.
//
// Thread safety: one coroutine, to be spawned on a strand (the stream, the command receiver and
// the timer race each other and must not run on two threads at once).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "client/config/cache.h"
#include "client/config/config.h"
#include "client/run/command_queue.h"
#include "client/run/feedback.h"
#include "client/run/file_operations.h"
#include "client/tuning.h"
#include "common/asio.h"
#include "common/result.h"
#include "quic/connection.h"

namespace lumbrake::client {

inline constexpr std::chrono::seconds kPingPeriod{25};


struct PatchRunOptions {
  std::chrono::steady_clock::duration ping_period = kPingPeriod;
  quic::TransportSettings transport;
  std::uint64_t stream_data_from = tuning::kStreamDataFrom;
  std::size_t data_piece = tuning::kDataPiece;
  PatchOptions patch;
  // Where the connection runs (a thread of its own), so that receiving and decrypting go on
  // while the run works; unset: on the run's strand.
  asio::any_io_executor network;
};

asio::awaitable<Status> run_patch(LauncherConfig config, LauncherCache cache,
                                  std::unique_ptr<EventProxy> events, CommandReceiver commands,
                                  PatchRunOptions options = {});

}  // namespace lumbrake::client
