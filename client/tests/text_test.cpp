/*
 * Checks text layout and drawing in the embedded font against values worked out separately.
 * SfntTables reads metrics and kerning from the font's raw bytes and a FreeType face supplies
 * glyph numbers, so layout is not compared with itself. The drawing tests lay an item out, derive
 * its glyph boxes or coverage, and compare these with what draw_text leaves in a frame. Where
 * written pixels must be told from untouched ones, the frame starts filled with kSentinel.
 */
#include "client/window/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "case_name.h"
#include "client/window/font.h"
#include "client/window/text_layout.h"
#include "freetype_face.h"
#include "paint_test_support.h"

namespace lumbrake::client {
namespace {

using test_support::kSentinel;
using test_support::TestFrame;

// The font file's tables read straight from its bytes (big-endian fields), without FreeType.
class SfntTables {
 public:
  // Keeps only a view, so the file's bytes must outlive this object and every span that table()
  // returns.
  explicit SfntTables(std::span<const std::uint8_t> file) : file_(file) {}

  std::span<const std::uint8_t> table(std::string_view tag) const {
    const unsigned count = u16(file_, 4);
    for (unsigned i = 0; i < count; ++i) {
      // The table directory follows a 12-byte header and has 16-byte records: tag, checksum,
      // offset, length. Record 2 starts at 44, with its offset at 52 and its length at 56.
      const std::size_t entry = 12 + 16 * std::size_t{i};
      if (std::string_view(reinterpret_cast<const char*>(&file_[entry]), 4) == tag) {
        return file_.subspan(u32(file_, entry + 8), u32(file_, entry + 12));
      }
    }
    throw std::runtime_error("no table " + std::string(tag));
  }

  int ascender() const { return i16(table("hhea"), 4); }
  int descender() const { return i16(table("hhea"), 6); }

  int advance(std::uint32_t glyph) const {
    const unsigned long_metrics = u16(table("hhea"), 34);
    // 'hmtx' holds 4-byte records for the first long_metrics glyphs only. Later glyphs share the
    // last record's advance, hence the clamp: with 10 records, glyph 25 reads record 9.
    return u16(table("hmtx"), 4 * std::min<std::size_t>(glyph, long_metrics - 1));
  }

  // The value of the pair in the first horizontal format 0 subtable of 'kern' that holds it.
  int kerning(std::uint32_t left, std::uint32_t right) const {
    const auto kern = table("kern");
    // Skips the table's version and subtable count, two bytes each.
    std::size_t at = 4;
    for (unsigned n = u16(kern, 2); n > 0; --n) {
      const unsigned length = u16(kern, at + 2);
      const unsigned coverage = u16(kern, at + 4);
      // Bit 0 means horizontal and bit 2 cross-stream; the high byte is the subtable format. Other
      // kinds lay their data out differently or move glyphs another way, so they are stepped over
      // by their length.
      if ((coverage & 0x1) != 0 && (coverage & 0x4) == 0 && (coverage >> 8) == 0) {
        const unsigned pairs = u16(kern, at + 6);
        for (unsigned p = 0; p < pairs; ++p) {
          // The pairs start after the 6-byte subtable header and 8 bytes of format 0 search
          // fields. Each takes 6 bytes: left glyph, right glyph, value. Pair 2 is therefore at +
          // 26.
          const std::size_t pair = at + 14 + 6 * std::size_t{p};
          if (u16(kern, pair) == left && u16(kern, pair + 2) == right) return i16(kern, pair + 4);
        }
      }
      at += length;
    }
    // An absent pair reads as 0, the same as a pair stored with no movement.
    return 0;
  }

 private:
  static unsigned u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<unsigned>(b[at] << 8 | b[at + 1]);
  }
  static int i16(std::span<const std::uint8_t> b, std::size_t at) {
    // The cast brings back the sign that u16 loses: 0xFFFF becomes -1. Descenders and most kerning
    // values depend on it.
    return static_cast<std::int16_t>(u16(b, at));
  }
  static std::size_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::size_t{u16(b, at)} << 16 | u16(b, at + 2);
  }

  std::span<const std::uint8_t> file_;
};

