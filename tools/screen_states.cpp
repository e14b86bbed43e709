// screen_states DIR: paints the status window's screen states at 480 x 320 (the pixels the
// window presents) and writes each as a binary PPM: initial, connecting, offer, patching,
// finished and failed. scripts/screenshots turns them into the README's PNG files.
#include <cstdio>
#include <string>
#include <vector>

#include "client/window/status_window.h"

namespace {

using namespace lumbrake::client;

bool write_ppm(const std::string& path, const std::vector<std::uint32_t>& pixels, int width,
               int height) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "P6\n%d %d\n255\n", width, height);
  for (const std::uint32_t pixel : pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16),
                                  static_cast<unsigned char>(pixel >> 8),
                                  static_cast<unsigned char>(pixel)};
    std::fwrite(rgb, 1, 3, file);
  }
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_states DIR\n");
    return 2;
  }
  namespace fb = feedback;
  struct State {
    const char* name;
    std::vector<FeedbackEvent> events;  // what the window has been told, in order
  };
  const std::vector<State> states = {
      {"initial", {}},
      {"connecting", {fb::Connecting{}}},
      {"offer", {fb::Connecting{}, fb::ReadyToPatch{48'213'504, 1'073'741'824}}},
      {"patching",
       {fb::Connecting{}, fb::ReadyToPatch{48'213'504, 1'073'741'824}, fb::Progress{0},
        fb::Progress{42}}},
      {"finished",
       {fb::Connecting{}, fb::ReadyToPatch{48'213'504, 1'073'741'824}, fb::Progress{0},
        fb::Progress{100}, fb::Finished{}}},
      {"failed",
       {fb::Connecting{}, fb::ReadyToPatch{48'213'504, 1'073'741'824}, fb::Progress{0},
        fb::Progress{100}, fb::Failed{}}},
  };
  for (const State& state : states) {
    CommandQueue queue = make_command_queue();
    StatusWindow window(queue.sender);
    for (const FeedbackEvent& event : state.events) window.on_feedback(event);
    std::vector<std::uint32_t> pixels(kWindowWidth * kWindowHeight);
    window.paint(FrameView{pixels, kWindowWidth, kWindowHeight});
    const std::string path = std::string(argv[1]) + "/" + state.name + ".ppm";
    if (!write_ppm(path, pixels, kWindowWidth, kWindowHeight)) {
      std::fprintf(stderr, "screen_states: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
