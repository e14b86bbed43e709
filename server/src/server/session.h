// The patch conversation from the server's side, on one client's patch stream:
//
//   client: CurrentManifest   ->  server plans, answers PatchesReady{patch_bytes, total_bytes}
//   client: SendPatches       ->  server sends every operation (RmPath, AddPath, PatchPath) with
//                                 percent_done counting the bytes sent against patch_bytes, then
//                                 Done{full_download_percent, the release's manifest digest}
//   client: Ping              ->  Pong (at any time)
//   client closes the connection ("client is done"): the session ends.
//
// A client that sends SendPatches before its manifest, or any message a client never sends,
// gets an Error message and may go on. A client that stays idle past `idle_timeout` before
// SendPatches (or after Done) is closed. Planning, delta encoding and file reading run on
// `blocking`, so a slow client never holds up the others.
//
// Thread safety: each session is one task on the connection's executor; the context is shared
// read-only between sessions (the release is swapped as a whole by the caller).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "server/planner.h"
#include "server/release.h"
#include "server/serve.h"

namespace lumbrake::server {

struct SessionContext {
  // The release to serve a client that sends its manifest now.
  std::function<std::shared_ptr<const Release>()> release;
  DeltaSource* deltas = nullptr;
  asio::any_io_executor blocking;
  // How many deltas one plan may encode at once.
  std::size_t encode_threads = 1;
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // Receives one line per event, without the line break.
  std::function<void(const std::string&)> log;
};

// The percent of `part` in `whole`, rounded down; 100 when `whole` is 0.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole);

asio::awaitable<void> serve_patches(PatchSession session,
                                    std::shared_ptr<const SessionContext> context);

}  // namespace lumbrake::server
