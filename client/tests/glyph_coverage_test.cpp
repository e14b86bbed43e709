// The coverage of real glyphs, cell by cell, against two references made another way: the
// exact area of the finely cut outline in each pixel, and FreeType's own smooth renderer.

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <string>
#include <vector>

#include "case_name.h"
#include "client/window/text_layout.h"
#include "exact_coverage.h"
#include "freetype_face.h"

namespace lumbrake::client {
namespace {

using test_support::FreeTypeFace;
using test_support::Polygon;

struct GlyphCase {
  std::string name;
  char32_t character;
  float size;
  float origin_x;
  float baseline;
};

class GlyphCoverageTest : public ::testing::TestWithParam<GlyphCase> {
 protected:
  void SetUp() override {
    const GlyphCase& c = GetParam();
    glyph_ = face_.glyph(c.character);
    ASSERT_NE(glyph_, 0u);
    scale_ = c.size / 2384.0f;
    ASSERT_EQ(FT_Load_Glyph(face_.face(), glyph_, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
    outline_ = &face_.face()->glyph->outline;

    FT_BBox cbox;
    FT_Outline_Get_CBox(outline_, &cbox);
    const double s = scale_;
    box_ = {std::floor(c.origin_x + static_cast<double>(cbox.xMin) * s),
            std::floor(c.baseline - static_cast<double>(cbox.yMax) * s),
            std::ceil(c.origin_x + static_cast<double>(cbox.xMax) * s),
            std::ceil(c.baseline - static_cast<double>(cbox.yMin) * s)};
    width_ = static_cast<std::uint64_t>(box_.right - box_.left);
    height_ = static_cast<std::uint64_t>(box_.bottom - box_.top);

    ours_ = glyph_coverage({glyph_, c.origin_x, c.baseline}, scale_);
  }

  // The outline in box cells, each curve cut into 256 lines.
  std::vector<Polygon> fine_outline() const {
    struct Walk {
      std::vector<Polygon> polygons;
      double s;
      double dx;
      double dy;
      PathPoint at(const FT_Vector* v) const {
        return {dx + static_cast<double>(v->x) * s, dy - static_cast<double>(v->y) * s};
      }
    } outline{{}, scale_, GetParam().origin_x - box_.left, GetParam().baseline - box_.top};
    static constexpr FT_Outline_Funcs kFuncs{
        .move_to =
            [](const FT_Vector* to, void* w) {
              auto* walk = static_cast<Walk*>(w);
              walk->polygons.push_back({walk->at(to)});
              return 0;
            },
        .line_to =
            [](const FT_Vector* to, void* w) {
              auto* walk = static_cast<Walk*>(w);
              walk->polygons.back().push_back(walk->at(to));
              return 0;
            },
        .conic_to =
            [](const FT_Vector* c, const FT_Vector* to, void* w) {
              auto* walk = static_cast<Walk*>(w);
              test_support::append_quad(walk->polygons.back(), walk->at(c), walk->at(to), 256);
              return 0;
            },
        .cubic_to =
            [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* w) {
              auto* walk = static_cast<Walk*>(w);
              test_support::append_cubic(walk->polygons.back(), walk->at(c1), walk->at(c2),
                                         walk->at(to), 256);
              return 0;
            },
        .shift = 0,
        .delta = 0};
    EXPECT_EQ(FT_Outline_Decompose(outline_, &kFuncs, &outline), 0);
    return outline.polygons;
  }

  // FreeType's smooth renderer over the same box: a scaled copy of the outline in 26.6
  // pixels, moved so that the box's lower left corner is the bitmap's origin.
  std::vector<std::uint8_t> freetype_rendering() const {
    FT_Outline scaled;
    EXPECT_EQ(FT_Outline_New(face_.library(), static_cast<FT_UInt>(outline_->n_points),
                             outline_->n_contours, &scaled),
              0);
    EXPECT_EQ(FT_Outline_Copy(outline_, &scaled), 0);
    const double s = scale_ * 64.0;
    for (int i = 0; i < scaled.n_points; ++i) {
      scaled.points[i].x = std::lround(static_cast<double>(outline_->points[i].x) * s);
      scaled.points[i].y = std::lround(static_cast<double>(outline_->points[i].y) * s);
    }
    FT_Outline_Translate(&scaled, std::lround((GetParam().origin_x - box_.left) * 64),
                         std::lround((box_.bottom - GetParam().baseline) * 64));
    std::vector<std::uint8_t> pixels(width_ * height_);
    FT_Bitmap bitmap{};
    bitmap.rows = static_cast<unsigned>(height_);
    bitmap.width = static_cast<unsigned>(width_);
    bitmap.pitch = static_cast<int>(width_);
    bitmap.buffer = pixels.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    EXPECT_EQ(FT_Outline_Get_Bitmap(face_.library(), &scaled, &bitmap), 0);
    FT_Outline_Done(face_.library(), &scaled);
    return pixels;
  }

  FreeTypeFace face_;
  std::uint32_t glyph_ = 0;
  float scale_ = 0;
  FT_Outline* outline_ = nullptr;
  PixelBox box_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  GlyphCoverage ours_;
};

TEST_P(GlyphCoverageTest, BoxIsTheControlBoxRoundedOutwards) {
  EXPECT_EQ(ours_.box.left, box_.left);
  EXPECT_EQ(ours_.box.top, box_.top);
  EXPECT_EQ(ours_.box.right, box_.right);
  EXPECT_EQ(ours_.box.bottom, box_.bottom);
  EXPECT_EQ(ours_.grid.width, width_);
  EXPECT_EQ(ours_.grid.height, height_);
}

// Our flattening strays at most kFlatness from the curves, which bounds the area it misses
// in a cell; the finely cut reference strays far less.
TEST_P(GlyphCoverageTest, MatchesTheExactAreaInEveryCell) {
  ASSERT_EQ(ours_.grid.cells.size(), width_ * height_);
  const std::vector<double> exact = test_support::exact_coverage(fine_outline(), width_, height_);
  double worst = 0;
  double inked = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    worst = std::max(worst, std::abs(ours_.grid.cells[i] - exact[i]));
    inked += exact[i];
  }
  EXPECT_LT(worst, 1.0 / 255 + kFlatness) << "worst cell " << worst;
  EXPECT_GT(inked, 1.0);
}

TEST_P(GlyphCoverageTest, MatchesFreeTypesSmoothRenderer) {
  ASSERT_EQ(ours_.grid.cells.size(), width_ * height_);
  const std::vector<std::uint8_t> theirs = freetype_rendering();
  double worst = 0;
  double total = 0;
  bool grey_levels = false;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const double difference = std::abs(std::min(ours_.grid.cells[i], 1.0f) - theirs[i] / 255.0);
    worst = std::max(worst, difference);
    total += difference;
    grey_levels = grey_levels || (theirs[i] > 20 && theirs[i] < 235);
  }
  // FreeType cuts its curves until p0 + p2 - 2 p1 is below 1/4 pixel, so its lines stray up to
  // 1/16 pixel from them (up to 0.09 of a cell's area along a pixel's diagonal); it also rounds
  // the outline to 1/64 pixel and keeps 8 bits per pixel.
  EXPECT_LT(worst, 1.0 / 16 * std::sqrt(2.0) + 1.0 / 64 + 1.0 / 255) << "worst cell " << worst;
  // On average FreeType is within about 0.013 of the exact area in these boxes, with no bias.
  EXPECT_LT(total / static_cast<double>(theirs.size()), 0.02);
  EXPECT_TRUE(grey_levels);
}

INSTANTIATE_TEST_SUITE_P(Glyphs, GlyphCoverageTest,
                         ::testing::Values(GlyphCase{"a14", U'a', 14.0f, 10.0f, 11.16f},
                                           GlyphCase{"g28Fractional", U'g', 28.0f, 5.3f, 22.7f},
                                           GlyphCase{"O18Fractional", U'O', 18.0f, 3.71f, 14.35f},
                                           GlyphCase{"At41", U'@', 41.7f, 0.5f, 33.25f},
                                           GlyphCase{"S9", U'S', 9.5f, 2.9f, 8.01f},
                                           GlyphCase{"Ampersand60", U'&', 60.0f, 100.45f, 61.9f}),
                         test_support::CaseName());

}  // namespace
}  // namespace lumbrake::client
