// The status window's picture, painted in software into a frame buffer: the title, the progress
// bar, the "<P>atch" button when it is offered, and the status line, laid out in fractions of
// the frame's size in unsigned 64-bit arithmetic.
//
// Thread safety: paint_frame touches only its arguments (and the parsed font, see text.h); call
// it from one thread per frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumbrake::client {

// The button as last drawn, in frame pixels: x0 <= x < x1, y0 <= y < y1 (all 0 until drawn).
struct ButtonRect {
  std::uint64_t x0 = 0;
  std::uint64_t x1 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t y1 = 0;

  friend bool operator==(const ButtonRect&, const ButtonRect&) = default;
};

// What the window shows; the window state owns one.
struct ScreenState {
  std::string status_text = "Initializing...";
  std::uint32_t background_colour = 0x000000;  // 0x00RRGGBB
  bool button_visible = false;
  std::uint8_t percent = 0;  // above 100 is drawn as 100
  ButtonRect button_rect;    // written by paint_frame whenever it draws the button
};

// A frame buffer: width x height pixels 0x00RRGGBB, row-major without gaps.
struct FrameView {
  std::span<std::uint32_t> pixels;  // exactly width * height
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// True when `pixels` holds exactly width * height pixels. paint_frame and draw_text leave any
// other frame untouched.
inline bool holds_whole_frame(const FrameView& frame) {
  if (frame.width != 0 && frame.height > UINT64_MAX / frame.width) return false;
  return frame.pixels.size() == frame.width * frame.height;
}

// Repaints every pixel of `frame` from `state` and stores the button's rectangle in
// `state.button_rect` when the button is drawn.
void paint_frame(FrameView frame, ScreenState& state);

}  // namespace lumbrake::client
