// The message channel's settings that rest on measurements, each with its reason;
// docs/design.md gives the runs behind them.
#pragma once

#include <cstddef>

namespace lumbrake::tuning {

// A receive buffer up to this size is kept from one frame to the next: memory given back and
// touched again costs page faults.
inline constexpr std::size_t kKeptReceiveBuffer = std::size_t{32} << 20;

}  // namespace lumbrake::tuning
