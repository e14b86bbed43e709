// The window's event loop: SDL's video subsystem, the wait for events, and the queue that carries
// FeedbackEvents from the worker into the loop.
//
// Events reach the loop through a proxy: an unbounded queue of its own, announced to SDL by one
// wake-up event while it is not empty, so posting never blocks and keeps its order. The loop
// waits for events and never polls; it hands each batch of waiting events to its handler and
// then lets the handler draw once for the whole batch.
//
// Thread safety: the EventLoop and run() belong to the main thread (SDL's video thread). The
// proxies may be used from any thread.
#pragma once

#include <SDL2/SDL.h>

#include <memory>

#include "client/run/feedback.h"
#include "common/result.h"

namespace lumbrake::client {

// What the loop drives. Any error a step returns ends the loop with that error.
class WindowEventHandler {
 public:
  virtual ~WindowEventHandler() = default;
  // Once, before the first wait (the window is created here).
  virtual Status on_start() = 0;
  virtual void on_feedback(const FeedbackEvent& event) = 0;
  // Every SDL event other than the loop's own wake-up.
  virtual void on_event(const SDL_Event& event) = 0;
  // After each batch of events (the place for one frame).
  virtual Status on_batch_end() = 0;
  // Checked after each step; true ends the loop.
  virtual bool loop_ending() const = 0;
};

struct ProxyQueue;

class EventLoop {
 public:
  // Starts SDL's video subsystem: X11, else Wayland, unless SDL_VIDEODRIVER names a driver.
  // Fails with SDL's error (no display, for example).
  static Result<EventLoop> create();

  EventLoop(EventLoop&& other) noexcept;
  EventLoop& operator=(EventLoop&&) = delete;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // A handle for posting FeedbackEvents into this loop from any thread.
  std::unique_ptr<EventProxy> proxy() const;

  // Runs `handler` until it says the loop ends or a step fails (or waiting for events fails).
  // Afterwards posts through the proxies fail and what they posted is dropped.
  Status run(WindowEventHandler& handler);

 private:
  explicit EventLoop(std::shared_ptr<ProxyQueue> queue) : queue_(std::move(queue)) {}

  // Hands the queued FeedbackEvents to `handler`.
  void deliver_feedback(WindowEventHandler& handler);

  std::shared_ptr<ProxyQueue> queue_;
};

// SDL's last error after `what`, e.g. "cannot create the window: <SDL's text>".
ErrorChain sdl_error(std::string_view what);

}  // namespace lumbrake::client
