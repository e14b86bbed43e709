#include "client/window/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "client/window/text.h"
#include "paint_test_support.h"

namespace lumbrake::client {
namespace {

using test_support::kSentinel;
using test_support::TestFrame;

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kGrey = 0xA0A0A0;
constexpr std::uint32_t kBlue = 0x0080FF;
constexpr std::uint32_t kBackground = 0x3050A0;

ScreenState offer_state(std::uint8_t percent = 0) {
  ScreenState state;
  state.status_text = "Loading the release";
  state.background_colour = kBackground;
  state.button_visible = true;
  state.percent = percent;
  return state;
}

TestFrame painted(std::uint64_t w, std::uint64_t h, ScreenState state) {
  TestFrame frame(w, h);
  paint_frame(frame.view(), state);
  return frame;
}

// A frame of the background colour with one text item drawn on it: what the region of a
// text item of paint_frame must look like.
TestFrame text_alone(std::uint64_t w, std::uint64_t h, std::uint32_t fill, const TextItem& item) {
  TestFrame frame(w, h, fill);
  draw_text(frame.view(), item);
  return frame;
}

struct Probe {
  std::string name;
  std::uint64_t x;
  std::uint64_t y;
  std::uint32_t colour;
};

// Pixels of the bar and the button at 480 x 320 (bar x 30..449, y 280..299; button x 90..209,
// y 180..219), away from every text.
class LayoutProbeTest : public ::testing::TestWithParam<Probe> {};

TEST_P(LayoutProbeTest, HasItsColour) {
  const TestFrame frame = painted(480, 320, offer_state(50));
  EXPECT_EQ(frame.at(GetParam().x, GetParam().y), GetParam().colour)
      << std::hex << frame.at(GetParam().x, GetParam().y);
}

INSTANTIATE_TEST_SUITE_P(
    At480x320, LayoutProbeTest,
    ::testing::Values(
        Probe{"BarTopLeft", 30, 280, kBlue}, Probe{"LeftOfBar", 29, 290, kBackground},
        Probe{"AboveBar", 100, 279, kBackground}, Probe{"BarBottomRow", 100, 299, kBlue},
        Probe{"BelowBar", 100, 300, kBackground}, Probe{"TrackRightEnd", 449, 299, kWhite},
        Probe{"RightOfBar", 450, 290, kBackground}, Probe{"ButtonLeftBorderOuter", 90, 200, kGrey},
        Probe{"ButtonLeftBorderInner", 92, 200, kGrey},
        Probe{"ButtonFaceInsideLeft", 93, 200, kWhite}, Probe{"LeftOfButton", 89, 200, kBackground},
        Probe{"ButtonRightBorderInner", 207, 200, kGrey},
        Probe{"ButtonRightBorderOuter", 209, 200, kGrey},
        Probe{"ButtonFaceInsideRight", 206, 200, kWhite},
        Probe{"RightOfButton", 210, 200, kBackground},
        Probe{"ButtonTopBorderOuter", 150, 180, kGrey},
        Probe{"ButtonTopBorderInner", 150, 182, kGrey},
        Probe{"ButtonFaceBelowTop", 100, 183, kWhite}, Probe{"AboveButton", 150, 179, kBackground},
        Probe{"ButtonBottomBorderInner", 150, 217, kGrey},
        Probe{"ButtonBottomBorderOuter", 150, 219, kGrey},
        Probe{"ButtonFaceAboveBottom", 100, 216, kWhite},
        Probe{"BelowButton", 150, 220, kBackground}, Probe{"ButtonCornerTopLeft", 90, 180, kGrey},
        Probe{"ButtonCornerBottomRight", 209, 219, kGrey}),
    test_support::CaseName());

struct FillCase {
  std::string name;
  std::uint8_t percent;
  std::uint64_t fill_right;  // first column of the bar that stays white
};

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, FillsTheBarToItsShare) {
  const TestFrame frame = painted(480, 320, offer_state(GetParam().percent));
  for (std::uint64_t y = 280; y < 300; ++y) {
    for (std::uint64_t x = 30; x < 450; ++x) {
      ASSERT_EQ(frame.at(x, y), x < GetParam().fill_right ? kBlue : kWhite)
          << "x " << x << " y " << y;
    }
    EXPECT_EQ(frame.at(29, y), kBackground);
    EXPECT_EQ(frame.at(450, y), kBackground);
  }
}

INSTANTIATE_TEST_SUITE_P(Percents, FillTest,
                         ::testing::Values(FillCase{"Zero", 0, 30}, FillCase{"One", 1, 34},
                                           FillCase{"Half", 50, 240}, FillCase{"Full", 100, 450},
                                           FillCase{"AboveFullCountsAsFull", 150, 450},
                                           FillCase{"Largest", 255, 450}),
                         test_support::CaseName());

TEST(PaintFrameTest, RepaintsEveryPixel) {
  for (const bool button : {false, true}) {
    ScreenState state = offer_state(37);
    state.button_visible = button;
    const TestFrame frame = painted(480, 320, state);
    EXPECT_EQ(std::count(frame.pixels.begin(), frame.pixels.end(), kSentinel), 0);
  }
}

TEST(PaintFrameTest, StoresTheButtonRectangleOnlyWhenItDrawsTheButton) {
  ScreenState state = offer_state();
  state.button_rect = {1, 2, 3, 4};
  TestFrame frame(480, 320);
  paint_frame(frame.view(), state);
  EXPECT_EQ(state.button_rect, (ButtonRect{90, 210, 180, 220}));

  state.button_visible = false;
  state.button_rect = {1, 2, 3, 4};
  paint_frame(frame.view(), state);
  EXPECT_EQ(state.button_rect, (ButtonRect{1, 2, 3, 4}));
  EXPECT_EQ(frame.at(150, 200), kBackground);
}

TEST(PaintFrameTest, CaptionIsBlackOnWhiteWhateverTheBackground) {
  const TestFrame caption = text_alone(480, 320, kWhite, {"<P>atch", 107, 189, 18.0f, 0, kWhite});
  for (const std::uint32_t background : {0x000000u, kBackground, 0xFFFFFFu}) {
    ScreenState state = offer_state();
    state.background_colour = background;
    const TestFrame frame = painted(480, 320, state);
    // The face inside the border.
    EXPECT_TRUE(test_support::regions_match(frame, 93, 183, caption, 93, 183, 114, 34))
        << std::hex << background;
  }
  // And the caption is there at all: it has ink on the baseline row 203 (baseline 203.35).
  const auto extent = test_support::ink_extent(caption, 93, 207, 183, 217, 0, kWhite);
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->bottom, 203u);
  EXPECT_GE(extent->left, 107u);
}

