// The window's side of a patch run, played by a test: the worker thread runs for real, and this
// side records every event it posts, presses P when the offer comes (if told to), ends its loop
// where the script says, then sends Quit and joins the worker, as start-up does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/run/worker.h"

namespace lumbrake::test_support {

// "Connecting", "ReadyToPatch 5 7", "Progress 50", ...
inline std::string describe(const client::FeedbackEvent& event) {
  namespace fb = client::feedback;
  if (const auto* ready = std::get_if<fb::ReadyToPatch>(&event)) {
    return fmt::format("ReadyToPatch {} {}", ready->patch_bytes, ready->total_bytes);
  }
  if (const auto* progress = std::get_if<fb::Progress>(&event)) {
    return fmt::format("Progress {}", progress->percent);
  }
  static constexpr const char* kNames[] = {"Scanning", "Connecting", "ReadyToPatch", "Progress",
                                           "Finished", "Failed",     "Error"};
  return kNames[event.index()];
}

// What the window does with each event.
struct WindowScript {
  // Press P (send StartPatching) when the offer comes.
  bool start_on_offer = true;
  // Whether `event` ends the loop; by default the window's own rule: Failed or Error.
  std::function<bool(const client::FeedbackEvent&)> ends_loop = [](const client::FeedbackEvent& e) {
    return std::holds_alternative<client::feedback::Failed>(e) ||
           std::holds_alternative<client::feedback::Error>(e);
  };
  // Called with each event as the loop takes it.
  std::function<void(const client::FeedbackEvent&)> on_event;
};

// An event proxy whose posts land in a list; posts fail once the loop has ended.
class RecordingEvents final : public client::EventProxy {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<client::FeedbackEvent> posted;
    bool loop_ended = false;
    bool worker_done = false;
  };

  explicit RecordingEvents(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool post(const client::FeedbackEvent& event) const override {
    const std::lock_guard lock(state_->mutex);
    state_->posted.push_back(event);
    state_->changed.notify_all();
    return !state_->loop_ended;
  }
  std::unique_ptr<client::EventProxy> clone() const override {
    return std::make_unique<RecordingEvents>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs the worker on a thread of its own against this window; returns every event it posted
// (also those after the loop ended), each described. A window that hears nothing for 60 s says
// so on standard error and closes.
inline std::vector<std::string> run_with_window(client::LauncherConfig config,
                                                client::LauncherCache cache,
                                                const WindowScript& window = {},
                                                client::PatchRunOptions options = {}) {
  auto state = std::make_shared<RecordingEvents::State>();
  client::CommandQueue queue = client::make_command_queue();
  std::thread worker([&, receiver = std::move(queue.receiver)]() mutable {
    client::run_worker(std::make_unique<RecordingEvents>(state), std::move(config),
                       std::move(cache), std::move(receiver), std::move(options));
    const std::lock_guard lock(state->mutex);
    state->worker_done = true;
    state->changed.notify_all();
  });

  std::size_t taken = 0;
  for (;;) {
    std::unique_lock lock(state->mutex);
    const bool woke = state->changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return state->posted.size() > taken || state->worker_done;
    });
    if (!woke) {
      std::fputs("scripted window: the worker posted nothing for 60 s\n", stderr);
      break;
    }
    if (state->posted.size() == taken) break;  // the worker ended
    const client::FeedbackEvent event = state->posted[taken++];
    lock.unlock();
    if (window.on_event) window.on_event(event);
    if (window.start_on_offer && std::holds_alternative<client::feedback::ReadyToPatch>(event)) {
      queue.sender.send(client::UserCommand::StartPatching);
    }
    if (window.ends_loop(event)) break;
  }
  {
    const std::lock_guard lock(state->mutex);
    state->loop_ended = true;
  }
  queue.sender.send(client::UserCommand::Quit);
  worker.join();

  std::vector<std::string> described;
  for (const auto& event : state->posted) described.push_back(describe(event));
  return described;
}

}  // namespace lumbrake::test_support
