#include "client/window/status_window.h"

#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumbrake::client {

// FeedbackEvents on their way into the loop. `wake_pending` says whether SDL's queue holds the
// one wake-up event that makes the loop take them.
struct ProxyQueue {
  std::mutex mutex;
  std::deque<FeedbackEvent> events;
  bool wake_pending = false;
  bool loop_ended = false;
  Uint32 wake_type = 0;
};

namespace {

ErrorChain sdl_error(std::string_view what) {
  return ErrorChain::message(fmt::format("{}: {}", what, SDL_GetError()));
}

class WindowEventProxy final : public EventProxy {
 public:
  explicit WindowEventProxy(std::shared_ptr<ProxyQueue> queue) : queue_(std::move(queue)) {}

  bool post(const FeedbackEvent& event) const override {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->loop_ended) return false;
    queue_->events.push_back(event);
    if (!queue_->wake_pending) {
      SDL_Event wake{};
      wake.type = queue_->wake_type;
      // Should SDL's queue be full, the next post tries again.
      queue_->wake_pending = SDL_PushEvent(&wake) == 1;
    }
    return true;
  }

  std::unique_ptr<EventProxy> clone() const override {
    return std::make_unique<WindowEventProxy>(queue_);
  }

 private:
  std::shared_ptr<ProxyQueue> queue_;
};

// A pointer coordinate as a whole pixel: truncated toward zero, negative values 0, values too
// large for u64 its largest value.
std::uint64_t whole_pixel(double coordinate) {
  if (!(coordinate > 0.0)) return 0;
  if (coordinate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(coordinate);
}

// Starts SDL's video on a desktop: X11, else Wayland, unless SDL_VIDEODRIVER names another
// driver. SDL itself would fall back to an offscreen driver, and the client would then wait
// for a P that nobody can press.
Status start_video() {
  if (SDL_getenv("SDL_VIDEODRIVER") != nullptr) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return sdl_error("cannot start SDL's video subsystem");
    return {};
  }
  std::string failures;
  for (const char* driver : {"x11", "wayland"}) {
    // Wayland lives in XDG_RUNTIME_DIR; without it the attempt only adds noise on stderr.
    if (std::string_view(driver) == "wayland" && SDL_getenv("XDG_RUNTIME_DIR") == nullptr) {
      failures += "; wayland: XDG_RUNTIME_DIR is not set";
      continue;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
    if (SDL_Init(SDL_INIT_VIDEO) == 0) return {};
    failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", driver, SDL_GetError());
  }
  return ErrorChain::message("no X11 or Wayland display to open a window on (" + failures + ")");
}

}  // namespace

Result<EventLoop> EventLoop::create() {
  // Patching is no reason to keep the screen saver away.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  LB_TRY(start_video());
  auto queue = std::make_shared<ProxyQueue>();
  queue->wake_type = SDL_RegisterEvents(1);
  if (queue->wake_type == static_cast<Uint32>(-1)) {
    ErrorChain error = sdl_error("cannot register the window's user event");
    SDL_Quit();
    return error;
  }
  return EventLoop(std::move(queue));
}

EventLoop::EventLoop(EventLoop&& other) noexcept : queue_(std::move(other.queue_)) {}

EventLoop::~EventLoop() {
  if (queue_) SDL_Quit();
}

std::unique_ptr<EventProxy> EventLoop::proxy() const {
  return std::make_unique<WindowEventProxy>(queue_);
}

StatusWindow::StatusWindow(CommandSender command_sender)
    : command_sender_(std::move(command_sender)) {}

StatusWindow::~StatusWindow() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

Status StatusWindow::run(EventLoop& loop) {
  ProxyQueue& queue = *loop.queue();
  Status status = create_window();
  while (status && !ending_) {
    SDL_Event event;
    if (SDL_WaitEvent(&event) == 0) {
      status = sdl_error("cannot wait for window events");
      break;
    }
    // The whole batch of waiting events, then at most one frame for all of it.
    status = handle(event, queue);
    while (status && SDL_PollEvent(&event) == 1) status = handle(event, queue);
    if (status && redraw_requested_) status = render_frame();
  }
  const std::lock_guard lock(queue.mutex);
  queue.loop_ended = true;
  queue.events.clear();
  return status;
}

Status StatusWindow::create_window() {
  window_ = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             kWindowWidth, kWindowHeight, SDL_WINDOW_ALLOW_HIGHDPI);
  if (window_ == nullptr) return sdl_error("cannot create the window");
  return {};
}

Status StatusWindow::handle(const SDL_Event& event, ProxyQueue& queue) {
  if (event.type == queue.wake_type) {
    std::deque<FeedbackEvent> arrived;
    {
      const std::lock_guard lock(queue.mutex);
      arrived.swap(queue.events);
      queue.wake_pending = false;
    }
    for (const FeedbackEvent& feedback : arrived) on_feedback(feedback);
    return {};
  }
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
