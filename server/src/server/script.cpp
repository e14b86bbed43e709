#include "server/script.h"

#include <utility>

#include <fmt/format.h>

#include "common/hex.h"
#include "protocol/encoding.h"
#include "protocol/messages.h"
#include "server/options.h"

namespace lumbrake::server::script {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits off the first word of `text`; `text` keeps the rest without its leading blanks.
std::string_view next_word(std::string_view& text) {
  text = trim(text);
  const auto end = std::min(text.find_first_of(kBlanks), text.size());
  const std::string_view word = text.substr(0, end);
  text = trim(text.substr(end));
  return word;
}

// Why `word` is not hex: its first character that is not a hex digit, or its odd length.
std::string hex_problem(std::string_view word) {
  const auto bad = word.find_first_not_of("0123456789abcdefABCDEF");
  if (bad == std::string_view::npos) return "odd number of hex digits";
  const auto code = static_cast<unsigned char>(word[bad]);
  if (code >= 0x20 && code < 0x7f) return fmt::format("'{}' is not a hex digit", word[bad]);
  return fmt::format("byte 0x{:02x} is not a hex digit", code);
}

// HEX: one or more digit pairs; blanks may stand between the pairs.
Result<Bytes> hex_argument(std::string_view name, std::string_view rest) {
  if (rest.empty()) return ErrorChain::message(fmt::format("{} needs HEX", name));
  Bytes bytes;
  while (!rest.empty()) {
    const std::string_view word = next_word(rest);
    const auto part = parse_hex(word);
    if (!part) {
      return ErrorChain::message(fmt::format("bad HEX \"{}\": {}", word, hex_problem(word)));
    }
    bytes.insert(bytes.end(), part->begin(), part->end());
  }
  return bytes;
}

// A decimal number from 0 to `max`, the whole of `word`.
Result<std::uint64_t> number_argument(std::string_view name, std::string_view word,
                                      std::uint64_t max) {
  const std::optional<std::uint64_t> value = parse_decimal(word);
  if (!value || *value > max) {
    return ErrorChain::message(
        fmt::format("{} must be a decimal number from 0 to {}, not \"{}\"", name, max, word));
  }
  return *value;
}

Status no_argument(std::string_view name, std::string_view rest) {
  if (!rest.empty()) return ErrorChain::message(fmt::format("{} takes no argument", name));
  return {};
}

Result<Instruction> parse_send(std::string_view rest) {
  LB_ASSIGN_OR_RETURN(Bytes payload, hex_argument("send", rest));
  return Instruction(Send{std::move(payload)});
}

Result<Instruction> parse_raw(std::string_view rest) {
  LB_ASSIGN_OR_RETURN(Bytes bytes, hex_argument("raw", rest));
  return Instruction(Raw{std::move(bytes)});
}

Result<Instruction> parse_expect(std::string_view rest) {
  if (rest == "any") return Instruction(Expect{std::nullopt});
  if (rest.empty()) return ErrorChain::message("expect needs HEX or \"any\"");
  LB_ASSIGN_OR_RETURN(Bytes payload, hex_argument("expect", rest));
  if (is_ping(payload)) {
    return ErrorChain::message(
        "a Ping is answered, never expected: use wait-close or expect "
        "the frame after it");
  }
  return Instruction(Expect{std::move(payload)});
}

Result<Instruction> parse_sleep(std::string_view rest) {
  const std::string_view word = next_word(rest);
  if (word.empty()) return ErrorChain::message("sleep needs MS");
  LB_TRY(no_argument("sleep MS", rest));
  LB_ASSIGN_OR_RETURN(const std::uint64_t ms,
                      number_argument("MS", word, static_cast<std::uint64_t>(kMaxSleep.count())));
  return Instruction(Sleep{std::chrono::milliseconds(ms)});
}

Result<Instruction> parse_finish(std::string_view rest) {
  LB_TRY(no_argument("finish", rest));
  return Instruction(Finish{});
}

Result<Instruction> parse_reset(std::string_view rest) {
  const std::string_view word = next_word(rest);
  if (word.empty()) return ErrorChain::message("reset needs CODE");
  LB_TRY(no_argument("reset CODE", rest));
  LB_ASSIGN_OR_RETURN(const std::uint64_t code, number_argument("CODE", word, kMaxErrorCode));
  return Instruction(Reset{code});
}

Result<Instruction> parse_close(std::string_view rest) {
  const std::string_view word = next_word(rest);
  if (word.empty()) return ErrorChain::message("close needs CODE and REASON");
  LB_ASSIGN_OR_RETURN(const std::uint64_t code, number_argument("CODE", word, kMaxErrorCode));
  if (rest.size() > kMaxReason) {
    return ErrorChain::message(fmt::format("REASON is longer than {} bytes", kMaxReason));
  }
  return Instruction(Close{code, std::string(rest)});
}

Result<Instruction> parse_wait_close(std::string_view rest) {
  LB_TRY(no_argument("wait-close", rest));
  return Instruction(WaitClose{});
}

struct Keyword {
  std::string_view name;
  Result<Instruction> (*parse)(std::string_view rest);
};

constexpr Keyword kKeywords[] = {
    {"send", parse_send},     {"raw", parse_raw},
    {"expect", parse_expect}, {"sleep", parse_sleep},
    {"finish", parse_finish}, {"reset", parse_reset},
    {"close", parse_close},   {"wait-close", parse_wait_close},
};

}  // namespace

Result<std::optional<Instruction>> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line.substr(0, line.find('#'));
  const std::string_view name = next_word(rest);
  if (name.empty()) return std::optional<Instruction>();
  for (const Keyword& keyword : kKeywords) {
    if (keyword.name != name) continue;
    LB_ASSIGN_OR_RETURN(Instruction instruction, keyword.parse(rest));
    return std::optional<Instruction>(std::move(instruction));
  }
  return ErrorChain::message(fmt::format("unknown instruction \"{}\"", name));
}

Result<Script> parse_script(std::string_view text) {
  Script script;
  std::size_t number = 1;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    auto instruction = parse_line(text.substr(0, end));
    if (!instruction) {
      return ErrorChain::message(
          fmt::format("line {}: {}", number, std::move(instruction).error().to_string()));
    }
    if (*instruction) script.push_back(Step{number, std::move(**instruction)});
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
  }
  return script;
}

bool is_ping(std::span<const std::uint8_t> payload) {
  auto message = MessageDecoder().decode(payload);
  return message && std::holds_alternative<msg::Ping>(*message);
}

}  // namespace lumbrake::server::script
