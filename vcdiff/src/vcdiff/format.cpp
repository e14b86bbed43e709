/*
 * Holds the parts of the wire format that need no inlining: varint output and its length, the
 * target-size header in both directions, the instruction table and the cache reset. The table is
 * built at compile time and shared read-only; only AddressCache carries state from call to call.
 */
#include "vcdiff/format.h"

#include <charconv>
#include <string>
#include <string_view>

namespace lumbrake::vcdiff {

// Digits come out least significant first, so they are buffered and written in reverse; 64 bits
// need at most ten. For example, 300 is 2 * 128 + 44 and becomes 82 2C. Reader::varint refuses
// values of 2^63 and above.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(digits[--n] | 0x80));
  out.push_back(digits[0]);
}

namespace {
constexpr std::string_view kTargetSizeKey = "target-size=";
}  // namespace

std::vector<std::uint8_t> target_size_header(std::uint64_t size) {
  const std::string text = std::string(kTargetSizeKey) + std::to_string(size);
  return {text.begin(), text.end()};
}

std::optional<std::uint64_t> target_size_in(std::span<const std::uint8_t> header) {
  const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  if (!text.starts_with(kTargetSizeKey)) return std::nullopt;
  const std::string_view digits = text.substr(kTargetSizeKey.size());
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The digits must fill the rest of the header: a sign, a trailing byte or a number past 64 bits
  // gives nothing.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return size;
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

namespace {

// RFC 3284 section 5.6, in index order: RUN; ADD with the size in the instruction section, then
// sizes 1-17; for each mode, COPY with the size in the section, then sizes 4-18; ADD 1-4 paired
// with COPY 4-6 for modes 0-5 and with COPY 4 for modes 6-8; last COPY 4 paired with ADD 1.
constexpr CodeTable build_default_code_table() {
  CodeTable table{};
  std::size_t i = 0;
  table[i++] = {{Op::Run, 0, 0}, {}};
  for (std::uint8_t size = 0; size <= 17; ++size) table[i++] = {{Op::Add, size, 0}, {}};
  for (std::uint8_t mode = 0; mode < kModeCount; ++mode) {
    table[i++] = {{Op::Copy, 0, mode}, {}};
    for (std::uint8_t size = 4; size <= 18; ++size) table[i++] = {{Op::Copy, size, mode}, {}};
  }
  for (std::uint8_t mode = 0; mode < kModeCount; ++mode) {
    const std::uint8_t max_copy = mode < kFirstSameMode ? 6 : 4;
    for (std::uint8_t add = 1; add <= 4; ++add) {
      for (std::uint8_t copy = 4; copy <= max_copy; ++copy) {
        table[i++] = {{Op::Add, add, 0}, {Op::Copy, copy, mode}};
      }
    }
  }
  for (std::uint8_t mode = 0; mode < kModeCount; ++mode) {
    table[i++] = {{Op::Copy, 4, mode}, {Op::Add, 1, 0}};
  }
  // The loops fill 1 + 18 + 144 + 84 + 9 = 256 entries. Too few would return an empty table, whose
  // last entry is a Noop, and fail the static_assert below.
  return i == table.size() ? table : CodeTable{};
}

constexpr CodeTable kDefaultCodeTable = build_default_code_table();
static_assert(kDefaultCodeTable[255].second.op == Op::Add, "the default code table has 256 codes");

}  // namespace

const CodeTable& default_code_table() { return kDefaultCodeTable; }

void AddressCache::reset() {
  // The slot index must restart too, or equal addresses would land in different near slots on the
  // two sides.
  near_.fill(0);
  same_.fill(0);
  next_slot_ = 0;
}

}  // namespace lumbrake::vcdiff
