// The server's settings that rest on measurements, each with its reason; docs/design.md gives
// the runs behind them.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumbrake::server::tuning {

// Memory of the encodes at once (serve --encode-memory): an encode of files larger than the
// source window runs alone within it, so the server stays within 1 GiB while it encodes.
inline constexpr std::uint64_t kEncodeMemory = std::uint64_t{768} << 20;

// Bytes the delta cache's directory is held to (serve --cache-limit).
inline constexpr std::uint64_t kCacheLimit = std::uint64_t{4} << 30;

// malloc arenas for the whole server: with one a thread each kept the holes the handshakes left.
inline constexpr int kMallocArenas = 2;

// How often the memory that ended sessions freed goes back to the system, while sessions end.
inline constexpr std::chrono::seconds kGiveBackPeriod{10};

}  // namespace lumbrake::server::tuning
