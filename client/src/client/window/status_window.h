// The status window: one fixed-size SDL2 window that shows what the worker is doing and lets the
// user start the patch.
//
// StatusWindow is the window-side state and the handler of the event loop (event_loop.h).
// FeedbackEvents from the worker become the status line, the background colour, the progress
// fill and the button; the P key (by its position) and a left click inside the button become
// StartPatching; the loop ends on a close request, on Escape released, and on Failed or Error.
// Redraw requests are coalesced, so the events of one batch give one frame.
//
// Thread safety: StatusWindow and run() belong to the main thread (SDL's video thread).
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>

#include "client/run/command_queue.h"
#include "client/run/feedback.h"
#include "client/window/event_loop.h"
#include "client/window/frame.h"
#include "common/result.h"

namespace lumbrake::client {

inline constexpr const char* kWindowTitle = "Lumbrake Client";
inline constexpr int kWindowWidth = 480;  // logical pixels
inline constexpr int kWindowHeight = 320;

class StatusWindow final : private WindowEventHandler {
 public:
  explicit StatusWindow(CommandSender command_sender);
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;
  ~StatusWindow();

  // Creates the window and runs the loop until it ends. Fails with SDL's error when the window
  // cannot be created, waiting for events fails, or a frame cannot be presented. After the loop
  // has ended, posts through the loop's proxies fail.
  Status run(EventLoop& loop);

  const ScreenState& screen() const { return screen_; }

  // The handler's steps, public for the tests that drive it without a display.
  void on_feedback(const FeedbackEvent& event) override;
  void on_key(SDL_Keycode key, SDL_Scancode scancode, bool pressed, bool repeat);
  void on_cursor_moved(double x, double y);
  void on_left_press();
  // Paints the current state into `frame` (and records where the button went).
  void paint(FrameView frame) { paint_frame(frame, screen_); }
  bool loop_ending() const override { return ending_; }
  bool redraw_requested() const { return redraw_requested_; }

 private:
  Status on_start() override;
  void on_event(const SDL_Event& event) override;
  Status on_batch_end() override;
  Status render_frame();

  ScreenState screen_;
  CommandSender command_sender_;
  SDL_Window* window_ = nullptr;
  double frame_scale_ = 1.0;  // pixels of the last frame per window coordinate
  double cursor_x_ = 0.0;     // pixels of the frame
  double cursor_y_ = 0.0;
  bool ending_ = false;
  bool redraw_requested_ = false;
};

}  // namespace lumbrake::client
