// MessageChannel: whole Message values over the two halves of one byte stream.
//
// Each message is encoded (encoding.h) and sent as one frame:
//
//   offset 0, 8 bytes  payload length N, unsigned little-endian (the payload only)
//   offset 8, N bytes  the encoded message
//
// Frames follow each other back to back; there is no magic, version or checksum.
//
// Receiving is resumable: the frame being received (its bytes so far and how many there are)
// lives in the channel, not in the pending call. A receive_message that is abandoned after any
// number of partial reads (cancelled as the losing arm of a wait on several events) leaves
// every byte it has read in the channel, and the next call continues where it stopped.
//
// If a receive is cancelled just as its frame completes (the bytes were already on their way
// when the other arm of the wait won), the decoded frame is kept in the channel and returned
// by the next call instead of being handed to a caller that no longer listens.
//
// The announced payload length is checked against the channel's limit (kMaxPayloadLength unless
// the owner asks for less), and the receive buffer
// grows with the bytes that actually arrive: each body read gets room for as many bytes as
// have arrived so far, at least kFirstReceiveChunk and at most kReceiveChunk. A peer that
// announces a large frame and sends little of it thus costs kFirstReceiveChunk, not the frame.
//
// Thread safety: owned by one task. One send_message and one receive_message may be pending
// at the same time (they use different halves); never two of the same kind. The channel must
// not be moved while an operation is pending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/large_blocks.h"
#include "common/result.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/stream.h"

namespace lumbrake {

// The data of an AddPath or PatchPath kept outside memory (a file), read a piece at a time.
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly min(max, size() - offset) bytes from `offset` on (offset < size()); the bytes stay
  // valid until the next call. An error if the data cannot be read whole, or has changed.
  virtual asio::awaitable<Result<std::span<const std::uint8_t>>> read_at(std::uint64_t offset,
                                                                         std::size_t max) = 0;
};

class MessageChannel {
 public:
  // The error of a stream that ends inside a frame body.
  static constexpr std::string_view kDesynced = "Did not read any futher bytes! We are desynced!";
  // The error of a receive that was cancelled; what it had read stays in the channel.
  static constexpr std::string_view kCancelled = "Receive cancelled";
  // The largest payload accepted: large enough for the biggest file a patch carries whole.
  static constexpr std::uint64_t kMaxPayloadLength = std::uint64_t{64} << 30;
  // How far the receive buffer may run ahead of the bytes received: at first, and at most.
  static constexpr std::size_t kFirstReceiveChunk = std::size_t{64} << 10;
  static constexpr std::size_t kReceiveChunk = std::size_t{1} << 20;
  // A receive buffer up to this size is kept from one frame to the next (memory that is given
  // back and touched again costs page faults); a larger one is freed after its frame.
  static constexpr std::size_t kKeptReceiveBuffer = std::size_t{32} << 20;

  // `max_payload`: the largest payload this end accepts (at most kMaxPayloadLength); a server
  // takes far less from a client than a client takes from its server.
  MessageChannel(std::unique_ptr<StreamWriter> send, std::unique_ptr<StreamReader> receive,
                 std::uint64_t max_payload = kMaxPayloadLength);

  // Encodes `message` and writes the whole frame, repeating partial writes. The stream stays
  // open. A write error ends the call; the bytes written before it stay on the stream.
  asio::awaitable<Status> send_message(const Message& message);

  // Sends `message`, an AddPath or PatchPath whose data is left empty, with the bytes of `data`
  // as that data: the same frame as send_message of the message holding them, read and written
  // a piece at a time (at most kDataPiece bytes in memory). The data is read twice where the
  // packing of its column depends on more than its first piece. A failure once the frame has
  // begun leaves the stream inside the frame: the caller ends the stream.
  asio::awaitable<Status> send_message_with_data(const Message& message, DataSource& data);

  // How much of the data send_message_with_data reads at once: a multiple of every packing's
  // values per byte (1, 2, 3, 4, 5, 8).
  static constexpr std::size_t kDataPiece = std::size_t{120} << 11;

