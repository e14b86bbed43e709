// Reading typed fields out of a parsed TOML document, with messages that name the key.
//
// toml++ is built with exceptions off: parse errors come back as values and are converted
// into ErrorChain here. The client's configuration and cache decoders and the server's
// client-id command read through it.
//
// Thread safety: pure functions over caller-owned tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/result.h"

namespace lumbrake {

// Parses a whole TOML document; a syntax error (a key defined twice included) becomes
// "<toml++ description> (line L, column C)".
Result<toml::table> parse_toml(std::string_view text);

// "invalid type for `key`: found <what node is>, expected <expected> (line L, column C)".
ErrorChain invalid_type(std::string_view key, const toml::node& node, std::string_view expected);

// "invalid value for `key`: <what> (line L, column C)".
ErrorChain invalid_value(std::string_view key, const toml::node& node, std::string_view what);

// The value under `key`; "missing field `key`" when absent, invalid_type when it has
// another TOML type.
Result<const toml::table*> table_field(const toml::table& table, std::string_view key);
Result<const toml::array*> array_field(const toml::table& table, std::string_view key);
Result<std::string> string_field(const toml::table& table, std::string_view key);
Result<bool> bool_field(const toml::table& table, std::string_view key);
Result<std::int64_t> integer_field(const toml::table& table, std::string_view key);

// As string_field, but an absent key is no value.
Result<std::optional<std::string>> optional_string_field(const toml::table& table,
                                                         std::string_view key);

// `key`: an array of exactly 32 integers from 0 to 255 (a key in a configuration file).
Result<std::array<std::uint8_t, 32>> key_bytes_field(const toml::table& table,
                                                     std::string_view key);

}  // namespace lumbrake
