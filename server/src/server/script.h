// The script language of `lumbrake-server script`: what a scripted test peer does on the patch
// stream of one client, one instruction per line.
//
//   send HEX           one frame: the payload's length (8 bytes, little-endian), then the payload
//   raw HEX            the bytes as they are, no framing
//   expect HEX         the next received frame's payload must be exactly HEX
//   expect any         the next received frame may be anything
//   sleep MS           wait MS milliseconds
//   finish             end our side of the stream cleanly
//   reset CODE         reset our side of the stream with application error code CODE
//   close CODE REASON  close the connection with application error code CODE and REASON
//   wait-close         wait until the client closes the connection
//
// `#` starts a comment that runs to the end of the line, wherever it stands; blank lines and
// comment lines are skipped. Words are separated by spaces or tabs, and a line may end in CR.
// HEX is one or more bytes as pairs of hex digits of either case; spaces may separate the
// pairs ("01 00 00 00 00 00 00 00 07"). MS is a decimal number up to kMaxSleep; CODE a decimal
// QUIC error code (below 2^62); REASON the rest of the line without its outer blanks (possibly
// empty, at most kMaxReason bytes). A Ping from the client is always answered, never expected,
// so an `expect` of the Ping payload is refused.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace lumbrake::server::script {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::milliseconds kMaxSleep{3'600'000};
inline constexpr std::size_t kMaxReason = 1024;
inline constexpr std::uint64_t kMaxErrorCode = (std::uint64_t{1} << 62) - 1;

struct Send {
  Bytes payload;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Raw {
  Bytes bytes;
  friend bool operator==(const Raw&, const Raw&) = default;
};
struct Expect {
  std::optional<Bytes> payload;  // nullopt: any frame
  friend bool operator==(const Expect&, const Expect&) = default;
};
struct Sleep {
  std::chrono::milliseconds duration{0};
  friend bool operator==(const Sleep&, const Sleep&) = default;
};
struct Finish {
  friend bool operator==(const Finish&, const Finish&) = default;
};
struct Reset {
  std::uint64_t code = 0;
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct Close {
  std::uint64_t code = 0;
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
struct WaitClose {
  friend bool operator==(const WaitClose&, const WaitClose&) = default;
};

using Instruction = std::variant<Send, Raw, Expect, Sleep, Finish, Reset, Close, WaitClose>;

// One instruction and the number of the line it came from (the first line is 1).
struct Step {
  std::size_t line = 0;
  Instruction instruction;
  friend bool operator==(const Step&, const Step&) = default;
};

using Script = std::vector<Step>;

// The instruction on one line; nullopt for a blank or comment line. The error says what is
// wrong, without the line number.
Result<std::optional<Instruction>> parse_line(std::string_view line);

// Every instruction of `text`. The error is that of the first bad line, prefixed with
// "line N: ".
Result<Script> parse_script(std::string_view text);

// Whether `payload` decodes to the Ping message, which the player answers and never expects.
bool is_ping(std::span<const std::uint8_t> payload);

}  // namespace lumbrake::server::script
