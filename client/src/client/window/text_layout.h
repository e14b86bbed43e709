// The steps of draw_text, open to the tests: where the glyphs of a text item go, and the
// coverage of one glyph's pixel box.
//
// Thread safety: as draw_text (text.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/window/rasterizer.h"
#include "client/window/text.h"

namespace lumbrake::client {

// A glyph's origin on the baseline, in fractional frame pixels.
struct PlacedGlyph {
  std::uint32_t glyph = 0;
  float origin_x = 0;
  float baseline = 0;
};

struct TextLayout {
  float scale = 0;  // pixels per font unit: size / (ascender - descender)
  std::vector<PlacedGlyph> glyphs;
};

// Lays out `item.text` (invalid UTF-8 reads as U+FFFD, one per ill-formed subpart), with
// 'kern' pairs, unhinted advances and no rounding. Loads the font.
TextLayout lay_out_text(const TextItem& item);

// A glyph's pixel box: its control box placed at the glyph's origin, left and top rounded
// down, right and bottom rounded up.
struct PixelBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

PixelBox pixel_box(const Path& outline, const PlacedGlyph& placed, float scale);

// The coverage grid of the whole box of `placed` (as draw_text computes it for the part of the
// box inside a frame), with the box it covers.
struct GlyphCoverage {
  PixelBox box;
  CoverageGrid grid;
};

GlyphCoverage glyph_coverage(const PlacedGlyph& placed, float scale);

}  // namespace lumbrake::client
