#include "client/main/option_parser.h"

#include <cassert>
#include <cstdint>

#include <fmt/format.h>

namespace lumbrake::client {

namespace {

constexpr std::size_t kDescriptionColumn = 24;
constexpr std::size_t kDescriptionWidth = 54;

// Length in bytes of the UTF-8 character starting `text` (1 for a stray byte).
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  return length <= text.size() ? length : 1;
}

// Characters (not bytes) in a UTF-8 text.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

ErrorChain rejection(std::string_view format_text, std::string_view name) {
  return ErrorChain::message(fmt::format(fmt::runtime(format_text), name));
}

// Walks the argument words, recording options into a ParsedOptions.
class Parser {
 public:
  Parser(std::span<const OptionDef> table, std::span<const std::string> words)
      : table_(table), words_(words) {}

  Status run(ParsedOptions& parsed) {
    parsed_ = &parsed;
    bool options_ended = false;
    for (next_ = 0; next_ < words_.size();) {
      const std::string& word = words_[next_++];
      if (options_ended || word.size() < 2 || word[0] != '-') {
        parsed.free_arguments.push_back(word);
      } else if (word == "--") {
        options_ended = true;
      } else if (word[1] == '-') {
        LB_TRY(long_option(std::string_view(word).substr(2)));
      } else {
        LB_TRY(short_group(std::string_view(word).substr(1)));
      }
    }
    return {};
  }

 private:
  // "--name", "--name=value" or "--name" followed by its value.
  Status long_option(std::string_view body) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const std::size_t index = find([&](const OptionDef& o) { return o.long_name == name; });
    if (index == table_.size()) return rejection("Unrecognized option: '{}'", name);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    return take(index, name, attached);
  }

  // "-abc": flags, up to the first option that takes a value, which takes the rest of the
  // word or the next word.
  Status short_group(std::string_view group) {
    while (!group.empty()) {
      const std::string_view name = group.substr(0, char_length(group));
      group.remove_prefix(name.size());
      const std::size_t index =
          find([&](const OptionDef& o) { return name.size() == 1 && o.short_name == name[0]; });
      if (index == table_.size()) return rejection("Unrecognized option: '{}'", name);
      if (table_[index].takes_value) {
        std::optional<std::string_view> attached;
        if (!group.empty()) attached = group;
        return take(index, name, attached);
      }
      LB_TRY(take(index, name, std::nullopt));
    }
    return {};
  }

  // Records option `index`, written as `name`, with the value attached to its word if any.
  Status take(std::size_t index, std::string_view name, std::optional<std::string_view> attached) {
    const OptionDef& option = table_[index];
    std::string value;
    if (!option.takes_value) {
      if (attached) return rejection("Option '{}' does not take an argument", name);
    } else if (attached) {
      value = *attached;
    } else if (next_ < words_.size()) {
      value = words_[next_++];
    } else {
      return rejection("Argument to option '{}' missing", name);
    }
    std::optional<std::string>& slot = parsed_->values[index];
    if (slot) return rejection("Option '{}' given more than once", name);
    slot = std::move(value);
    return {};
  }

  template <typename Predicate>
  std::size_t find(Predicate matches) const {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (matches(table_[i])) return i;
    }
    return table_.size();
  }

  std::span<const OptionDef> table_;
  std::span<const std::string> words_;
  std::size_t next_ = 0;
  ParsedOptions* parsed_ = nullptr;
};

// `text` split into lines of at most `width` characters at spaces; a longer word stands
// alone on its line.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace

const std::optional<std::string>& ParsedOptions::value(char short_name) const {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].short_name == short_name) return values[i];
  }
  assert(false && "option not in the table");
  static const std::optional<std::string> kAbsent;
  return kAbsent;
}

Result<ParsedOptions> parse_options(std::span<const OptionDef> table,
                                    std::span<const std::string> words) {
  ParsedOptions parsed{table, std::vector<std::optional<std::string>>(table.size()), {}};
  LB_TRY(Parser(table, words).run(parsed));
  return parsed;
}

std::string format_usage(std::string_view brief, std::span<const OptionDef> table) {
  std::string out = fmt::format("{}\n\nOptions:\n", brief);
  const std::string indent(kDescriptionColumn, ' ');
  for (const OptionDef& option : table) {
    std::string row = fmt::format("    -{}", option.short_name);
    row += option.long_name.empty() ? " " : ", ";
    if (!option.long_name.empty()) row += fmt::format("--{} ", option.long_name);
    if (option.takes_value) row += option.hint;
    const std::size_t width = display_width(row);
    if (width < kDescriptionColumn) {
      row.append(kDescriptionColumn - width, ' ');
    } else {
      row += '\n';
      row += indent;
    }
    const std::vector<std::string> lines = wrap(option.description, kDescriptionWidth);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) row += '\n' + indent;
      row += lines[i];
    }
    out += row;
    out += '\n';
  }
  return out;
}

}  // namespace lumbrake::client