  // Receives at most one frame and decodes it. Returns:
  //   - the message;
  //   - std::nullopt when the stream ends before or inside a frame header (end of stream);
  //   - an error: a read error of the stream, the stream ending inside a frame body
  //     ("Did not read any futher bytes! We are desynced!"), an announced length above
  //     kMaxPayloadLength, a payload that does not decode (after which the channel is at
  //     the next frame boundary), or kCancelled ("Receive cancelled") when the call was
  //     cancelled: in a read (the bytes read so far stay in the channel) or as its frame
  //     completed (the next call returns that frame).
  asio::awaitable<Result<std::optional<Message>>> receive_message();
  // Whether receive_message would make progress now: a kept frame, or bytes (or the end) the
  // stream says are there. False tells nothing.
  bool has_input() const { return kept_frame_.has_value() || receive_->readable(); }

 private:
  asio::awaitable<Status> send_frame(const Message& message);
  asio::awaitable<Result<std::optional<Message>>> receive_frame();
  asio::awaitable<Status> send_frame_with_data(const Message& message, DataSource& data);
  // The piece of `data` at `offset`, checked to be as long as the contract says.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_piece(DataSource& data,
                                                                    std::uint64_t offset);
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // One read of the stream into `room`, or kCancelled when the call has been cancelled.
  asio::awaitable<Result<std::size_t>> read_more(std::span<std::uint8_t> room);
  // Makes room for the next body read: grows the buffer by as many bytes as have arrived,
  // clamped to [kFirstReceiveChunk, kReceiveChunk] and to the end of the frame.
  void grow_receive_buffer();
  // Back to the frame boundary: an 8-byte zeroed buffer (keeping its allocation up to
  // kKeptReceiveBuffer).
  void reset_receive_buffer();

  std::unique_ptr<StreamWriter> send_;
  std::unique_ptr<StreamReader> receive_;
  std::uint64_t max_payload_;
  MessageEncoder encoder_;
  MessageDecoder decoder_;
  std::vector<std::uint8_t> packed_;  // a piece of data, packed

  // The frame being received, header included: 8 bytes in the header phase, up to full_len_
  // bytes in the body phase, of which the first partial_bytes_read_ have arrived.
  // A byte buffer whose new bytes are not zeroed (they are read into straight away) and that
  // grows in place where it can (realloc), or into a kept block (common/large_blocks.h). A decoded
  // message may share the storage (its data lies in the frame); the buffer then lends it and moves
  // on to storage of its own, and takes the lent storage back for a later frame once nobody else
  // holds it.
  class ReceiveBuffer {
   public:
    ReceiveBuffer();
    std::uint8_t* data() { return block_->bytes; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return block_->capacity; }
    // Grows the storage to at least `capacity`, taking the lent storage back if it is free, or
    // a kept block of memory (common/large_blocks.h) of at most `at_most` bytes.
    void reserve(std::size_t capacity, std::size_t at_most);
    // New bytes are left as they are.
    void resize(std::size_t size);
    // Gives the storage back and holds `size` zero bytes; storage up to `keep_lent` bytes that
    // others share is kept to be taken back later.
    void release(std::size_t size, std::size_t keep_lent = 0);
    // The storage, for a decoded message to share.
    std::shared_ptr<const void> share() const { return block_; }
    bool shared() const { return block_.use_count() > 1; }

   private:
    struct Block {
      Block() = default;
      Block(const Block&) = delete;
      Block& operator=(const Block&) = delete;
      ~Block() { give_block(bytes); }
      std::uint8_t* bytes = nullptr;
      std::size_t capacity = 0;
    };
    std::shared_ptr<Block> block_;
    std::size_t size_ = 0;
    std::shared_ptr<Block> lent_;
  };
  ReceiveBuffer receive_buffer_;
  std::uint64_t partial_bytes_read_ = 0;
  std::uint64_t full_len_ = 0;  // 8 + N; meaningful once the header is complete
  // A frame decoded by a receive that had been cancelled meanwhile; the next call returns it.
  std::optional<Result<Message>> kept_frame_;
};

}  // namespace lumbrake
