// The VCDIFF (RFC 3284) wire format as the decoder and the encoder share it: the magic and the
// indicator bits, the integer coding (section 2), the default instruction code table (section
// 5.6) and the address caches (section 5.1).
//
// A delta is a header followed by windows:
//
//   header  D6 C3 C4 00, Hdr_Indicator, [compressor id], [code table], [application header]
//   window  Win_Indicator, [source segment length, position], delta length, then the delta:
//           target length, Delta_Indicator, data/instruction/address section lengths,
//           [Adler-32 of the target, 4 bytes big-endian], the three sections.
//
// VCD_APPHEADER (header bit 0x04) and the window checksum (window bit 0x04) are the extensions
// that xdelta3 writes. A section flagged in Delta_Indicator holds a varint of its decompressed
// length followed by the stream of the header's secondary compressor.
//
// Thread safety: constants, pure functions and plain values; one thread at a time per object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumbrake::vcdiff {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0xD6, 0xC3, 0xC4, 0x00};

// Hdr_Indicator bits.
inline constexpr std::uint8_t kHeaderDecompress = 0x01;  // VCD_DECOMPRESS
inline constexpr std::uint8_t kHeaderCodeTable = 0x02;   // VCD_CODETABLE
inline constexpr std::uint8_t kHeaderAppHeader = 0x04;   // VCD_APPHEADER

// Win_Indicator bits.
inline constexpr std::uint8_t kWindowSource = 0x01;    // VCD_SOURCE
inline constexpr std::uint8_t kWindowTarget = 0x02;    // VCD_TARGET
inline constexpr std::uint8_t kWindowChecksum = 0x04;  // Adler-32 of the target window

// Delta_Indicator bits: which sections went through the secondary compressor.
inline constexpr std::uint8_t kDataCompressed = 0x01;
inline constexpr std::uint8_t kInstCompressed = 0x02;
inline constexpr std::uint8_t kAddrCompressed = 0x04;

// The three sections of a window's delta in the order they follow one another, and the
// Delta_Indicator bit of each.
enum SectionKind : std::size_t { kDataSection, kInstSection, kAddrSection, kSectionKinds };
inline constexpr std::array<std::uint8_t, kSectionKinds> kCompressedBits = {
    kDataCompressed, kInstCompressed, kAddrCompressed};

// Secondary compressor identifiers.
inline constexpr std::uint8_t kCompressorDjw = 1;
inline constexpr std::uint8_t kCompressorLzma = 2;
inline constexpr std::uint8_t kCompressorZlib = 3;

// The largest target window either side accepts.
inline constexpr std::size_t kMaxWindowSize = std::size_t{1} << 24;

// ---------------------------------------------------------------------------------------------
// The application header that our encoder writes: the size of the whole target, as the ASCII
// text "target-size=N". A decoder may take it as a hint (a reader of the target may start on it
// before the last window is in); other applications' headers hold other things.

std::vector<std::uint8_t> target_size_header(std::uint64_t size);
// The size `header` announces, when it is such a header.
std::optional<std::uint64_t> target_size_in(std::span<const std::uint8_t> header);

// ---------------------------------------------------------------------------------------------
// Integers: base 128, most significant digit first, the high bit set on every byte but the last.

// The bytes of `value` appended to `out`.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// How many bytes put_varint writes for `value`.
std::size_t varint_size(std::uint64_t value);

// A cursor over bytes that never reads past their end: every read either succeeds or returns
// nothing and leaves the cursor where it was. Inline: the decoder reads every instruction with it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  std::optional<std::uint8_t> byte() {
    if (empty()) return std::nullopt;
    return bytes_[pos_++];
  }

  // A varint of at most 63 bits; nothing when truncated or larger.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (std::size_t i = pos_; i < bytes_.size(); ++i) {
      if (value >> 56 != 0) return std::nullopt;  // a further digit would pass 63 bits
      value = value << 7 | (bytes_[i] & 0x7F);
      if ((bytes_[i] & 0x80) == 0) {
        pos_ = i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  // The next `n` bytes; nothing when fewer remain.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return std::nullopt;
    const auto bytes = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return bytes;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The instruction code table.

enum class Op : std::uint8_t { Noop = 0, Add = 1, Run = 2, Copy = 3 };

// One instruction of a code: its type, its size (0: the size follows in the instruction
// section) and, for COPY, its address mode.
struct CodeHalf {
  Op op = Op::Noop;
  std::uint8_t size = 0;
  std::uint8_t mode = 0;
};

struct Code {
  CodeHalf first;
  CodeHalf second;
};

using CodeTable = std::array<Code, 256>;

// The default code table of RFC 3284 section 5.6.
const CodeTable& default_code_table();

// ---------------------------------------------------------------------------------------------
// Address caches (RFC 3284 section 5.1) with the default sizes s_near = 4 and s_same = 3.
// Modes: 0 VCD_SELF (the address itself), 1 VCD_HERE (distance back from the current position),
// 2..5 near (offset from one of the last four addresses), 6..8 same (one byte picks an address
// seen before). Both coders reset the caches at the start of every window.

inline constexpr std::uint8_t kModeSelf = 0;
inline constexpr std::uint8_t kModeHere = 1;
inline constexpr std::size_t kNearSlots = 4;
inline constexpr std::size_t kSameSlots = 3;
inline constexpr std::uint8_t kFirstNearMode = 2;
inline constexpr std::uint8_t kFirstSameMode = kFirstNearMode + kNearSlots;
inline constexpr std::uint8_t kModeCount = kFirstSameMode + kSameSlots;

class AddressCache {
 public:
  void reset();
  // Records an address that a COPY used.
  void update(std::uint64_t address) {
    near_[next_slot_] = address;
    next_slot_ = (next_slot_ + 1) % kNearSlots;
    same_[address % same_.size()] = address;
  }

  std::uint64_t near(std::size_t slot) const { return near_[slot]; }
  std::uint64_t same(std::size_t index) const { return same_[index]; }

 private:
  std::array<std::uint64_t, kNearSlots> near_{};
  std::size_t next_slot_ = 0;
  std::array<std::uint64_t, kSameSlots * 256> same_{};
};

}  // namespace lumbrake::vcdiff
