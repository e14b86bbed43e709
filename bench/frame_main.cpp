// Times paint_frame into a 480 x 320 frame in memory, in each state the window shows: the
// offer with its button, a patch run in progress with a status line longer than the window,
// and the finished run. Each state is painted 200 times after one untimed paint (which parses
// the font); it prints the best and the median time per state, and last
// `ratio <the largest median / 1 ms>`, the budget of one frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "client/window/frame.h"

namespace {

constexpr int kRuns = 200;
constexpr std::uint64_t kWidth = 480;
constexpr std::uint64_t kHeight = 320;

struct NamedState {
  const char* name;
  lumbrake::client::ScreenState state;
};

std::vector<NamedState> window_states() {
  using lumbrake::client::ScreenState;
  ScreenState offer;
  offer.status_text = "A new release is ready: 132 files, 48.2 MiB to download.";
  offer.button_visible = true;
  ScreenState progress;
  progress.status_text =
      "Patching data/textures/level03/rock_0042.png (1,234 of 5,678 files, 48.2 of 312.9 MiB, "
      "about 2 minutes left)";
  progress.percent = 42;
  ScreenState finished;
  finished.status_text = "Up to date.";
  finished.percent = 100;
  return {{"offer", offer}, {"progress", progress}, {"finished", finished}};
}

}  // namespace

int main() {
  std::vector<std::uint32_t> pixels(kWidth * kHeight);
  const lumbrake::client::FrameView frame{pixels, kWidth, kHeight};
  double largest_median_us = 0;
  for (NamedState& named : window_states()) {
    lumbrake::client::paint_frame(frame, named.state);
    std::vector<double> times_us;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = std::chrono::steady_clock::now();
      lumbrake::client::paint_frame(frame, named.state);
      const auto end = std::chrono::steady_clock::now();
      times_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times_us.begin(), times_us.end());
    const double median = times_us[times_us.size() / 2];
    largest_median_us = std::max(largest_median_us, median);
    std::printf("%-9s best %8.1f us   median %8.1f us   (%d frames of %llux%llu)\n", named.name,
                times_us.front(), median, kRuns, static_cast<unsigned long long>(kWidth),
                static_cast<unsigned long long>(kHeight));
  }
  std::printf("ratio %.3f\n", largest_median_us / 1000.0);
  return 0;
}
