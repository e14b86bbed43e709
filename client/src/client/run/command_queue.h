// The command queue: UserCommands from the window side to the patch run.
//
// A bounded queue (capacity 3) with one receiving end and any number of sending ends. Sending
// is a blocking call from a plain thread: it returns at once while fewer than `capacity`
// commands wait, waits while the queue is full, and fails at once when the receiving end is
// gone. Receiving is an asynchronous operation of the receiver's runtime; it reports the end
// of the stream once every sending end is gone and the queued commands have been taken.
//
// Thread safety: CommandSender may be copied and used from any thread, but never from a thread
// of the receiver's runtime (send blocks). CommandReceiver belongs to one coroutine at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "client/run/feedback.h"
#include "common/asio.h"

namespace lumbrake::client {

struct CommandQueueState;

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueueState> state);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  // Queues `command`, waiting for room. False, without queueing, when the receiver is gone.
  bool send(UserCommand command) const;

 private:
  void release();

  std::shared_ptr<CommandQueueState> state_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueueState> state);
  CommandReceiver(CommandReceiver&& other) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  // The next command, or nothing at the end of the stream. A cancelled call takes no command.
  // Must run on one strand (or a single-threaded executor) for the whole call.
  asio::awaitable<std::optional<UserCommand>> receive();
  // Without waiting: nothing while the queue is empty and has senders; otherwise what receive()
  // would give (a command, or nothing at the end of the stream).
  std::optional<std::optional<UserCommand>> poll();
  // Calls `on_change` (on the sending thread, with the queue's lock held, so it must only post)
  // whenever a command is queued or the last sender goes; an empty function stops the calls.
  // Not for use beside receive(), which uses the same hook while it waits.
  void watch(std::function<void()> on_change);

 private:
  void release();

  std::shared_ptr<CommandQueueState> state_;
};

struct CommandQueue {
  CommandSender sender;
  CommandReceiver receiver;
};

inline constexpr std::size_t kCommandQueueCapacity = 3;

CommandQueue make_command_queue(std::size_t capacity = kCommandQueueCapacity);

}  // namespace lumbrake::client
