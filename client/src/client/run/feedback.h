// The two kinds of message between the window and the worker thread.
//
// FeedbackEvent goes from the worker to the window through an EventProxy: an 8-bit tag (the
// variant index, 0 to 6 in the order below) and a small payload, copied by value.
// UserCommand goes from the window to the worker through the command queue (command_queue.h).
//
// Thread safety: EventProxy::post may be called from any thread; the values are plain data.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

namespace lumbrake::client {

namespace feedback {

struct Scanning {
  friend bool operator==(const Scanning&, const Scanning&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct ReadyToPatch {
  std::uint64_t patch_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const ReadyToPatch&, const ReadyToPatch&) = default;
};
struct Progress {
  std::uint8_t percent = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Error {
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace feedback

// index() is the event's tag.
using FeedbackEvent =
    std::variant<feedback::Scanning, feedback::Connecting, feedback::ReadyToPatch,
                 feedback::Progress, feedback::Finished, feedback::Failed, feedback::Error>;

enum class UserCommand : std::uint8_t {
  StartPatching = 0,  // the user asked for the patch
  Quit = 1,           // the window is gone: finish the run
};

// The window's handle for posting events into its running event loop from any thread.
// post never blocks, keeps the order of posts, and returns false once the loop has ended;
// every caller ignores that result. clone gives an independent handle to the same loop.
class EventProxy {
 public:
  virtual ~EventProxy() = default;
  virtual bool post(const FeedbackEvent& event) const = 0;
  virtual std::unique_ptr<EventProxy> clone() const = 0;
};

}  // namespace lumbrake::client
