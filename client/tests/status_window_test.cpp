// The status window's handler without a display: what each FeedbackEvent does to the screen
// state, and which keys and clicks send StartPatching.
#include "client/window/status_window.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace lumbrake::client {
namespace {

namespace fb = feedback;

// The commands sent so far. The queue's own sender is dropped here; every other one (a window's)
// must be gone already, so that the receiver sees the end.
std::vector<UserCommand> drain(CommandQueue& queue) {
  { const CommandSender gone = std::move(queue.sender); }
  asio::thread_pool pool(1);
  std::promise<std::vector<UserCommand>> taken;
  auto body = [&]() -> asio::awaitable<void> {
    std::vector<UserCommand> got;
    while (std::optional<UserCommand> command = co_await queue.receiver.receive()) {
      got.push_back(*command);
    }
    taken.set_value(got);
  };
  asio::co_spawn(asio::make_strand(pool), body, asio::detached);
  auto result = taken.get_future().get();
  pool.join();
  return result;
}

TEST(StatusWindowTest, FeedbackEventsSetTheScreen) {
  struct Case {
    FeedbackEvent event;
    std::string status;
    std::uint32_t background;
    bool button;
    std::uint8_t percent;
    bool ends_loop;
  };
  // One window through a whole run: each row starts from the state the row before left.
  const std::vector<Case> cases = {
      {fb::Connecting{}, "Connecting to server...", 0x000000, false, 0, false},
      {fb::Scanning{}, "Scanning...", 0x000000, false, 0, false},
      {fb::ReadyToPatch{123, 4567}, "Ready to patch 123 of 4567 total bytes.", 0x000000, true, 0,
       false},
      {fb::Progress{0}, "Patching, 0% done...", 0x101060, true, 0, false},
      {fb::Progress{57}, "Patching, 57% done...", 0x101060, true, 57, false},
      {fb::Finished{}, "Finished.", 0x00A000, true, 57, false},
      {fb::Error{}, "Error!", 0x00A000, true, 57, true},
  };
  CommandQueue queue = make_command_queue();
  StatusWindow window(queue.sender);
  EXPECT_EQ(window.screen().status_text, "Initializing...");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    window.on_feedback(c.event);
    EXPECT_EQ(window.screen().status_text, c.status);
    EXPECT_EQ(window.screen().background_colour, c.background);
    EXPECT_EQ(window.screen().button_visible, c.button);
    EXPECT_EQ(window.screen().percent, c.percent);
    EXPECT_EQ(window.loop_ending(), c.ends_loop);
    EXPECT_FALSE(window.redraw_requested()) << "no window, nothing to redraw";
  }
}

TEST(StatusWindowTest, FailedTurnsRedAndEndsTheLoop) {
  CommandQueue queue = make_command_queue();
  StatusWindow window(queue.sender);
  window.on_feedback(fb::Failed{});
  EXPECT_EQ(window.screen().status_text, "FAILED: Re-run and we will do a full scan.");
  EXPECT_EQ(window.screen().background_colour, 0x800000u);
  EXPECT_TRUE(window.loop_ending());
}

TEST(StatusWindowTest, PByPositionSendsOnEachPressNotOnRepeatsEscapeEndsOnRelease) {
  CommandQueue queue = make_command_queue();
  {
    StatusWindow window(queue.sender);
    window.on_key(SDLK_p, SDL_SCANCODE_P, true, false);   // P pressed, before any offer
    window.on_key(SDLK_p, SDL_SCANCODE_P, true, true);    // held: repeats
    window.on_key(SDLK_p, SDL_SCANCODE_P, false, false);  // released
    window.on_key(SDLK_r, SDL_SCANCODE_P, true, false);   // the P position on another layout
    window.on_key(SDLK_p, SDL_SCANCODE_R, true, false);   // a 'p' somewhere else
    window.on_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true, false);
    EXPECT_FALSE(window.loop_ending()) << "Escape acts on release";
    window.on_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, false, true);
    EXPECT_FALSE(window.loop_ending()) << "a repeat is not a release";
    window.on_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, false, false);
    EXPECT_TRUE(window.loop_ending());
  }
  EXPECT_EQ(drain(queue),
            (std::vector<UserCommand>{UserCommand::StartPatching, UserCommand::StartPatching}));
}

// Whether a left press at (x, y) after the offer sends StartPatching; `drawn`: a 480x320 frame
// with the button has been painted first.
bool click_starts(double x, double y, bool drawn) {
  CommandQueue queue = make_command_queue();
  {
    StatusWindow window(queue.sender);
    window.on_feedback(fb::ReadyToPatch{1, 2});
    if (drawn) {
      std::vector<std::uint32_t> pixels(480 * 320);
      window.paint(FrameView{pixels, 480, 320});
      EXPECT_EQ(window.screen().button_rect, (ButtonRect{90, 210, 180, 220}));
    }
    window.on_cursor_moved(x, y);
    window.on_left_press();
  }
  return !drain(queue).empty();
}

TEST(StatusWindowTest, AClickStartsOnlyStrictlyInsideTheButtonAsLastDrawn) {
  struct Case {
    double x;
    double y;
    bool starts;
  };
  const std::vector<Case> cases = {
      {90.0, 200.0, false},                          // the left column
      {90.9, 200.0, false},                          // truncated to it
      {91.0, 200.0, true},                           // one pixel in
      {209.9, 200.0, true},                          // the right column, x1 - 1
      {210.0, 200.0, false}, {150.0, 180.0, false},  // the top row
      {150.0, 181.0, true},  {150.0, 219.5, true},  {150.0, 220.0, false},
      {-5.0, 200.0, false},  {1e300, 200.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    EXPECT_EQ(click_starts(c.x, c.y, true), c.starts);
  }
  // The offer has come but no frame has drawn the button yet: nothing is clickable.
  EXPECT_FALSE(click_starts(150.0, 200.0, false));
}

}  // namespace
}  // namespace lumbrake::client
