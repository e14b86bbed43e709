// A small command-line option parser with generated usage text.
//
// Options are described by a table of `OptionDef` rows. Parsing follows the usual
// conventions: a short option's value is the rest of its word or the next word ("-cpath",
// "-c path"); a long option's value follows "=" or is the next word ("--config=path",
// "--config path"); short flags may share one word ("-ns"); "--" ends the options; "-" and
// every other word not starting with "-" is a free argument, anywhere on the line. Every
// option may be given at most once.
//
// Rejections carry one of four messages, {} being the option name as written without dashes:
//   "Unrecognized option: '{}'", "Argument to option '{}' missing",
//   "Option '{}' does not take an argument", "Option '{}' given more than once".
//
// Thread safety: pure functions over caller-owned data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumbrake::client {

struct OptionDef {
  char short_name;             // required
  std::string_view long_name;  // empty when the option has only a short form
  std::string_view hint;       // the value's name in the usage text; empty for a flag
  bool takes_value;
  std::string_view description;
};

// What the command line said, indexed like the option table.
struct ParsedOptions {
  std::span<const OptionDef> table;
  std::vector<std::optional<std::string>> values;  // one per table row; "" for a flag given
  std::vector<std::string> free_arguments;

  bool has(char short_name) const { return value(short_name).has_value(); }
  // The option's value when it was given; an empty string for a flag.
  const std::optional<std::string>& value(char short_name) const;
};

// Parses `words` (the argument words after the program name) against `table`. A rejection
// is a message error with one of the four texts above.
Result<ParsedOptions> parse_options(std::span<const OptionDef> table,
                                    std::span<const std::string> words);

// `brief`, an empty line, "Options:" and one entry per option, each ending with a line
// break. An entry is four spaces, "-x, --long HINT" (or "-x HINT"), then the description
// from column 25, or on the next line indented by 24 spaces when the prefix is too long;
// descriptions wrap at 54 characters.
std::string format_usage(std::string_view brief, std::span<const OptionDef> table);

}  // namespace lumbrake::client
