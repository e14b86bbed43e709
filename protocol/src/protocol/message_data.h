// MessageData: the data of an AddPath or PatchPath (a file's content or a delta).
//
// The bytes never change once made. They are either the message's own (made from a vector) or
// a part of a received frame that the message shares with the channel that read it, so that a
// file's content goes from the stream to the disk without a copy in between. Copies of a
// MessageData share the same bytes.
//
// Thread safety: a value; copies may be read and destroyed on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace lumbrake {

class MessageData {
 public:
  MessageData() = default;
  MessageData(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  MessageData(std::initializer_list<std::uint8_t> bytes)
      : MessageData(std::vector<std::uint8_t>(bytes)) {}
  // `bytes` lie in memory that `owner` keeps alive.
  MessageData(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  friend bool operator==(const MessageData& a, const MessageData& b);

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace lumbrake
