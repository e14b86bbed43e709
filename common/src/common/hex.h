// Hexadecimal text of bytes: lowercase when written, either case when read.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrake {

// Two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of `text`, which must be an even number of hex digits and nothing else.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace lumbrake
