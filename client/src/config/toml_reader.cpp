/*
 * Parses TOML text with toml++ and reads typed fields out of its tables, turning failures into
 * error messages that name the key and, where known, the place in the text. The public accessors
 * share one path: find the node, cast it to the wanted type, then report either a missing field or
 * the type found there. Table and array accessors return pointers into the caller's table, so that
 * table must outlive them; strings, booleans and integers come back as copies.
 */
#include "config/toml_reader.h"

#include <fmt/format.h>

namespace lumbrake::client {

namespace {

// The article is part of each phrase because the result is put straight into "found {}, expected
// {}".
std::string_view describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string position(const toml::node& node) {
  const toml::source_position& begin = node.source().begin;
  // toml++ positions count from 1 and test false when unset, as for nodes built in code; the
  // message then ends without a position.
  if (!begin) return {};
  return fmt::format(" (line {}, column {})", begin.line, begin.column);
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
  // The cast converts nothing: an integer under a key read as a string gives null, not "5".
  const T* typed = node->as<T>();
  if (typed == nullptr) return invalid_type(key, *node, expected);
  return typed;
}

}  // namespace

Result<toml::table> parse_toml(std::string_view text) {
  // Testing the result and calling error() needs toml++ built without exceptions; with them,
  // parse_result is just a table.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position& at = error.source().begin;
    return ErrorChain::message(
        fmt::format("{} (line {}, column {})", error.description(), at.line, at.column));
  }
  return std::move(parsed).table();
}

// For `etag = 5` read as a string this gives "invalid type for `etag`: found an integer, expected
// a string", then the position.
ErrorChain invalid_type(std::string_view key, const toml::node& node,
                        std::string_view expected) {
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

// The value is signed, so a negative number passes here and a caller that needs a size must check
// the range.
Result<std::int64_t> integer_field(const toml::table& table, std::string_view key) {
  LB_ASSIGN_OR_RETURN(const toml::value<std::int64_t>* value,
                      typed_field<toml::value<std::int64_t>>(table, key, "an integer"));
  return value->get();
}

Result<std::optional<std::string>> optional_string_field(const toml::table& table,
                                                         std::string_view key) {
  // Absence is tested first because string_field reports it as an error. A key that is present
  // with another type still fails.
  if (!table.contains(key)) return std::optional<std::string>();
  LB_ASSIGN_OR_RETURN(std::string value, string_field(table, key));
  return std::optional<std::string>(std::move(value));
}

}  // namespace lumbrake::client
