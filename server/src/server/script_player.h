// The player of `lumbrake-server script`: runs a parsed script (script.h) on one client's patch
// stream and records what the client sends.
//
// Instructions run in order, each to its end before the next:
//   - send and raw hand their bytes to the stream; reset and close first wait until the client
//     has acknowledged everything written so far, so that what the script sent before them
//     reaches the client;
//   - expect reads the next frame (8-byte little-endian length, then the payload); a frame
//     whose payload decodes to Ping is recorded and answered with a Pong frame (unless our side
//     of the stream has been finished or reset), then the next frame is read in its place;
//   - wait-close reads frames the same way until the stream ends, then waits for the
//     connection's end, which must be a close by the client.
// So Pings are answered while the script reads, never in the middle of its own bytes.
//
// When the last instruction is done the player waits until the client has acknowledged what
// was written and closes the connection with kScriptDoneCode and kScriptDoneReason; when an
// instruction fails it closes the connection at once with kFailedCode and the failure as the reason
// (nothing happens if the connection has already ended).
//
// The record file gets one line per frame read (frames still unread when the script ends are
// not), in the order of arrival, as lowercase hex of its payload (Pings included), and one
// line for the client's close that wait-close saw: "close CODE REASON" for an application
// close, "transport-close CODE REASON" for a transport close, CODE in decimal, the space and
// REASON left out when it is empty, and in REASON every byte outside printable ASCII, and the
// backslash, written as \xHH.
//
// Thread safety: a play is one task; the RecordFile belongs to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/result.h"
#include "quic/quic_error.h"
#include "server/script.h"
#include "server/serve.h"

namespace lumbrake::server::script {

// The close that ends the connection after the last instruction.
inline constexpr std::uint64_t kScriptDoneCode = 0;
inline constexpr std::string_view kScriptDoneReason = "script done";
// The close after a failed instruction; the reason is the failure's text, cut to
// kMaxFailedReason bytes.
inline constexpr std::uint64_t kFailedCode = 2;
inline constexpr std::size_t kMaxFailedReason = 256;
// The largest frame accepted from the client.
inline constexpr std::uint64_t kMaxReceivedPayload = std::uint64_t{64} << 20;

// The --record file, or nowhere when there is none.
class RecordFile {
 public:
  RecordFile() = default;  // records nothing
  // Creates or truncates the file at `path`.
  static Result<RecordFile> create(const std::filesystem::path& path);

  Status add_payload(std::span<const std::uint8_t> payload);
  Status add_close(const quic::ConnectionClose& close);

 private:
  Status add_line(const std::string& line);

  std::optional<std::ofstream> out_;
};

// Plays `script` on `session`. The error names the line of the instruction that failed
// ("line 7: expected 02, received 07") or the step after the last one.
asio::awaitable<Status> play_script(const Script& script, PatchSession session, RecordFile& record);

}  // namespace lumbrake::server::script
