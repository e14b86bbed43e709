// The QUIC library's settings that rest on measurements, each with its reason; docs/design.md
// gives the runs behind them.
#pragma once

#include <cstddef>

namespace lumbrake::quic::tuning {

// A stream side's chunks start at kFirstChunkSize bytes and double up to kChunkSize: a stream of
// a few small messages holds little, a bulk transfer soon gathers its packets 64 KiB at a time.
inline constexpr std::size_t kFirstChunkSize = std::size_t{4} << 10;
inline constexpr std::size_t kChunkSize = std::size_t{64} << 10;

// The most an application may have written and its peer not yet acknowledged.
inline constexpr std::size_t kSendBufferLimit = std::size_t{4} << 20;

// Emptied chunks kept a side for the next data: fresh memory costs a page fault a page.
inline constexpr std::size_t kSpareChunks = 64;

// Read bytes given back as credit in batches of this many (and whenever the reader finds nothing
// left): each batch is a hand-over to the connection's thread.
inline constexpr std::size_t kCreditBatch = std::size_t{256} << 10;

}  // namespace lumbrake::quic::tuning
