#include "server/options.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace lumbrake::server {

std::optional<std::string> CommandOptions::value(std::string_view name) const {
  const auto found = values_.find(name);
  if (found == values_.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

std::vector<std::string> CommandOptions::values(std::string_view name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>() : found->second;
}

Result<CommandOptions> parse_options(std::span<const std::string_view> args,
                                     std::span<const OptionSpec> specs) {
  CommandOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (!word.starts_with("--") || word == "--") {
      parsed.positional_.emplace_back(word);
      continue;
    }
    std::string_view name = word.substr(2);
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return ErrorChain::message(fmt::format("unknown option --{}", name));
    if (!value) {
      if (i + 1 == args.size()) return ErrorChain::message(fmt::format("--{} needs a value", name));
      value = args[++i];
    }
    auto& list = parsed.values_[std::string(name)];
    if (!list.empty() && !spec->repeatable) {
      return ErrorChain::message(fmt::format("--{} given twice", name));
    }
    list.emplace_back(*value);
  }
  for (const OptionSpec& s : specs) {
    if (s.required && !parsed.value(s.name)) {
      return ErrorChain::message(fmt::format("--{} is required", s.name));
    }
  }
  return parsed;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<asio::ip::udp::endpoint> parse_listen_address(std::string_view text) {
  const auto bad = [&] {
    return ErrorChain::message(
        fmt::format("bad listen address \"{}\": expected ADDRESS:PORT, e.g. [::]:4004", text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  const std::optional<std::uint64_t> port = parse_decimal(port_text);
  if (!port || *port > 65535) return bad();
  std::error_code address_error;
  const auto address = asio::ip::make_address(std::string(host), address_error);
  if (address_error) return bad();
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(*port));
}

std::string format_listen_address(const asio::ip::udp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", address, endpoint.port());
  return fmt::format("{}:{}", address, endpoint.port());
}

}  // namespace lumbrake::server
