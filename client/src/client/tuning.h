// The client's settings that rest on measurements, each with its reason; docs/design.md gives
// the runs behind them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumbrake::client::tuning {

// Frames of an AddPath or PatchPath with this many payload bytes or more are received in parts
// and their data written as it arrives: a large file is never held whole in memory.
inline constexpr std::uint64_t kStreamDataFrom = std::uint64_t{1} << 20;
// How much of such data is read from the stream and written at once.
inline constexpr std::size_t kDataPiece = std::size_t{1} << 20;

// A diff under this many bytes is taken whole before anything is written, and when its new
// content is at most kInPlaceContent bytes that is built in memory and written over the old
// file in place: a new file renamed over the old one costs an inode, fresh page-cache pages and
// ext4's writeback at once.
inline constexpr std::uint64_t kWholeDiff = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kInPlaceContent = std::uint64_t{1} << 20;

// New content of this many bytes or more is read back for its digest by a second thread while
// it is written, so that hashing overlaps with writing.
inline constexpr std::uint64_t kFollowedBytes = std::uint64_t{8} << 20;

}  // namespace lumbrake::client::tuning
