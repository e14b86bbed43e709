#include "common/toml_reader.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lumbrake {

namespace {

std::string_view describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string position(const toml::node& node) {
  const toml::source_position& begin = node.source().begin;
  if (!begin) return {};
  return fmt::format(" (line {}, column {})", begin.line, begin.column);
}

// toml++ 3.3 classifies some non-ASCII code points (U+00A1..U+0499 among them) through a
// switch whose default case is declared unreachable, so such a character in the wrong place
// is undefined behaviour instead of a parse error (fixed upstream after 3.3). The parser asks
// only in two kinds of place: outside strings and comments, where TOML allows no non-ASCII
// character at all, and inside a multi-line basic string right after a backslash or after
// the white space that a line-ending backslash trims. parse_toml therefore first parses a
// copy with every non-ASCII character masked as '@' (invalid outside strings and comments,
// plain text inside them), then checks the multi-line strings of the now known-good layout,
// and only then hands the real text to toml++.

constexpr char kMask = '@';

struct MaskedText {
  std::string text;  // one kMask per non-ASCII character, so lines and columns stay
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> originals;  // by line, column
};

MaskedText mask_non_ascii(std::string_view text) {
  MaskedText masked;
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {  // a byte order mark is skipped by toml++ itself
    masked.text = text.substr(0, 3);
    i = 3;
  }
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 1;
    if (lead >= 0x80) {
      while (i + length < text.size() &&
             (static_cast<std::uint8_t>(text[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
      masked.text += kMask;
      masked.originals.emplace(std::pair(line, column), std::string(text.substr(i, length)));
    } else {
      masked.text += text[i];
    }
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += length;
  }
  return masked;
}

// On a document whose layout toml++ has accepted: refuses a non-ASCII character right after a
// backslash, or after the white space a line-ending backslash trims, in a multi-line basic
// string.
Status check_multi_line_escapes(std::string_view text) {
  enum class State { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  State state = State::kCode;
  // In a multi-line basic string: right after a backslash, or in the white space that a
  // line-ending backslash trims.
  enum class Escape { kNone, kEscaped, kTrimming };
  Escape escape = Escape::kNone;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const auto quote_run = [&](std::size_t at, char quote) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == quote) ++n;
    return n;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    switch (state) {
      case State::kCode:
        if (c == '#') {
          state = State::kComment;
        } else if (c == '"' || c == '\'') {
          const bool multi = quote_run(i, c) >= 3;
          state = c == '"' ? (multi ? State::kMultiBasic : State::kBasic)
                           : (multi ? State::kMultiLiteral : State::kLiteral);
          if (multi) i += 2;
        }
        break;
      case State::kComment:
        if (c == '\n') state = State::kCode;
        break;
      case State::kBasic:
        if (c == '\\') {
          ++i;  // the escaped character
        } else if (c == '"') {
          state = State::kCode;
        }
        break;
      case State::kLiteral:
        if (c == '\'') state = State::kCode;
        break;
      case State::kMultiBasic:
        if (escape != Escape::kNone) {
          if (static_cast<std::uint8_t>(c) >= 0x80) {
            return ErrorChain::message(
                fmt::format("a non-ASCII character after a backslash in a multi-line string is not "
                            "supported (line {}, column {})",
                            line, i - line_start + 1));
          }
          const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
          if (escape == Escape::kEscaped) {
            escape = space ? Escape::kTrimming : Escape::kNone;
            break;  // the escaped character itself
          }
          if (space) break;
          escape = Escape::kNone;  // the first character after the trimmed space
        }
        if (c == '\\') {
          escape = Escape::kEscaped;
        } else if (c == '"' && quote_run(i, '"') >= 3) {
          i += std::min<std::size_t>(quote_run(i, '"'), 5) - 1;
          state = State::kCode;
        }
        break;
      case State::kMultiLiteral:
        if (c == '\'' && quote_run(i, '\'') >= 3) {
          i += std::min<std::size_t>(quote_run(i, '\''), 5) - 1;
          state = State::kCode;
        }
        break;
    }
  }
  return {};
}

// "<toml++ description> (line L, column C)"; a masked character in the description is
// shown as it was written.
ErrorChain parse_error(const toml::parse_error& error, const MaskedText* masked) {
  const toml::source_position& at = error.source().begin;
  std::string description(error.description());
  if (masked != nullptr) {
    const auto original = masked->originals.find(std::pair(at.line, at.column));
    const std::size_t mask_at = description.find(kMask);
    if (original != masked->originals.end() && mask_at != std::string::npos) {
      description.replace(mask_at, 1, original->second);
    }
  }
  return ErrorChain::message(
      fmt::format("{} (line {}, column {})", description, at.line, at.column));
}

Result<const toml::node*> required(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return ErrorChain::message(fmt::format("missing field `{}`", key));
  return node;
}

// The node under `key` as toml++'s type T, or the missing/invalid-type error.
template <typename T>
Result<const T*> typed_field(const toml::table& table, std::string_view key,
                             std::string_view expected) {
  LB_ASSIGN_OR_RETURN(const toml::node* node, required(table, key));
  const T* typed = node->as<T>();
  if (typed == nullptr) return invalid_type(key, *node, expected);
  return typed;
}

}  // namespace

Result<toml::table> parse_toml(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
  if (!ascii) {
    const MaskedText masked = mask_non_ascii(text);
    toml::parse_result probe = toml::parse(masked.text);
    if (!probe) return parse_error(probe.error(), &masked);
    LB_TRY(check_multi_line_escapes(text));
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return parse_error(parsed.error(), nullptr);
  return std::move(parsed).table();
}

ErrorChain invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return ErrorChain::message(fmt::format("invalid type for `{}`: found {}, expected {}{}", key,
                                         describe(node), expected, position(node)));
}

ErrorChain invalid_value(std::string_view key, const toml::node& node, std::string_view what) {
  return ErrorChain::message(
      fmt::format("invalid value for `{}`: {}{}", key, what, position(node)));
}

Result<const toml::table*> table_field(const toml::table& table, std::string_view key) {
  return typed_field<toml::table>(table, key, "a table");
}

Result<const toml::array*> array_field(const toml::table& table, std::string_view key) {
  return typed_field<toml::array>(table, key, "an array");
}

Result<std::string> string_field(const toml::table& table, std::string_view key) {
  LB_ASSIGN_OR_RETURN(const toml::value<std::string>* value,
                      typed_field<toml::value<std::string>>(table, key, "a string"));
  return value->get();
}

Result<bool> bool_field(const toml::table& table, std::string_view key) {
  LB_ASSIGN_OR_RETURN(const toml::value<bool>* value,
                      typed_field<toml::value<bool>>(table, key, "a boolean"));
  return value->get();
}

Result<std::int64_t> integer_field(const toml::table& table, std::string_view key) {
  LB_ASSIGN_OR_RETURN(const toml::value<std::int64_t>* value,
                      typed_field<toml::value<std::int64_t>>(table, key, "an integer"));
  return value->get();
}

Result<std::optional<std::string>> optional_string_field(const toml::table& table,
                                                         std::string_view key) {
  if (!table.contains(key)) return std::optional<std::string>();
  LB_ASSIGN_OR_RETURN(std::string value, string_field(table, key));
  return std::optional<std::string>(std::move(value));
}

Result<std::array<std::uint8_t, 32>> key_bytes_field(const toml::table& table,
                                                     std::string_view key) {
  LB_ASSIGN_OR_RETURN(const toml::array* array, array_field(table, key));
  std::array<std::uint8_t, 32> bytes{};
  if (array->size() != bytes.size()) {
    return invalid_value(key, *array,
                         fmt::format("found {} elements, expected exactly {} integers from 0 to "
                                     "255",
                                     array->size(), bytes.size()));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const toml::node& element = (*array)[i];
    const auto* integer = element.as_integer();
    if (integer == nullptr) {
      return invalid_type(fmt::format("{}[{}]", key, i), element, "an integer from 0 to 255");
    }
    const std::int64_t value = integer->get();
    if (value < 0 || value > 255) {
      return invalid_value(fmt::format("{}[{}]", key, i), element,
                           fmt::format("{} is not an integer from 0 to 255", value));
    }
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

}  // namespace lumbrake
