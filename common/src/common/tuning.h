// liblumbrake's settings that rest on measurements, each with its reason; docs/design.md gives
// the runs behind them.
#pragma once

#include <cstddef>

namespace lumbrake::tuning {

// The most bytes one write(2) call is given: the kernel sizes a write's page-cache folios by its
// length, and small folios are much cheaper to get on a virtual machine that gives free memory
// back to its host.
inline constexpr std::size_t kWriteChunk = std::size_t{64} << 10;

}  // namespace lumbrake::tuning