const SfntTables& font_tables() {
  // Built on first use and shared by the tests; the initialisation of a local static is
  // thread-safe.
  static const SfntTables tables(embedded_font_file());
  return tables;
}

TEST(EmbeddedFontTest, IsTheDejaVuSansFileOfTheSystem) {
  std::ifstream in(LUMBRAKE_EMBEDDED_FONT, std::ios::binary);
  ASSERT_TRUE(in) << LUMBRAKE_EMBEDDED_FONT;
  const std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in), {}};
  const auto embedded = embedded_font_file();
  EXPECT_EQ(embedded.size(), 759720u);
  // The overload with both end iterators also compares the lengths, so a shorter file on disk
  // gives false instead of a read past its end.
  EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), on_disk.begin(), on_disk.end()));
}

TEST(EmbeddedFontTest, VerticalMetricsComeFromTheHorizontalHeader) {
  EXPECT_EQ(Font::embedded().ascender(), font_tables().ascender());
  EXPECT_EQ(Font::embedded().descender(), font_tables().descender());
  // Pins the height in font units that the baseline and kerning cases below divide by. If the font
  // changes, their expected numbers have to change too.
  EXPECT_EQ(Font::embedded().ascender() - Font::embedded().descender(), 2384);
}

// The expected baseline is written out as a number. For "Title" it is 20 + 1901 * 28 / 2384 =
// 42.3272.
struct BaselineCase {
  std::string name;
  float size;
  std::uint64_t x;
  std::uint64_t y;
  double baseline;  // y + 1901 size / 2384
};

class BaselineTest : public ::testing::TestWithParam<BaselineCase> {};

