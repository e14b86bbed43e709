#include "common/utf8.h"

#include <cstring>

namespace lumbrake {

Utf8Char decode_utf8_char(std::span<const std::uint8_t> bytes, std::size_t pos) {
  const std::uint8_t lead = bytes[pos];
  if (lead < 0x80) return {true, lead, 1};

  // The number of continuation bytes and the allowed range of the first one; the ranges
  // exclude overlong forms, surrogates and code points above U+10FFFF.
  std::size_t extra = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 0, 1};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < extra; ++i) {
    if (pos + length >= bytes.size()) return {false, 0, length};
    const std::uint8_t b = bytes[pos + length];
    if (b < low || b > high) return {false, 0, length};
    cp = (cp << 6) | (b & 0x3Fu);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {true, cp, length};
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  while (pos < size) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (pos + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos >= size) break;
    if (bytes[pos] < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_char(bytes, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
    }
    pos += c.length;
  }
  return out;
}

std::string escape_for_display(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f);
    if (c.valid && !control) {
      out += text.substr(pos, c.length);
    } else {
      for (std::size_t i = 0; i < c.length; ++i) {
        out += "\\x";
        out += kHex[bytes[pos + i] >> 4];
        out += kHex[bytes[pos + i] & 0xf];
      }
    }
    pos += c.length;
  }
  return out;
}

}  // namespace lumbrake
