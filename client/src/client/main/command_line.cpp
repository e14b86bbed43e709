#include "client/main/command_line.h"

#include <cassert>

#include <fmt/format.h>

namespace lumbrake::client {

namespace {

constexpr OptionDef kOptions[] = {
    {'c', "config", "CONFIGFILE", true, "config file"},
    {'i', "init", "", false, "initialize a new config file"},
    {'n', "", "", false, "don't check for or download a new patcher"},
    {'h', "help", "", false, "print this help menu"},
    {'s', "scan", "", false, "scan files first"},
};

}  // namespace

std::span<const OptionDef> client_options() { return kOptions; }

Result<Invocation> parse_command_line(std::span<const std::string> words) {
  assert(!words.empty());
  LB_ASSIGN_OR_RETURN(ParsedOptions parsed, parse_options(kOptions, words.subspan(1)));
  return Invocation{
      .program = words[0],
      .config_path = parsed.value('c'),
      .init = parsed.has('i'),
      .no_update = parsed.has('n'),
      .help = parsed.has('h'),
      .scan = parsed.has('s'),
      .free_arguments = std::move(parsed.free_arguments),
  };
}

std::string usage_message(std::string_view program) {
  return format_usage(fmt::format("Usage: {} -c <configfile>", program), kOptions) + '\n';
}

}  // namespace lumbrake::client
