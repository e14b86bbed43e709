// Frames in memory for the painting tests, and what the tests read back from them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "client/window/frame.h"

namespace lumbrake::client::test_support {

// A colour that painting never produces from the colours the tests use.
inline constexpr std::uint32_t kSentinel = 0x00123457;

struct TestFrame {
  TestFrame(std::uint64_t w, std::uint64_t h, std::uint32_t fill = kSentinel)
      : width(w), height(h), pixels(w * h, fill) {}

  FrameView view() { return {pixels, width, height}; }
  std::uint32_t at(std::uint64_t x, std::uint64_t y) const { return pixels[y * width + x]; }

  std::uint64_t width;
  std::uint64_t height;
  std::vector<std::uint32_t> pixels;
};

inline int channel(std::uint32_t colour, int shift) { return (colour >> shift) & 0xFF; }

// True when every channel of the two colours differs by at most `tolerance`.
inline bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (const int shift : {0, 8, 16}) {
    if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
  }
  return true;
}

// Compares the w x h region at (ax, ay) of `a` with the one at (bx, by) of `b`, channel by
// channel within `tolerance`, reporting the first difference.
inline ::testing::AssertionResult regions_match(const TestFrame& a, std::uint64_t ax,
                                                std::uint64_t ay, const TestFrame& b,
                                                std::uint64_t bx, std::uint64_t by, std::uint64_t w,
                                                std::uint64_t h, int tolerance = 0) {
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint32_t pa = a.at(ax + x, ay + y);
      const std::uint32_t pb = b.at(bx + x, by + y);
      if (!near_colour(pa, pb, tolerance)) {
        return ::testing::AssertionFailure()
               << "at offset (" << x << ", " << y << "): " << std::hex << pa << " against " << pb;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// How far the green channel of a pixel has gone from `background` towards `colour`: the
// coverage the pixel was blended with (green must differ between the two).
inline double ink(std::uint32_t pixel, std::uint32_t colour, std::uint32_t background) {
  return static_cast<double>(channel(pixel, 8) - channel(background, 8)) /
         (channel(colour, 8) - channel(background, 8));
}

// The rows and columns that hold ink (> 2 %) inside a region.
struct InkExtent {
  std::uint64_t top = 0;
  std::uint64_t bottom = 0;  // last row with ink
  std::uint64_t left = 0;
  std::uint64_t right = 0;  // last column with ink
};

inline std::optional<InkExtent> ink_extent(const TestFrame& frame, std::uint64_t x0,
                                           std::uint64_t x1, std::uint64_t y0, std::uint64_t y1,
                                           std::uint32_t colour, std::uint32_t background) {
  std::optional<InkExtent> extent;
  for (std::uint64_t y = y0; y < y1; ++y) {
    for (std::uint64_t x = x0; x < x1; ++x) {
      if (ink(frame.at(x, y), colour, background) <= 0.02) continue;
      if (!extent) extent = InkExtent{y, y, x, x};
      extent->top = std::min(extent->top, y);
      extent->bottom = std::max(extent->bottom, y);
      extent->left = std::min(extent->left, x);
      extent->right = std::max(extent->right, x);
    }
  }
  return extent;
}

// The baseline under glyphs with flat feet (an "L"), read from the pixels of the region
// x0 <= x < x1, y0 <= y < y1: the lowest row with ink, plus the ink of that row where a foot
// covers whole pixels (the most ink in the row), since a foot ends exactly on the baseline.
inline std::optional<double> measured_baseline(const TestFrame& frame, std::uint64_t x0,
                                               std::uint64_t x1, std::uint64_t y0, std::uint64_t y1,
                                               std::uint32_t colour, std::uint32_t background) {
  const std::optional<InkExtent> extent = ink_extent(frame, x0, x1, y0, y1, colour, background);
  if (!extent) return std::nullopt;
  double most = 0;
  for (std::uint64_t x = x0; x < x1; ++x) {
    most = std::max(most, ink(frame.at(x, extent->bottom), colour, background));
  }
  return static_cast<double>(extent->bottom) + most;
}

}  // namespace lumbrake::client::test_support