TEST_P(BaselineTest, LiesOneScaledAscentBelowTheTop) {
  const BaselineCase& c = GetParam();
  const TextItem item{"LLL", c.x, c.y, c.size, 0xFFFFFF, 0x000000};
  const TextLayout layout = lay_out_text(item);
  // An assertion, not an expectation, because the next lines index into the glyphs.
  ASSERT_EQ(layout.glyphs.size(), 3u);
  EXPECT_EQ(layout.glyphs[0].origin_x, static_cast<float>(c.x));
  EXPECT_NEAR(layout.glyphs[0].baseline, c.baseline, 0.005);

  // The same from the pixels: the feet of the "L"s end on the baseline.
  TestFrame frame(480, 320, 0x000000);
  draw_text(frame.view(), item);
  const auto measured = test_support::measured_baseline(frame, 0, 480, 0, 320, 0xFFFFFF, 0x000000);
  ASSERT_TRUE(measured.has_value());
  // The tolerance is wider than the layout's 0.005, since this baseline is recovered from colours
  // with 8 bits per channel.
  EXPECT_NEAR(*measured, c.baseline, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BaselineTest,
                         ::testing::Values(BaselineCase{"Title", 28.0f, 30, 20, 42.3272},
                                           BaselineCase{"Caption", 18.0f, 107, 189, 203.3528},
                                           BaselineCase{"Status", 14.0f, 30, 240, 251.1636}),
                         test_support::CaseName());

struct KernCase {
  std::string name;  // the pair itself
  bool kerned;       // the font's 'kern' table holds the pair
};

class KerningTest : public ::testing::TestWithParam<KernCase> {};

// The second glyph stands one advance plus the pair's 'kern' value (both read from the table
// bytes here) after the first.
TEST_P(KerningTest, MovesTheSecondGlyphByTheKernValue) {
  const std::string& pair = GetParam().name;
  const test_support::FreeTypeFace reference;
  // One byte is taken as one character, so the pairs have to be ASCII.
  const std::uint32_t left = reference.glyph(static_cast<char32_t>(pair[0]));
  const std::uint32_t right = reference.glyph(static_cast<char32_t>(pair[1]));
  const int kern = font_tables().kerning(left, right);
  // Checks the table reader against the case as well. Without this, a reader that returned 0 for
  // everything would go unnoticed wherever the layout also left out kerning.
  EXPECT_EQ(kern != 0, GetParam().kerned) << kern;

  const TextLayout layout = lay_out_text({pair, 100, 10, 28.0f, 0, 0});
  ASSERT_EQ(layout.glyphs.size(), 2u);
  EXPECT_EQ(layout.glyphs[0].glyph, left);
  EXPECT_EQ(layout.glyphs[1].glyph, right);
  // The size spans ascender to descender, not the em square, so one font unit is 28 / 2384, about
  // 0.01174 pixels.
  const double scale = 28.0 / 2384;
  EXPECT_NEAR(layout.scale, scale, 1e-7);
  const double unkerned = 100 + font_tables().advance(left) * scale;
  // Subtracting the unkerned position leaves just the kerning. An unkerned pair must therefore
  // come out at about 0.
  EXPECT_NEAR(layout.glyphs[1].origin_x - unkerned, kern * scale, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Pairs, KerningTest,
                         ::testing::Values(KernCase{"AV", true}, KernCase{"To", true},
                                           KernCase{"LT", true}, KernCase{"Ho", false},
                                           KernCase{"ab", false}),
                         test_support::CaseName());

struct Utf8LayoutCase {
  std::string name;
  std::string text;
  std::u32string characters;  // what the text reads as
};

class Utf8LayoutTest : public ::testing::TestWithParam<Utf8LayoutCase> {};

TEST_P(Utf8LayoutTest, MapsEachCharacterToItsGlyph) {
  const test_support::FreeTypeFace reference;
  const TextLayout layout = lay_out_text({GetParam().text, 0, 0, 14.0f, 0, 0});
  std::vector<std::uint32_t> expected;
  for (const char32_t c : GetParam().characters) expected.push_back(reference.glyph(c));
  std::vector<std::uint32_t> glyphs;
  for (const PlacedGlyph& g : layout.glyphs) glyphs.push_back(g.glyph);
  EXPECT_EQ(glyphs, expected);
}

// Well-formed beginnings of a sequence count as one error: e2 82 gives one U+FFFD. c0 can never
// start a character, and ed cannot be followed by a0, so there each byte gives its own. The
// literals are split before "b" because a hex escape would otherwise take the b as a further
// digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8LayoutTest,
    ::testing::Values(Utf8LayoutCase{"Ascii", "Patch", U"Patch"},
                      Utf8LayoutCase{"TwoAndThreeBytes", "\xc3\xa9\xe2\x82\xac", U"\u00e9\u20ac"},
                      Utf8LayoutCase{"InvalidByte",
                                     "a\xff"
                                     "b",
                                     U"a\ufffdb"},
                      Utf8LayoutCase{"TruncatedSequenceIsOneReplacement",
                                     "a\xe2\x82"
                                     "b",
                                     U"a\ufffdb"},
                      Utf8LayoutCase{"OverlongIsTwoReplacements", "\xc0\xaf", U"\ufffd\ufffd"},
                      Utf8LayoutCase{"Surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
                      Utf8LayoutCase{"CharacterTheFontLacks", "\xe4\xb8\x80", U"\u4e00"}),
    test_support::CaseName());

TEST(TextTest, CharacterTheFontLacksGetsTheMissingGlyph) {
  const TextLayout layout = lay_out_text({"\xe4\xb8\x80", 0, 0, 14.0f, 0, 0});
  ASSERT_EQ(layout.glyphs.size(), 1u);
  EXPECT_EQ(layout.glyphs[0].glyph, 0u);
  // ... which has an outline and is drawn.
  TestFrame frame(40, 40, 0);
  draw_text(frame.view(), {"\xe4\xb8\x80", 5, 5, 14.0f, 0xFFFFFF, 0});
  // White on black makes every pixel a grey, so comparing whole values compares brightness: this
  // counts pixels whose channels are above 0x40.
  EXPECT_GT(std::count_if(frame.pixels.begin(), frame.pixels.end(),
                          [](std::uint32_t p) { return p > 0x404040; }),
            10);
}

// blend as the window does it: per channel 255 (colour a + background (1 - a)) in f32,
// truncated and saturated.
std::uint32_t expected_blend(std::uint32_t colour, std::uint32_t background, float a) {
  std::uint32_t out = 0;
  for (const int shift : {16, 8, 0}) {
    const float c = static_cast<float>(test_support::channel(colour, shift)) / 255.0f;
    const float b = static_cast<float>(test_support::channel(background, shift)) / 255.0f;
    const float v = 255.0f * (c * a + b * (1.0f - a));
    // The range tests come before the cast because converting an out-of-range float to an integer
    // is undefined; the negated comparison also sends NaN to 0. White on black at a = 0.5 gives
    // 127.5, truncated to 127.
    const std::uint32_t byte = !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint32_t>(v);
    out |= byte << shift;
  }
  return out;
}

// What draw_text must leave in a frame filled with the sentinel: each glyph's whole coverage
// box blended in, in order, cut to the frame.
TestFrame composed_from_glyph_coverage(std::uint64_t w, std::uint64_t h, const TextItem& item) {
  TestFrame frame(w, h);
  const TextLayout layout = lay_out_text(item);
  for (const PlacedGlyph& placed : layout.glyphs) {
    const GlyphCoverage coverage = glyph_coverage(placed, layout.scale);
    for (std::uint64_t gy = 0; gy < coverage.grid.height; ++gy) {
      for (std::uint64_t gx = 0; gx < coverage.grid.width; ++gx) {
        // Grid cell 0 lies at the box's left edge, which can be negative: with left = -2, cell 2
        // lands in column 0. The bounds are checked as doubles before the conversion to unsigned
        // indices.
        const double px = coverage.box.left + static_cast<double>(gx);
        const double py = coverage.box.top + static_cast<double>(gy);
        if (px < 0 || py < 0 || px >= static_cast<double>(w) || py >= static_cast<double>(h)) {
          continue;
        }
        // Blends against the item's background, not the pixel already there. Where two boxes
        // overlap, the later glyph replaces the earlier one, so the glyph order matters.
        frame.pixels[static_cast<std::uint64_t>(py) * w + static_cast<std::uint64_t>(px)] =
            expected_blend(item.colour, item.background, coverage.grid.at(gx, gy));
      }
    }
  }
  return frame;
}

struct ComposeCase {
  std::string name;
  TextItem item;
  int tolerance;  // 1 where the frame cuts a glyph's box: its cells are computed apart
};

class ComposeTest : public ::testing::TestWithParam<ComposeCase> {};

// Every cell of every glyph box inside the frame is written, with the coverage blended
// against the item's background, and nothing outside the boxes is touched.
TEST_P(ComposeTest, WritesExactlyTheGlyphBoxes) {
  const ComposeCase& c = GetParam();
  TestFrame frame(120, 60);
  draw_text(frame.view(), c.item);
  const TestFrame expected = composed_from_glyph_coverage(120, 60, c.item);
  EXPECT_TRUE(test_support::regions_match(frame, 0, 0, expected, 0, 0, 120, 60, c.tolerance));
  // Compares the set of written pixels exactly, even where the colours may differ by 1. Cells with
  // zero coverage count as written, because they receive the background colour.
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    ASSERT_EQ(frame.pixels[i] == kSentinel, expected.pixels[i] == kSentinel) << "pixel " << i;
  }
  // Guards against a pass in which neither frame was drawn on.
  EXPECT_LT(std::count(frame.pixels.begin(), frame.pixels.end(), kSentinel),
            static_cast<std::ptrdiff_t>(frame.pixels.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Items, ComposeTest,
    ::testing::Values(
        ComposeCase{"Title", {"Lumbrake", 4, 4, 28.0f, 0xA0A0A0, 0x000000}, 0},
        ComposeCase{"CaptionOnWhite", {"<P>atch", 10, 20, 18.0f, 0x000000, 0xFFFFFF}, 0},
        ComposeCase{"Coloured", {"g&O@", 3, 2, 21.5f, 0x4080C0, 0xFFEE00}, 0},
        ComposeCase{"OffTheRightEdge", {"Lumbrake", 70, 4, 28.0f, 0xFFFFFF, 0x102030}, 1},
        ComposeCase{"OffTheBottomEdge", {"Lumbrake", 4, 40, 28.0f, 0xFFFFFF, 0x102030}, 1},
        ComposeCase{"OffTheLeftEdge", {"jjj", 0, 4, 28.0f, 0xFFFFFF, 0x102030}, 1},
        // U+239B rises above the ascender line.
        ComposeCase{"OffTheTopEdge", {"\xe2\x8e\x9b", 2, 0, 120.0f, 0xFFFFFF, 0x000000}, 1}),
    test_support::CaseName());

// What the test can demand of an item. The last outcome is the weakest: it would also accept a
// frame with nothing drawn.
enum class Outcome {
  nothing_drawn,          // the frame keeps its sentinel everywhere
  cut_from_larger_frame,  // equals the top left of the same item drawn into a larger frame
  only_inside_boxes,      // pixels outside every glyph's box keep the sentinel
};

struct EdgeCase {
  std::string name;
  TextItem item;
  Outcome outcome;
};

class EdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

// Item positions are unsigned 64-bit, so this is the furthest x or y a caller can pass.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST_P(EdgeCaseTest, CutsPerPixelAndNeverFails) {
  const EdgeCase& c = GetParam();
  TestFrame frame(64, 48);
  draw_text(frame.view(), c.item);
  const auto untouched = std::count(frame.pixels.begin(), frame.pixels.end(), kSentinel);
  switch (c.outcome) {
    case Outcome::nothing_drawn:
      EXPECT_EQ(untouched, static_cast<std::ptrdiff_t>(frame.pixels.size()));
      break;
    case Outcome::cut_from_larger_frame: {
      TestFrame larger(640, 480);
      draw_text(larger.view(), c.item);
      // Cutting must not shift or rescale the text, so the small frame has to match the larger
      // one's corner. The tolerance of 1 allows for cells computed apart at the cut; the next
      // check makes sure something was drawn.
      EXPECT_TRUE(test_support::regions_match(frame, 0, 0, larger, 0, 0, 64, 48, 1));
      EXPECT_LT(untouched, static_cast<std::ptrdiff_t>(frame.pixels.size()));
      break;
    }
    case Outcome::only_inside_boxes: {
      const TextLayout layout = lay_out_text(c.item);
      std::vector<bool> in_box(frame.pixels.size());
      for (const PlacedGlyph& placed : layout.glyphs) {
        const PixelBox box =
            pixel_box(Font::embedded().outline(placed.glyph), placed, layout.scale);
        // Walks the frame, not the box: at size 3e38 a box is far too large to visit or to hold in
        // integer coordinates, hence the doubles. Boxes are half-open, so the right and bottom
        // edges lie outside.
        for (std::uint64_t y = 0; y < frame.height; ++y) {
          for (std::uint64_t x = 0; x < frame.width; ++x) {
            const auto fx = static_cast<double>(x);
            const auto fy = static_cast<double>(y);
            if (fx >= box.left && fx < box.right && fy >= box.top && fy < box.bottom) {
              in_box[y * frame.width + x] = true;
            }
          }
        }
      }
      for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
        // One direction only: a pixel inside a box may keep the sentinel, but one outside may not
        // lose it.
        ASSERT_TRUE(in_box[i] || frame.pixels[i] == kSentinel) << "pixel " << i;
      }
      break;
    }
  }
}

// kMax / 2 + 1 is 2^63, and kMax - 39 is 2^64 - 40, which would be -40 if the arithmetic wrapped.
// x = 64 is the first column past the frame. The control characters are given with an explicit
// length because the embedded NUL would otherwise end the string after "a".
INSTANTIATE_TEST_SUITE_P(
    Items, EdgeCaseTest,
    ::testing::Values(
        EdgeCase{"Empty", {"", 0, 0, 14.0f, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"XAtTheEndOfTheRange",
                 {"Lumbrake", kMax, 0, 14.0f, 0xFFFFFF, 0},
                 Outcome::nothing_drawn},
        EdgeCase{"XHalfTheRange",
                 {"Lumbrake", kMax / 2 + 1, 0, 14.0f, 0xFFFFFF, 0},
                 Outcome::nothing_drawn},
        EdgeCase{"XJustOutside", {"Lumbrake", 64, 0, 14.0f, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"YAtTheEndOfTheRange",
                 {"Lumbrake", 0, kMax, 14.0f, 0xFFFFFF, 0},
                 Outcome::nothing_drawn},
        EdgeCase{"YWrappedAboveTheFrame",
                 {"Lumbrake", 0, kMax - 39, 14.0f, 0xFFFFFF, 0},
                 Outcome::nothing_drawn},
        EdgeCase{"SizeZero", {"Lumbrake", 0, 0, 0.0f, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"SizeNegative", {"Lumbrake", 10, 10, -14.0f, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"SizeNaN", {"Lumbrake", 10, 10, kNaN, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{
            "SizeInfinite", {"Lumbrake", 10, 10, kInfinity, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"SizeTiny", {"Lumbrake", 10, 10, 1e-30f, 0xFFFFFF, 0}, Outcome::nothing_drawn},
        EdgeCase{"RunsOffTheRight",
                 {"Lumbrake", 20, 5, 28.0f, 0xFFFFFF, 0},
                 Outcome::cut_from_larger_frame},
        EdgeCase{"RunsOffTheBottom",
                 {"Lumbrake", 2, 30, 28.0f, 0xFFFFFF, 0},
                 Outcome::cut_from_larger_frame},
        EdgeCase{"LargerThanTheFrame",
                 {"Wg", 0, 0, 200.0f, 0xFFFFFF, 0},
                 Outcome::cut_from_larger_frame},
        EdgeCase{"Huge", {"Wg", 0, 0, 1e30f, 0xFFFFFF, 0}, Outcome::only_inside_boxes},
        EdgeCase{"LargestFloat", {"WWWW", 0, 0, 3e38f, 0xFFFFFF, 0}, Outcome::only_inside_boxes},
        EdgeCase{"InvalidUtf8",
                 {"\xff\xfe\x80"
                  "ab\xf4\x90\x80\x80\xc3",
                  2, 2, 14.0f, 0xFFFFFF, 0},
                 Outcome::only_inside_boxes},
        EdgeCase{"LongLine",
                 {std::string(5000, 'W'), 3, 3, 14.0f, 0xFFFFFF, 0},
                 Outcome::only_inside_boxes},
        EdgeCase{"ControlCharacters",
                 {std::string("a\0\n\tb", 5), 3, 3, 14.0f, 0xFFFFFF, 0},
                 Outcome::only_inside_boxes}),
    test_support::CaseName());

TEST(TextTest, InvalidUtf8DrawsReplacementCharacters) {
  TestFrame invalid(80, 30);
  TestFrame replaced(80, 30);
  draw_text(invalid.view(), {"a\xff"
                             "b",
                             2, 2, 14.0f, 0xFFFFFF, 0});
  // ef bf bd is U+FFFD encoded in UTF-8, so this text holds the replacement character itself.
  draw_text(replaced.view(), {"a\xef\xbf\xbd"
                              "b",
                              2, 2, 14.0f, 0xFFFFFF, 0});
  EXPECT_EQ(invalid.pixels, replaced.pixels);
}

// Frames of their own on several threads at once come out as on one thread.
TEST(TextTest, ThreadsDrawTheirOwnFramesAlike) {
  const TextItem item{"Patching data/textures (AV To)", 2, 2, 14.0f, 0xFFFFFF, 0x102030};
  TestFrame reference(200, 30);
  draw_text(reference.view(), item);
  // Created in full before any thread starts, as the threads hold references to the elements and a
  // growing vector would move them.
  std::vector<TestFrame> frames(4, TestFrame(200, 30));
  std::vector<std::thread> threads;
  for (TestFrame& frame : frames) {
    threads.emplace_back([&frame, &item] {
      // Repeating the draw does not change the result, because blending uses the item's background
      // and not the frame's pixels. One reference draw can therefore stand for 50.
      for (int i = 0; i < 50; ++i) draw_text(frame.view(), item);
    });
  }
  // Joining first means no thread is still writing when the pixels are compared.
  for (std::thread& thread : threads) thread.join();
  for (const TestFrame& frame : frames) EXPECT_EQ(frame.pixels, reference.pixels);
}

TEST(TextTest, LeavesAFrameWithTheWrongPixelCountAlone) {
  // 3999 pixels for a frame declared as 100 by 40, one short of 4000. The text itself would fit,
  // so only the count can be the reason that nothing is drawn.
  std::vector<std::uint32_t> pixels(100 * 40 - 1, kSentinel);
  draw_text({pixels, 100, 40}, {"Lumbrake", 2, 2, 14.0f, 0xFFFFFF, 0});
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), kSentinel),
            static_cast<std::ptrdiff_t>(pixels.size()));
}

}  // namespace
}  // namespace lumbrake::client
