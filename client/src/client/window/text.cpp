#include "client/window/text.h"

#include <cmath>
#include <optional>
#include <span>

#include "client/window/font.h"
#include "client/window/text_layout.h"
#include "common/utf8.h"

namespace lumbrake::client {

TextLayout lay_out_text(const TextItem& item) {
  const Font& font = Font::embedded();
  TextLayout layout;
  layout.scale = item.size / static_cast<float>(font.ascender() - font.descender());
  const float baseline =
      static_cast<float>(item.y) + static_cast<float>(font.ascender()) * layout.scale;
  float pen_x = static_cast<float>(item.x);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(item.text.data()), item.text.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char character = decode_utf8_char(bytes, pos);
    pos += character.length;
    const std::uint32_t glyph =
        font.glyph_index(character.valid ? character.code_point : U'\uFFFD');
    if (!layout.glyphs.empty()) {
      pen_x += static_cast<float>(font.kerning(layout.glyphs.back().glyph, glyph)) * layout.scale;
    }
    layout.glyphs.push_back({glyph, pen_x, baseline});
    pen_x += static_cast<float>(font.advance(glyph)) * layout.scale;
  }
  return layout;
}

PixelBox pixel_box(const Path& outline, const PlacedGlyph& placed, float scale) {
  const Path::Bounds bounds = outline.control_box();
  const double s = scale;
  return {std::floor(placed.origin_x + bounds.x_min * s),
          std::floor(placed.baseline - bounds.y_max * s),
          std::ceil(placed.origin_x + bounds.x_max * s),
          std::ceil(placed.baseline - bounds.y_min * s)};
}

namespace {

// The cells of a glyph's box to rasterise: the whole box or its part inside a frame.
struct GridWindow {
  double left = 0;
  double top = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

bool is_finite(const PixelBox& box) {
  return std::isfinite(box.left) && std::isfinite(box.top) && std::isfinite(box.right) &&
         std::isfinite(box.bottom);
}

CoverageGrid rasterize_glyph(const Path& outline, const PlacedGlyph& placed, float scale,
                             const GridWindow& window) {
  const double s = scale;
  const PathPlacement placement{s, -s, placed.origin_x - window.left, placed.baseline - window.top};
  return rasterize(outline, placement, window.width, window.height);
}

// The part of `box` inside the frame, if any; boxes far outside are never allocated.
std::optional<GridWindow> visible_part(const PixelBox& box, const FrameView& frame) {
  if (!is_finite(box)) return std::nullopt;
  const double left = std::max(box.left, 0.0);
  const double top = std::max(box.top, 0.0);
  const double right = std::min(box.right, static_cast<double>(frame.width));
  const double bottom = std::min(box.bottom, static_cast<double>(frame.height));
  if (!(left < right && top < bottom)) return std::nullopt;
  return GridWindow{left, top, static_cast<std::uint64_t>(right - left),
                    static_cast<std::uint64_t>(bottom - top)};
}

struct Channels {
  float r;
  float g;
  float b;
};

Channels channels(std::uint32_t colour) {
  return {static_cast<float>((colour >> 16) & 0xFF) / 255.0f,
          static_cast<float>((colour >> 8) & 0xFF) / 255.0f,
          static_cast<float>(colour & 0xFF) / 255.0f};
}

// 255 (colour a + background (1 - a)), truncated toward zero into 0..255; NaN gives 0.
std::uint32_t blend_channel(float colour, float background, float a) {
  const float value = 255.0f * (colour * a + background * (1.0f - a));
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t blend(const Channels& colour, const Channels& background, float a) {
  return blend_channel(colour.r, background.r, a) << 16 |
         blend_channel(colour.g, background.g, a) << 8 | blend_channel(colour.b, background.b, a);
}

}  // namespace

GlyphCoverage glyph_coverage(const PlacedGlyph& placed, float scale) {
  const Path outline = Font::embedded().outline(placed.glyph);
  if (outline.empty()) return {};
  const PixelBox box = pixel_box(outline, placed, scale);
  if (!is_finite(box)) return {box, {}};
  const GridWindow whole{box.left, box.top, static_cast<std::uint64_t>(box.right - box.left),
                         static_cast<std::uint64_t>(box.bottom - box.top)};
  return {box, rasterize_glyph(outline, placed, scale, whole)};
}

void draw_text(FrameView frame, const TextItem& item) {
  if (item.text.empty() || !(item.size > 0) || !std::isfinite(item.size) ||
      !holds_whole_frame(frame) || frame.pixels.empty()) {
    return;
  }
  const TextLayout layout = lay_out_text(item);
  const Font& font = Font::embedded();
  const Channels colour = channels(item.colour);
  const Channels background = channels(item.background);
  for (const PlacedGlyph& placed : layout.glyphs) {
    const Path outline = font.outline(placed.glyph);
    if (outline.empty()) continue;
    const std::optional<GridWindow> window =
        visible_part(pixel_box(outline, placed, layout.scale), frame);
    if (!window) continue;
    const CoverageGrid coverage = rasterize_glyph(outline, placed, layout.scale, *window);
    const auto left = static_cast<std::uint64_t>(window->left);
    const auto top = static_cast<std::uint64_t>(window->top);
    for (std::uint64_t gy = 0; gy < coverage.height; ++gy) {
      std::uint32_t* row = &frame.pixels[(top + gy) * frame.width + left];
      for (std::uint64_t gx = 0; gx < coverage.width; ++gx) {
        row[gx] = blend(colour, background, coverage.at(gx, gy));
      }
    }
  }
}

}  // namespace lumbrake::client
