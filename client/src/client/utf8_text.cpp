#include "client/utf8_text.h"

#include <fmt/format.h>

namespace lumbrake::client {

std::string escape_for_display(std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f);
    if (c.valid && !control) {
      out += text.substr(pos, c.length);
    } else {
      for (std::size_t i = 0; i < c.length; ++i) out += fmt::format("\\x{:02x}", bytes[pos + i]);
    }
    pos += c.length;
  }
  return out;
}

}  // namespace lumbrake::client
