// The client's command line: its option table, the parsed `Invocation` and the usage text.
//
//   -c, --config CONFIGFILE   config file (start-up requires it)
//   -i, --init                initialize a new config file
//   -n                        don't check for or download a new patcher
//   -h, --help                print this help menu
//   -s, --scan                scan files first
//
// Thread safety: pure functions; the Invocation is a plain value owned by the entry point.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/main/option_parser.h"
#include "common/result.h"

namespace lumbrake::client {

struct Invocation {
  std::string program;                      // the first argument word, for the usage text
  std::optional<std::string> config_path;   // -c
  bool init = false;                        // -i
  bool no_update = false;                   // -n
  bool help = false;                        // -h
  bool scan = false;                        // -s
  std::vector<std::string> free_arguments;  // accepted and ignored

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

std::span<const OptionDef> client_options();

// Parses the argument words; `words[0]` is the program name and must exist. A rejection is
// the parser's message, uncoded (start-up makes it EA001).
Result<Invocation> parse_command_line(std::span<const std::string> words);

// Exactly what start-up writes for -h and before EA001: the usage text and one extra line
// break, so it ends with an empty line.
std::string usage_message(std::string_view program);

}  // namespace lumbrake::client