// Title and status line are blended against the background colour, at (30, 20) and (30, 240).
TEST(PaintFrameTest, TitleAndStatusStandOnTheBackground) {
  for (const std::uint32_t background : {0x000000u, kBackground}) {
    ScreenState state = offer_state();
    state.background_colour = background;
    const TestFrame frame = painted(480, 320, state);
    const TestFrame title =
        text_alone(480, 320, background, {"Lumbrake", 30, 20, 28.0f, kGrey, background});
    const TestFrame status =
        text_alone(480, 320, background, {state.status_text, 30, 240, 14.0f, kWhite, background});
    EXPECT_TRUE(test_support::regions_match(frame, 0, 0, title, 0, 0, 480, 170));
    EXPECT_TRUE(test_support::regions_match(frame, 0, 225, status, 0, 225, 480, 50));
    EXPECT_TRUE(test_support::ink_extent(title, 0, 480, 0, 170, kGrey, background).has_value());
  }
}

// The baselines read from the pixels of the "L"s that open the title and the status line.
TEST(PaintFrameTest, TitleAndStatusBaselines) {
  const TestFrame frame = painted(480, 320, offer_state());
  const auto title = test_support::measured_baseline(frame, 30, 40, 0, 170, kGrey, kBackground);
  ASSERT_TRUE(title.has_value());
  EXPECT_NEAR(*title, 42.33, 0.03);
  const auto status = test_support::measured_baseline(frame, 30, 36, 225, 275, kWhite, kBackground);
  ASSERT_TRUE(status.has_value());
  EXPECT_NEAR(*status, 251.16, 0.03);
}

