#include "client/window/event_loop.h"

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/mutex.h"

namespace lumbrake::client {

// FeedbackEvents on their way into the loop. `wake_pending` says whether SDL's queue holds the
// one wake-up event that makes the loop take them.
struct ProxyQueue {
  Mutex mutex;
  std::deque<FeedbackEvent> events LB_GUARDED_BY(mutex);
  bool wake_pending LB_GUARDED_BY(mutex) = false;
  bool loop_ended LB_GUARDED_BY(mutex) = false;
  Uint32 wake_type = 0;  // set before any proxy is made, then only read
};

ErrorChain sdl_error(std::string_view what) {
  return ErrorChain::message(fmt::format("{}: {}", what, SDL_GetError()));
}

namespace {

class WindowEventProxy final : public EventProxy {
 public:
  explicit WindowEventProxy(std::shared_ptr<ProxyQueue> queue) : queue_(std::move(queue)) {}

  bool post(const FeedbackEvent& event) const override {
    const MutexLock lock(queue_->mutex);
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

Status EventLoop::run(WindowEventHandler& handler) {
  Status status = handler.on_start();
  while (status && !handler.loop_ending()) {
    SDL_Event event;
    if (SDL_WaitEvent(&event) == 0) {
      status = sdl_error("cannot wait for window events");
      break;
    }
    // The whole batch of waiting events, then at most one frame for all of it.
    do {
      if (event.type == queue_->wake_type) {
        deliver_feedback(handler);
      } else {
        handler.on_event(event);
      }
    } while (SDL_PollEvent(&event) == 1);
    status = handler.on_batch_end();
  }
  const MutexLock lock(queue_->mutex);
  queue_->loop_ended = true;
  queue_->events.clear();
  return status;
}

void EventLoop::deliver_feedback(WindowEventHandler& handler) {
  std::deque<FeedbackEvent> arrived;
  {
    const MutexLock lock(queue_->mutex);
    arrived.swap(queue_->events);
    queue_->wake_pending = false;
  }
  for (const FeedbackEvent& feedback : arrived) handler.on_feedback(feedback);
}

}  // namespace lumbrake::client
