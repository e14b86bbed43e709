// The command-line options of the server's long-running commands (serve, script):
// `--name VALUE` or `--name=VALUE`, some of them repeatable, and the listen address.
//
// Thread safety: plain functions over caller-owned values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"

namespace lumbrake::server {

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool required = false;
  bool repeatable = false;
};

// The values given for each option, in command-line order, plus the words that are not options.
class CommandOptions {
 public:
  // The value of a non-repeatable option, or nullopt when it was not given.
  std::optional<std::string> value(std::string_view name) const;
  // Every value of an option, in order.
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  friend Result<CommandOptions> parse_options(std::span<const std::string_view> args,
                                              std::span<const OptionSpec> specs);
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> positional_;
};

// Parses `args` against `specs`. Errors: "unknown option --x", "--x needs a value",
// "--x given twice", "--x is required".
Result<CommandOptions> parse_options(std::span<const std::string_view> args,
                                     std::span<const OptionSpec> specs);

// A decimal number that is the whole of `text` (digits only), or nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "ADDRESS:PORT" with an IPv6 address in brackets: "127.0.0.1:4004", "[::]:4004", "[::1]:0".
Result<asio::ip::udp::endpoint> parse_listen_address(std::string_view text);

// `endpoint` in the form parse_listen_address reads.
std::string format_listen_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace lumbrake::server
