#include "client/window/status_window.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumbrake::client {

namespace {

// A pointer coordinate as a whole pixel: truncated toward zero, negative values 0, values too
// large for u64 its largest value.
std::uint64_t whole_pixel(double coordinate) {
  if (!(coordinate > 0.0)) return 0;
  if (coordinate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(coordinate);
}

}  // namespace

StatusWindow::StatusWindow(CommandSender command_sender)
    : command_sender_(std::move(command_sender)) {}

StatusWindow::~StatusWindow() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

Status StatusWindow::run(EventLoop& loop) { return loop.run(*this); }

Status StatusWindow::on_start() {
  window_ = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             kWindowWidth, kWindowHeight, SDL_WINDOW_ALLOW_HIGHDPI);
  if (window_ == nullptr) return sdl_error("cannot create the window");
  return {};
}

void StatusWindow::on_event(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT:
      ending_ = true;
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) ending_ = true;
      if (event.window.event == SDL_WINDOWEVENT_SHOWN ||
          event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        redraw_requested_ = true;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      on_key(event.key.keysym.sym, event.key.keysym.scancode, event.type == SDL_KEYDOWN,
             event.key.repeat != 0);
      break;
    case SDL_MOUSEMOTION:
      // SDL reports window coordinates; the button is known in frame pixels.
      on_cursor_moved(event.motion.x * frame_scale_, event.motion.y * frame_scale_);
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button == SDL_BUTTON_LEFT) on_left_press();
      break;
    default:
      break;
  }
}

Status StatusWindow::on_batch_end() {
  if (redraw_requested_) return render_frame();
  return {};
}

void StatusWindow::on_feedback(const FeedbackEvent& event) {
  namespace fb = feedback;
  if (std::holds_alternative<fb::Scanning>(event)) {
    screen_.status_text = "Scanning...";
  } else if (std::holds_alternative<fb::Connecting>(event)) {
    screen_.status_text = "Connecting to server...";
  } else if (const auto* ready = std::get_if<fb::ReadyToPatch>(&event)) {
    screen_.status_text =
        fmt::format("Ready to patch {} of {} total bytes.", ready->patch_bytes, ready->total_bytes);
    screen_.button_visible = true;
  } else if (const auto* progress = std::get_if<fb::Progress>(&event)) {
    screen_.status_text = fmt::format("Patching, {}% done...", progress->percent);
    screen_.background_colour = 0x101060;
    screen_.percent = progress->percent;
  } else if (std::holds_alternative<fb::Finished>(event)) {
    screen_.status_text = "Finished.";
    screen_.background_colour = 0x00A000;
  } else if (std::holds_alternative<fb::Failed>(event)) {
    screen_.status_text = "FAILED: Re-run and we will do a full scan.";
    screen_.background_colour = 0x800000;
    ending_ = true;
  } else {
    screen_.status_text = "Error!";
    ending_ = true;
  }
  // Before the window exists there is nothing to redraw.
  if (window_ != nullptr) redraw_requested_ = true;
}

void StatusWindow::on_key(SDL_Keycode key, SDL_Scancode scancode, bool pressed, bool repeat) {
  if (repeat) return;
  if (key == SDLK_ESCAPE && !pressed) {
    ending_ = true;
  } else if (scancode == SDL_SCANCODE_P && pressed) {
    command_sender_.send(UserCommand::StartPatching);
  }
}

void StatusWindow::on_cursor_moved(double x, double y) {
  cursor_x_ = x;
  cursor_y_ = y;
}

void StatusWindow::on_left_press() {
  const std::uint64_t x = whole_pixel(cursor_x_);
  const std::uint64_t y = whole_pixel(cursor_y_);
  const ButtonRect& button = screen_.button_rect;
  if (button.x0 < x && x < button.x1 && button.y0 < y && y < button.y1) {
    command_sender_.send(UserCommand::StartPatching);
  }
}

Status StatusWindow::render_frame() {
  redraw_requested_ = false;
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  if (surface == nullptr) return sdl_error("cannot get the window's surface");
  const auto width = static_cast<std::uint64_t>(surface->w);
  const auto height = static_cast<std::uint64_t>(surface->h);
  if (width == 0 || height == 0) return {};
  // The surface, not the window's size in pixels, is what the frame is painted at: on a scaled
  // Wayland output SDL 2.26 gives a surface of the window's size in coordinates and scales it up
  // to the window's pixels itself.
  int window_width = 0;
  SDL_GetWindowSize(window_, &window_width, nullptr);
  frame_scale_ = window_width > 0 ? static_cast<double>(surface->w) / window_width : 1.0;
  std::vector<std::uint32_t> pixels(width * height);
  paint(FrameView{pixels, width, height});
  if (SDL_ConvertPixels(surface->w, surface->h, SDL_PIXELFORMAT_XRGB8888, pixels.data(),
                        surface->w * 4, surface->format->format, surface->pixels,
                        surface->pitch) != 0) {
    return sdl_error("cannot copy the frame to the window's surface");
  }
  if (SDL_UpdateWindowSurface(window_) != 0) return sdl_error("cannot present the frame");
  return {};
}

}  // namespace lumbrake::client
