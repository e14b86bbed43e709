// One line of anti-aliased text in the embedded font (DejaVu Sans Book 2.37), blended into a
// frame buffer against the item's background colour.
//
// Thread safety: the font is parsed once, under a one-time initialiser, on the first non-empty
// draw_text; afterwards draw_text may run on any thread for distinct frames (the font takes a
// lock around FreeType's face while it reads glyphs from it).
#pragma once

#include <cstdint>
#include <string>

#include "client/window/frame.h"

namespace lumbrake::client {

struct TextItem {
  std::string text;              // UTF-8, one line
  std::uint64_t x = 0;           // left end of the pen line, pixels
  std::uint64_t y = 0;           // top of the line; the baseline lies one scaled ascent below
  float size = 0;                // pixels from the descender line to the ascender line
  std::uint32_t colour = 0;      // 0x00RRGGBB
  std::uint32_t background = 0;  // 0x00RRGGBB
};

// Blends `item` into `frame`; every cell of each glyph's pixel box inside the frame is written.
void draw_text(FrameView frame, const TextItem& item);

}  // namespace lumbrake::client
