// The VCDIFF library's settings that rest on measurements, each with its reason; docs/design.md
// gives the runs behind them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumbrake::vcdiff::tuning {

// A source up to this size is held whole and indexed at every position; a larger one as a
// window of this size that moves with the target (EncodeOptions::source_window): forcing the
// window onto smaller sources made their deltas larger.
inline constexpr std::uint64_t kSourceWindow = std::uint64_t{128} << 20;
// The pieces such a window is read and indexed in, only once a target window looks them up.
inline constexpr std::uint64_t kSourcePiece = std::uint64_t{8} << 20;

// A delta of this many bytes or more is decoded with a helper thread that inflates its sections
// (where there are two cores); a smaller one costs less than the thread.
inline constexpr std::size_t kParallelMin = std::size_t{64} << 10;

}  // namespace lumbrake::vcdiff::tuning
