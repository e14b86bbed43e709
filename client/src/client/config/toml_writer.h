// The pieces of TOML text that the configuration and cache writers put together by hand,
// so that their files keep a fixed layout.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumbrake::client {

// A TOML basic string: `text` in double quotes, with '"', '\\' and control characters
// escaped. `text` must be UTF-8.
std::string toml_string(std::string_view text);

// `key` as a TOML key: bare when it is non-empty and only A-Z, a-z, 0-9, '_' and '-',
// else as a basic string.
std::string toml_key(std::string_view key);

// Whether `key` is written bare by toml_key: not empty, and only ASCII letters, digits, '_'
// and '-'.
bool is_bare_key(std::string_view key);

// "[b0, b1, ...]": decimal bytes on one line.
std::string toml_byte_array(std::span<const std::uint8_t> bytes);

}  // namespace lumbrake::client
