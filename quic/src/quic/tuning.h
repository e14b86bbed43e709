// The QUIC library's settings that rest on measurements, each with its reason; docs/design.md
// gives the runs behind them.
#pragma once

#include <cstddef>

namespace lumbrake::quic::tuning {

// A stream side's chunks start at kFirstChunkSize bytes and double up to kChunkSize: a stream of
// a few small messages holds little, a bulk transfer soon gathers its packets 64 KiB at a time.
inline constexpr std::size_t kFirstChunkSize = std::size_t{4} << 10;
inline constexpr std::size_t kChunkSize = std::size_t{64} << 10;

// The most an application may have written and its peer not yet acknowledged is twice the
// congestion window, at least kSendBuffer and at most kMaxSendBuffer. Data behind a lost packet
// waits for its acknowledgement a round trip or more after the loss, and the writer must keep the
// window full meanwhile: 4 MiB a round trip held a path of 50 Mbit/s and 600 ms below its rate. On
// a short path the window is small and the floor holds. The ceiling bounds what the peer holds
// out of order: an ngtcp2 receiver fails the connection (NGTCP2_ERR_INTERNAL) once a stream's
// data has 5,000 gaps, and a queue that drops every other datagram makes a gap of each: 8 MiB in
// datagrams of 1,200 bytes or more make fewer than 3,500 (16 MiB failed such a path).
inline constexpr std::size_t kSendBuffer = std::size_t{4} << 20;
inline constexpr std::size_t kMaxSendBuffer = std::size_t{8} << 20;

// Emptied chunks kept a side for the next data: fresh memory costs a page fault a page.
inline constexpr std::size_t kSpareChunks = 64;

// Read bytes given back as credit in batches of this many (and whenever the reader finds nothing
// left): each batch is a hand-over to the connection's thread.
inline constexpr std::size_t kCreditBatch = std::size_t{256} << 10;

}  // namespace lumbrake::quic::tuning
