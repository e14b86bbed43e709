// UTF-8 decoding helpers: one code point at a time, whole-buffer validation, and the lossy
// conversion.
//
// Both follow the Unicode definition of well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. An ill-formed sequence is reported with the length
// of its maximal subpart (at least 1 byte), so that replacing each such subpart with U+FFFD
// gives the usual lossy conversion.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumbrake {

struct Utf8Char {
  bool valid = false;
  char32_t code_point = 0;  // meaningful only when valid
  std::size_t length = 0;   // bytes consumed: the whole character, or the ill-formed subpart
};

// Decodes the character that starts at bytes[pos]; pos must be < bytes.size().
Utf8Char decode_utf8_char(std::span<const std::uint8_t> bytes, std::size_t pos);

// True when the whole buffer is well-formed UTF-8.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// True when bytes[pos] starts a character (is not a continuation byte) or pos is the end.
inline bool is_utf8_char_boundary(std::span<const std::uint8_t> bytes, std::size_t pos) {
  return pos >= bytes.size() || (bytes[pos] & 0xC0) != 0x80;
}

// `text` with each ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `bytes` with every ill-formed byte and every control character (C0, DEL and C1) written as
// \xNN, byte by byte, so that a rejected word, a file name or a text from a peer can be shown on
// a terminal or in a log safely. Printable characters, non-ASCII letters included, stay as they
// are.
std::string escape_for_display(std::string_view bytes);

}  // namespace lumbrake