// At twice the size the layout doubles and the text keeps its size.
TEST(PaintFrameTest, DoubleSizeDoublesTheLayoutNotTheText) {
  ScreenState state = offer_state(50);
  const TestFrame small = painted(480, 320, state);
  TestFrame large(960, 640);
  paint_frame(large.view(), state);
  EXPECT_EQ(state.button_rect, (ButtonRect{180, 420, 360, 440}));
  for (const Probe& probe :
       {Probe{"BarStart", 60, 560, kBlue}, Probe{"FillEnd", 479, 599, kBlue},
        Probe{"TrackAfterFill", 480, 599, kWhite}, Probe{"TrackEnd", 899, 560, kWhite},
        Probe{"AfterBar", 900, 570, kBackground}, Probe{"AboveBar", 300, 559, kBackground},
        Probe{"ButtonBorder", 182, 400, kGrey}, Probe{"ButtonFace", 183, 400, kWhite},
        Probe{"ButtonRightBorder", 417, 400, kGrey}, Probe{"AfterButton", 420, 400, kBackground}}) {
    EXPECT_EQ(large.at(probe.x, probe.y), probe.colour) << probe.name;
  }
  // Title at (30, 20) and (60, 20), status at (30, 240) and (60, 520): the same pixels.
  EXPECT_TRUE(test_support::regions_match(small, 20, 10, large, 50, 10, 200, 50, 1));
  EXPECT_TRUE(test_support::regions_match(small, 20, 230, large, 50, 510, 200, 30, 1));
  const auto small_title = test_support::ink_extent(small, 0, 480, 0, 100, kGrey, kBackground);
  const auto large_title = test_support::ink_extent(large, 0, 960, 0, 200, kGrey, kBackground);
  ASSERT_TRUE(small_title && large_title);
  EXPECT_EQ(small_title->bottom - small_title->top, large_title->bottom - large_title->top);
  EXPECT_EQ(small_title->right - small_title->left, large_title->right - large_title->left);
  // The caption at (x0 + 17, y0 + 9) = (197, 369), still 18 pixels.
  const TestFrame caption = text_alone(960, 640, kWhite, {"<P>atch", 197, 369, 18.0f, 0, kWhite});
  EXPECT_TRUE(test_support::regions_match(large, 183, 363, caption, 183, 363, 234, 74));
}

struct HeightCase {
  std::string name;
  std::uint64_t height;
  bool status_drawn;
};

class StatusHeightTest : public ::testing::TestWithParam<HeightCase> {};

// The status line stands 40 pixels over the bar: below 46 pixels of height there is no room.
TEST_P(StatusHeightTest, DrawsTheStatusLineOnlyWhenThereIsRoom) {
  ScreenState with_status = offer_state();
  with_status.status_text = "Loading the release";
  ScreenState without_status = offer_state();
  without_status.status_text = "";
  const TestFrame a = painted(480, GetParam().height, with_status);
  const TestFrame b = painted(480, GetParam().height, without_status);
  EXPECT_EQ(a.pixels != b.pixels, GetParam().status_drawn);
  EXPECT_EQ(std::count(a.pixels.begin(), a.pixels.end(), kSentinel), 0);
}

INSTANTIATE_TEST_SUITE_P(Heights, StatusHeightTest,
                         ::testing::Values(HeightCase{"Tiny", 1, false},
                                           HeightCase{"JustTooLow", 45, false},
                                           HeightCase{"JustHighEnough", 46, true},
                                           HeightCase{"Normal", 320, true}),
                         test_support::CaseName());

struct OddFrameCase {
  std::string name;
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t pixel_count;
  bool painted;
};

class OddFrameTest : public ::testing::TestWithParam<OddFrameCase> {};

// Tiny and degenerate frames are painted within their bounds, and a frame whose pixels do not
// match its size is left alone.
TEST_P(OddFrameTest, PaintsWithinTheFrameOrNotAtAll) {
  const OddFrameCase& c = GetParam();
  std::vector<std::uint32_t> pixels(c.pixel_count + 16, kSentinel);
  ScreenState state = offer_state(100);
  state.button_rect = {1, 2, 3, 4};
  paint_frame({std::span(pixels).first(c.pixel_count), c.width, c.height}, state);
  const auto painted_end = pixels.begin() + static_cast<std::ptrdiff_t>(c.pixel_count);
  EXPECT_EQ(std::count(pixels.begin(), painted_end, kSentinel),
            c.painted ? 0 : static_cast<std::ptrdiff_t>(c.pixel_count));
  EXPECT_EQ(std::count(painted_end, pixels.end(), kSentinel), 16);
  EXPECT_EQ(state.button_rect == (ButtonRect{1, 2, 3, 4}), !c.painted);
}

INSTANTIATE_TEST_SUITE_P(Frames, OddFrameTest,
                         ::testing::Values(OddFrameCase{"OnePixel", 1, 1, 1, true},
                                           OddFrameCase{"OneColumn", 1, 200, 200, true},
                                           OddFrameCase{"OneRow", 300, 1, 300, true},
                                           OddFrameCase{"NarrowButton", 8, 64, 8 * 64, true},
                                           OddFrameCase{"ZeroWidth", 0, 10, 0, false},
                                           OddFrameCase{"ZeroHeight", 10, 0, 0, false},
                                           OddFrameCase{"TooFewPixels", 480, 320, 480 * 319, false},
                                           OddFrameCase{"SizeOverflows", 1ull << 33, 1ull << 31, 0,
                                                        false}),
                         test_support::CaseName());

}  // namespace
}  // namespace lumbrake::client
