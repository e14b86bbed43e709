// Text checks for words and files that come from outside the program, on top of the
// shared UTF-8 decoder in liblumbrake (utf8.h there).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8.h"  // liblumbrake

namespace lumbrake::client {

// True when `text` is well-formed UTF-8.
inline bool is_utf8_text(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A text as a terminal may show it (common/utf8.h).
using lumbrake::escape_for_display;

}  // namespace lumbrake::client
