#include "client/window/frame.h"

#include <algorithm>

#include "client/window/text.h"

namespace lumbrake::client {
namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kGrey = 0xA0A0A0;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kFillBlue = 0x0080FF;

// Sets the pixels x_begin <= x < x_end, y_begin <= y < y_end that lie inside the frame; an
// empty or inverted range sets none.
void fill_rect(FrameView frame, std::uint64_t x_begin, std::uint64_t x_end, std::uint64_t y_begin,
               std::uint64_t y_end, std::uint32_t colour) {
  x_end = std::min(x_end, frame.width);
  y_end = std::min(y_end, frame.height);
  if (x_begin >= x_end) return;
  for (std::uint64_t y = y_begin; y < y_end; ++y) {
    const auto row = frame.pixels.subspan(y * frame.width, frame.width);
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(x_begin),
              row.begin() + static_cast<std::ptrdiff_t>(x_end), colour);
  }
}

// The "<P>atch" button: a white face with a grey border three pixels wide inside it, and its
// caption black on white. The border's right and bottom strips start 3 pixels before the
// face's end, in unsigned arithmetic: a face narrower or lower than that has none.
void draw_button(FrameView frame, ScreenState& state) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  const ButtonRect rect{(3 * w) >> 4, (7 * w) >> 4, (9 * h) >> 4, (11 * h) >> 4};
  state.button_rect = rect;
  fill_rect(frame, rect.x0, rect.x1, rect.y0, rect.y1, kWhite);
  fill_rect(frame, rect.x0, rect.x0 + 3, rect.y0, rect.y1, kGrey);
  fill_rect(frame, rect.x1 - 3, rect.x1, rect.y0, rect.y1, kGrey);
  fill_rect(frame, rect.x0, rect.x1, rect.y0, rect.y0 + 3, kGrey);
  fill_rect(frame, rect.x0, rect.x1, rect.y1 - 3, rect.y1, kGrey);
  draw_text(frame, {"<P>atch", rect.x0 + 17, rect.y0 + 9, 18.0f, kBlack, kWhite});
}

}  // namespace

void paint_frame(FrameView frame, ScreenState& state) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  if (w == 0 || h == 0 || !holds_whole_frame(frame)) return;

  std::fill(frame.pixels.begin(), frame.pixels.end(), state.background_colour);
  draw_text(frame, {"Lumbrake", w >> 4, 20, 28.0f, kGrey, state.background_colour});

  const std::uint64_t bar_top = (14 * h) >> 4;
  const std::uint64_t bar_bottom = (15 * h) >> 4;
  const std::uint64_t bar_left = w >> 4;
  const std::uint64_t bar_right = (15 * w) >> 4;
  fill_rect(frame, bar_left, bar_right, bar_top, bar_bottom, kWhite);

  if (state.button_visible) draw_button(frame, state);

  const std::uint64_t percent = std::min<std::uint64_t>(state.percent, 100);
  const std::uint64_t fill_right = bar_left + (bar_right - bar_left) * percent / 100;
  fill_rect(frame, bar_left, fill_right, bar_top, bar_bottom, kFillBlue);

  // Above a height of 45 pixels the status line stands 40 pixels over the bar; below, its top
  // wraps around in unsigned arithmetic and it is not drawn.
  draw_text(frame,
            {state.status_text, w >> 4, bar_top - 40, 14.0f, kWhite, state.background_colour});
}

}  // namespace lumbrake::client
