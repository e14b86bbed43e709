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
// A large AddPath or PatchPath need not be held whole: with stream_data_from set, such a frame is
// received in parts. receive_message returns its message, the data left empty, as soon as the
// bytes before the data are in; read_data then hands out the data a piece at a time, unpacked,
// and at last the percent_done that follows it. Only then does the next receive_message read the
// next frame.
//
// Thread safety: owned by one task. One send_message and one receive_message may be pending
// at the same time (they use different halves); never two of the same kind. The channel must
// not be moved while an operation is pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "protocol/encoding.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/stream.h"
#include "protocol/tuning.h"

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
  static constexpr std::size_t kKeptReceiveBuffer = tuning::kKeptReceiveBuffer;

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
  // When the first byte of the frame being received arrived; nothing at a frame boundary.
  std::optional<std::chrono::steady_clock::time_point> frame_begun() const {
    if (partial_bytes_read_ == 0) return std::nullopt;
    return frame_begun_;
  }
  // The payload size of the frame whose message receive_message returned last.
  std::uint64_t last_payload_size() const { return last_payload_size_; }
  // Manifests received are held to these limits (MessageDecoder::limit_manifest).
  void limit_manifest(std::uint64_t entries, std::uint64_t path_bytes) {
    decoder_.limit_manifest(entries, path_bytes);
  }
  // Frees the memory kept for the frames to come: the receive buffer (at a frame boundary) and
  // the decoder's columns, which keep the size of the largest frame so far. For an end that has
  // received the one large frame it expects.
  void give_back_buffers();

  // Frames of an AddPath or PatchPath whose payload has at least `bytes` bytes are received in
  // parts from now on (see above). Without a call, every frame is received whole.
  void stream_data_from(std::uint64_t bytes) { stream_data_from_ = bytes; }

  // The payload bytes before the data of a frame received in parts must be among its first
  // kDataHeadBytes; a longer start (a path that no file system takes) is a decode error.
  static constexpr std::size_t kDataHeadBytes = std::size_t{64} << 10;

  // Whether the data of a frame received in parts is being read: from the receive_message that
  // returned its message to the read_data that returns its percent_done.
  bool reading_data() const { return data_.has_value(); }
  // The size of that data.
  std::uint64_t data_size() const { return data_ ? data_->size : 0; }

  // A piece of the data of a frame received in parts.
  struct DataPiece {
    std::size_t bytes = 0;                     // data bytes put at the start of the room
    std::optional<std::uint8_t> percent_done;  // set by the call after the last data byte: the
                                               // frame is complete
  };
  // The next data bytes, at most `room.size()` (at least 8) and at least one while data remains;
  // once the data is complete, the frame's percent_done. Errors, cancellation and the end of the
  // stream as for receive_message (the stream ending inside the frame is the desynced error); a
  // malformed byte is a decode error, after which the channel reads nothing more.
  asio::awaitable<Result<DataPiece>> read_data(std::span<std::uint8_t> room);

  // Whether receive_message would make progress now: a kept frame, or bytes (or the end) the
  // stream says are there. False tells nothing.
  bool has_input() const {
    return kept_frame_.has_value() || (data_ && data_->kept < partial_bytes_read_) ||
           receive_->readable();
  }

 private:
  asio::awaitable<Status> send_frame(const Message& message);
  asio::awaitable<Result<std::optional<Message>>> receive_frame();
  asio::awaitable<Result<DataPiece>> read_data_piece(std::span<std::uint8_t> room);
  // Up to `n` packed data bytes: those read with the frame's start, else from the stream into
  // `into` (at least n bytes).
  asio::awaitable<Result<std::span<const std::uint8_t>>> take_data_bytes(
      std::size_t n, std::span<std::uint8_t> into);
  // A frame received in parts whose first bytes are in: its message, or nothing when it is not
  // a data message after all (it is then received whole).
  Result<std::optional<Message>> begin_data(std::uint64_t payload_length);
  asio::awaitable<Status> send_frame_with_data(const Message& message, DataSource& data);
  // The piece of `data` at `offset`, checked to be as long as the contract says.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_piece(DataSource& data,
                                                                    std::uint64_t offset);
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // One read of the stream into `room`, or kCancelled when the call has been cancelled.
  asio::awaitable<Result<std::size_t>> read_more(std::span<std::uint8_t> room);
  // Makes room for the next body read: grows the buffer by as many bytes as have arrived,
  // clamped to [kFirstReceiveChunk, kReceiveChunk] and to `until` (at most the frame's end).
  void grow_receive_buffer(std::uint64_t until);
  // Hands a decoded frame to the caller, or keeps it for the next call when this one has been
  // cancelled meanwhile.
  Result<std::optional<Message>> delivered(Result<Message> decoded, bool cancelled);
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
  // grows in place where it can (realloc). A decoded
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
    // Grows the storage to at least `capacity`, taking the lent storage back if it is free.
    void reserve(std::size_t capacity);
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
      ~Block() { std::free(bytes); }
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
  std::chrono::steady_clock::time_point frame_begun_;  // meaningful once a byte is in
  std::uint64_t last_payload_size_ = 0;
  // A frame decoded by a receive that had been cancelled meanwhile; the next call returns it.
  std::optional<Result<Message>> kept_frame_;

  std::uint64_t stream_data_from_ = ~std::uint64_t{0};
  // The data of the frame being received in parts.
  struct DataInFrame {
    BytePacking packing;
    std::uint64_t size = 0;
    std::uint64_t values_left = 0;  // data bytes not yet handed out
    // Packed bytes read with the start of the frame, not yet handed out: receive_buffer_'s
    // bytes from `kept` to partial_bytes_read_ (counted from the frame's start).
    std::size_t kept = 0;
  };
  std::optional<DataInFrame> data_;
  std::optional<ErrorChain> broken_;  // a frame received in parts did not decode
};

}  // namespace lumbrake
