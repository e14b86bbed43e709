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
// gets an Error message and may go on. Planning runs on `blocking`, and so does a file read that
// would wait for the disk (what the page cache holds is read at once, on the session's own
// thread), so that no session holds up the others' threads.
//
// The deltas a plan wants that are not stored yet (at most `encodes_per_session`, planner.h) are
// encoded on the delta cache's threads while the session waits, sharing them and their memory
// with every other session; a pair another session has asked for is encoded once for both. A
// client that leaves meanwhile lets go of its encodes, which stop unless another session waits
// for them too. A delta that is gone by the time it is sent (made room for in the cache) is sent
// as the whole file.
//
// What one session may cost is bounded whatever its client does:
//   - its manifest: manifest_limits() of the release, beyond which the frame or the manifest is
//     refused;
//   - a frame once begun must be whole within `frame_timeout`;
//   - what it sends must be taken: a write the client takes nothing of for `stall_timeout` ends
//     the session;
//   - a client that sends no whole message for `idle_timeout` is closed (a client at the offer
//     pings, and stays);
//   - the decoder's buffers go back once the manifest is in, and an allocation that fails ends
//     the session at once.
// A protocol violation (a frame too large or undecodable, a manifest beyond its limit) is told
// to the client as an Error with what was wrong, then the connection closes with
// kProtocolErrorCode and the same reason; a client too slow is closed with kTooSlowCode. A
// client that finishes its side of the stream is closed once it has acknowledged what was sent.
// The session marks its connection busy from the manifest to the offer and while it sends the
// operations, idle otherwise (quic::Connection::set_idle), and idle too while its client has
// taken nothing it sends for `held_up_idle`.
//
// Thread safety: each session is one task on the connection's executor; the context is shared
// read-only between sessions (the release is swapped as a whole by the caller).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "server/delta_cache.h"
#include "server/metrics.h"
#include "server/planner.h"
#include "server/release.h"
#include "server/serve.h"

namespace lumbrake::server {

struct SessionContext {
  // The release to serve a client that sends its manifest now.
  std::function<std::shared_ptr<const Release>()> release;
  // Where plans find the stored deltas, and what encodes the ones they want.
  DeltaSource* deltas = nullptr;
  DeltaCache* encoder = nullptr;
  asio::any_io_executor blocking;
  // How many deltas that are not stored yet one session may have encoded.
  std::size_t encodes_per_session = 4;
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // A session at work whose client has taken nothing it sends for this long counts as idle
  // until the client takes something: a full server may close it to make room.
  std::chrono::milliseconds held_up_idle{std::chrono::seconds(5)};
  // Receives one line per event, without the line break.
  std::function<void(const std::string&)> log;
  // Told of each session's start and end, what it sends and the operations; may be null.
  ServerMetrics* metrics = nullptr;
};

// What a client's manifest may hold against `release`: kManifestFactor times the entries and the
// path bytes of the largest manifest of the release and its previous ones, and
// kSpareManifestEntries entries (of kSparePathBytes each) more for files of the client's own;
// and the largest frame such a manifest takes.
struct ManifestLimits {
  std::uint64_t entries = 0;
  std::uint64_t path_bytes = 0;
  std::uint64_t frame_bytes = 0;
};
inline constexpr std::uint64_t kManifestFactor = 4;
inline constexpr std::uint64_t kSpareManifestEntries = 4096;
inline constexpr std::uint64_t kSparePathBytes = 64;
ManifestLimits manifest_limits(const Release& release);

// The percent of `part` in `whole`, rounded down; 100 when `whole` is 0.
std::uint8_t percent_of(std::uint64_t part, std::uint64_t whole);

asio::awaitable<void> serve_patches(PatchSession session,
                                    std::shared_ptr<const SessionContext> context);

}  // namespace lumbrake::server
