/*
 * Sends messages as length-prefixed frames over one stream half and rebuilds them from the other.
 * Sending encodes the payload, writes its header and repeats partial writes; large data may
 * instead come from a source, scanned for its packing first and then written in pieces. Receiving
 * reads the header, then the body, and decodes it, or stops after the data's head and leaves the
 * rest to read_data. partial_bytes_read_, data_, kept_frame_ and broken_ carry the receive state
 * between calls, so a cancelled call can be resumed. ReceiveBuffer lends its storage to decoded
 * messages and may reclaim it afterwards.
 */
#include "protocol/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <variant>

#include "common/asio.h"

namespace lumbrake {

namespace {

// The optional is always filled here: an empty one is reserved for the end of the stream.
Result<std::optional<Message>> to_receive_result(Result<Message> decoded) {
  if (!decoded) return std::move(decoded).error();
  return std::optional<Message>(std::move(decoded).value());
}

// Runs `op` with asio's exception on cancellation turned off and then restores the caller's
// setting. A cancelled operation thus reaches the stream half, which completes it with an
// error value, and never throws out of the channel.
template <typename T>
asio::awaitable<T> without_cancellation_exceptions(asio::awaitable<T> op) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(op);
  co_await asio::this_coro::throw_if_cancelled(previous);
  co_return result;
}

// "64 GiB", "256 MiB" or "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // The zero test is needed because 0 divides evenly by both units; 0 comes out as "0 bytes". A
  // size that is not a whole number of GiB falls to the next unit: 1.5 GiB is shown as "1536 MiB".
  if (bytes != 0 && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

MessageChannel::MessageChannel(std::unique_ptr<StreamWriter> send,
                               std::unique_ptr<StreamReader> receive, std::uint64_t max_payload)
    : send_(std::move(send)),
      receive_(std::move(receive)),
      max_payload_(std::min(max_payload, kMaxPayloadLength)) {
  // The header phase reads straight into the buffer, so it must hold kFrameHeaderSize bytes before
  // the first receive.
  receive_buffer_.release(kFrameHeaderSize);
}

// The coroutine holds `message` by reference and starts only when awaited, so the caller must keep
// the message alive until the send has completed.
asio::awaitable<Status> MessageChannel::send_message(const Message& message) {
  return without_cancellation_exceptions(send_frame(message));
}

asio::awaitable<Result<std::optional<Message>>> MessageChannel::receive_message() {
  return without_cancellation_exceptions(receive_frame());
}

asio::awaitable<Status> MessageChannel::send_frame(const Message& message) {
  // The payload stays in the encoder until the next send, which cannot start before this one
  // has finished.
  const std::span<const std::uint8_t> payload = encoder_.encode(message);
  const FrameHeader header = encode_frame_header(payload.size());
  Status status = co_await write_all(header);
  if (!status) co_return status;
  co_return co_await write_all(payload);
}

asio::awaitable<Status> MessageChannel::send_message_with_data(const Message& message,
                                                               DataSource& data) {
  return without_cancellation_exceptions(send_frame_with_data(message, data));
}

asio::awaitable<Status> MessageChannel::send_frame_with_data(const Message& message,
                                                             DataSource& data) {
  const auto* add = std::get_if<msg::AddPath>(&message);
  const auto* patch = std::get_if<msg::PatchPath>(&message);
  // Passes for an AddPath with empty data or a PatchPath with an empty diff. Data already in the
  // message would compete with the bytes of `data` for the same place in the frame.
  if ((add == nullptr || !add->data.empty()) && (patch == nullptr || !patch->diff.data.empty())) {
    co_return ErrorChain::message("Only an AddPath or PatchPath without data takes its data apart");
  }
  const std::uint64_t size = data.size();
  // The column's packing depends on the range of the data's bytes; for most data the first
  // piece settles it, and that piece is then sent as it is.
  ByteRange range;
  std::uint64_t scanned = 0;
  std::span<const std::uint8_t> first;
  // Stops at the first piece after which the packing can no longer change, or at the end of the
  // data. Empty data is not read at all.
  while (scanned < size && !range.settles_packing()) {
    Result<std::span<const std::uint8_t>> piece = co_await read_piece(data, scanned);
    if (!piece) co_return std::move(piece).error();
    range.add(*piece);
    if (scanned == 0) first = *piece;
    scanned += piece->size();
  }
  // True when at most one piece was read. With 600000 bytes, one piece gives scanned = 245760 =
  // first.size(). A second makes it 491520, and `first` then points at bytes that the later
  // read_at has made invalid, so sending must read from offset 0 again.
  const bool first_kept = scanned == first.size();

  // The frame header goes out first and needs the final payload size, which is why the packing has
  // to be settled before anything is written.
  const MessageEncoder::AroundData around = encoder_.encode_around_data(message, size, range);
  const FrameHeader header = encode_frame_header(around.payload_size);
  Status status = co_await write_all(header);
  if (!status) co_return status;
  status = co_await write_all(around.head);
  if (!status) co_return status;
  for (std::uint64_t sent = 0; sent < size;) {
    std::span<const std::uint8_t> piece = first;
    // Only the piece at offset 0 can come from the scan; the others are read here, one at a time.
    if (sent != 0 || !first_kept) {
      Result<std::span<const std::uint8_t>> read = co_await read_piece(data, sent);
      if (!read) co_return std::move(read).error();
      piece = *read;
    }
    if (around.packing.is_copy()) {
      status = co_await write_all(piece);
    } else {
      packed_.clear();
      // Pieces are packed independently. This matches packing the data in one go because
      // kDataPiece is a multiple of every packing's values per byte (245760 / 3 = 81920), so only
      // the last piece can end in a partly filled byte.
      around.packing.pack(piece, packed_);
      status = co_await write_all(packed_);
    }
    if (!status) co_return status;
    sent += piece.size();
  }
  co_return co_await write_all(around.tail);
}

asio::awaitable<Result<std::span<const std::uint8_t>>> MessageChannel::read_piece(
    DataSource& data, std::uint64_t offset) {
  // The last piece is shorter: at offset 491520 of 600000 bytes, 108480 are expected.
  const std::size_t expected =
      static_cast<std::size_t>(std::min<std::uint64_t>(kDataPiece, data.size() - offset));
  Result<std::span<const std::uint8_t>> piece = co_await data.read_at(offset, kDataPiece);
  // The loops of send_frame_with_data advance by the piece's size: an empty piece would repeat
  // forever, and a wrong length would no longer match the announced payload size.
  if (piece && piece->size() != expected) {
    co_return ErrorChain::message(fmt::format("Data source gave {} bytes at offset {}, not {}",
                                              piece->size(), offset, expected));
  }
  co_return piece;
}

asio::awaitable<Status> MessageChannel::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    Result<std::size_t> written = co_await send_->write_some(bytes);
    if (!written) co_return std::move(written).error();
    // Zero progress would loop forever, and a count beyond the span would make subspan undefined.
    if (*written == 0 || *written > bytes.size()) {
      co_return ErrorChain::message(
          fmt::format("Stream write accepted {} of {} bytes", *written, bytes.size()));
    }
    bytes = bytes.subspan(*written);
  }
  co_return Status{};
}

asio::awaitable<Result<std::optional<Message>>> MessageChannel::receive_frame() {
  // Comes before the checks of broken_ and data_: a kept message may be the start of a frame
  // received in parts, whose data_ is already set, and the caller needs that message before
  // reading the data.
  if (kept_frame_) {
    Result<Message> kept = std::move(*kept_frame_);
    kept_frame_.reset();
    co_return to_receive_result(std::move(kept));
  }
  if (broken_) co_return *broken_;
  if (data_) co_return ErrorChain::message("The data of the frame being received is not read yet");

  // Header phase: never ask for more than the missing header bytes, so that the next frame's
  // bytes stay in the stream.
  while (partial_bytes_read_ < kFrameHeaderSize) {
    const auto missing =
        std::span(receive_buffer_)
            .subspan(static_cast<std::size_t>(partial_bytes_read_),
                     static_cast<std::size_t>(kFrameHeaderSize - partial_bytes_read_));
    Result<std::size_t> n = co_await read_more(missing);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return std::optional<Message>();  // end of stream, not an error
    if (*n > missing.size()) co_return ErrorChain::message("Stream read overran its buffer");
    // Stamped on the first byte only, so a call that resumes a header keeps the original arrival
    // time.
    if (partial_bytes_read_ == 0) frame_begun_ = std::chrono::steady_clock::now();
    partial_bytes_read_ += *n;
  }

  // A resumed call skips the header loop and derives the lengths again from the header bytes still
  // at the front of the buffer.
  const std::uint64_t payload_length =
      decode_frame_header(std::span(receive_buffer_).first<kFrameHeaderSize>());
  // partial_bytes_read_ stays at the header's end, so later calls fail with the same error without
  // reading on. The limit also keeps the sum for full_len_ from overflowing.
  if (payload_length > max_payload_) {
    co_return ErrorChain::message(fmt::format("Frame of {} bytes exceeds the {} limit",
                                              payload_length, size_text(max_payload_)));
  }
  full_len_ = kFrameHeaderSize + payload_length;
  last_payload_size_ = payload_length;
  // A frame that may be received in parts is first read up to where its data must have begun.
  bool in_parts = payload_length >= stream_data_from_;
  // For a 10 MiB frame received in parts this is 8 + 65536 = 65544 bytes; a shorter frame stops at
  // its own end.
  std::uint64_t until =
      in_parts ? std::min(full_len_, kFrameHeaderSize + kDataHeadBytes) : full_len_;

  // Body phase: read into the buffer as it grows, never past the end of this frame.
  std::optional<Message> data_message;
  for (;;) {
    while (partial_bytes_read_ < until) {
      // A resumed call may find room left from the earlier growth and fills that first.
      if (partial_bytes_read_ == receive_buffer_.size()) grow_receive_buffer(until);
      const auto room =
          std::span(receive_buffer_).subspan(static_cast<std::size_t>(partial_bytes_read_));
      Result<std::size_t> n = co_await read_more(room);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return ErrorChain::message(std::string(MessageChannel::kDesynced));
      if (*n > room.size()) co_return ErrorChain::message("Stream read overran its buffer");
      partial_bytes_read_ += *n;
    }
    if (!in_parts) break;
    Result<std::optional<Message>> begun = begin_data(payload_length);
    if (!begun) {
      // The rest of the frame is still unread in the stream, so the next frame boundary is lost.
      // The error is stored and returned by later calls.
      broken_ = begun.error();
      co_return std::move(begun).error();
    }
    if (!begun->has_value()) {
      // Another message: received whole.
      in_parts = false;
      // The bytes read so far are kept, and the loop goes on from them to the frame's end.
      until = full_len_;
      continue;
    }
    data_message = std::move(*begun);
    break;
  }
  // Checked after the last read: a cancellation that arrived while that read was completing must
  // not lose the message.
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (data_message) co_return delivered(std::move(*data_message), cancelled);
  // The frame is complete: the channel moves to the next frame boundary before decoding, so
  // a payload that does not decode costs only this frame.
  partial_bytes_read_ = 0;
  Result<Message> decoded = decoder_.decode(std::span(receive_buffer_).subspan(kFrameHeaderSize),
                                            receive_buffer_.share());
  // Must follow decoding, which reads from this buffer. If the message now shares the storage, the
  // buffer moves to a new block and leaves the message's bytes alone.
  reset_receive_buffer();
  co_return delivered(std::move(decoded), cancelled);
}

Result<std::optional<Message>> MessageChannel::delivered(Result<Message> decoded, bool cancelled) {
  if (cancelled) {
    // A decode error is kept too, and the next call reports it.
    kept_frame_ = std::move(decoded);
    return ErrorChain::message(std::string(kCancelled));
  }
  return to_receive_result(std::move(decoded));
}

Result<std::optional<Message>> MessageChannel::begin_data(std::uint64_t payload_length) {
  // The payload bytes received so far, without the frame header.
  const auto prefix = std::span(receive_buffer_)
                          .subspan(kFrameHeaderSize, static_cast<std::size_t>(partial_bytes_read_) -
                                                         kFrameHeaderSize);
  LB_ASSIGN_OR_RETURN(std::optional<MessageDecoder::DataHead> head,
                      decoder_.decode_data_head(prefix, payload_length));
  if (!head) return std::optional<Message>();
  // `kept` starts at the data's first packed byte. With a head of 100 bytes it is 108; if 65544
  // bytes have been read, 65436 packed bytes already wait in the buffer.
  data_ =
      DataInFrame{head->packing, head->data_size, head->data_size, kFrameHeaderSize + head->size};
  return std::optional(std::move(head->message));
}

asio::awaitable<Result<std::span<const std::uint8_t>>> MessageChannel::take_data_bytes(
    std::size_t n, std::span<std::uint8_t> into) {
  DataInFrame& d = *data_;
  // Buffered bytes go first to keep the stream's order. The result may be shorter than `n` and may
  // lie in receive_buffer_ instead of `into`, so callers must use the returned span.
  if (const std::size_t buffered = static_cast<std::size_t>(partial_bytes_read_) - d.kept;
      buffered > 0) {
    const auto bytes = std::span(receive_buffer_).subspan(d.kept, std::min(n, buffered));
    d.kept += bytes.size();
    co_return std::span<const std::uint8_t>(bytes);
  }
  Result<std::size_t> got = co_await read_more(into.first(n));
  if (!got) co_return std::move(got).error();
  if (*got == 0) co_return ErrorChain::message(std::string(kDesynced));
  if (*got > n) co_return ErrorChain::message("Stream read overran its buffer");
  // These bytes went to `into`, not to receive_buffer_. Advancing both counters equally keeps the
  // buffered count at zero, so the next call reads the stream again.
  partial_bytes_read_ += *got;
  d.kept += *got;
  co_return std::span<const std::uint8_t>(into.first(*got));
}

asio::awaitable<Result<MessageChannel::DataPiece>> MessageChannel::read_data(
    std::span<std::uint8_t> room) {
  return without_cancellation_exceptions(read_data_piece(room));
}

asio::awaitable<Result<MessageChannel::DataPiece>> MessageChannel::read_data_piece(
    std::span<std::uint8_t> room) {
  if (broken_) co_return *broken_;
  if (!data_) co_return ErrorChain::message("No frame's data is being read");
  DataInFrame& d = *data_;
  // If this read is cancelled, data_ stays with no values left, and the next call asks for the
  // tail again.
  if (d.values_left == 0) {
    std::uint8_t percent = 0;
    Result<std::span<const std::uint8_t>> tail =
        co_await take_data_bytes(MessageDecoder::kDataTailSize, std::span(&percent, 1));
    if (!tail) co_return std::move(tail).error();
    percent = (*tail)[0];
    // The frame's start checked that the data and this byte end the payload.
    partial_bytes_read_ = 0;
    data_.reset();
    reset_receive_buffer();
    co_return DataPiece{0, percent};
  }

  const std::size_t per_byte = d.packing.values_per_byte();
  // The room must take all values of one packed byte, since a byte cannot be handed out in part.
  if (room.size() < per_byte) co_return ErrorChain::message("Data room of fewer than 8 bytes");
  // As many packed bytes as the room can take unpacked, but none beyond the data: a room of 1000
  // at 3 values per byte allows 333.
  const auto packed = static_cast<std::size_t>(
      std::min<std::uint64_t>(room.size() / per_byte, d.packing.packed_size(d.values_left)));
  const bool copy = d.packing.is_copy();
  if (!copy) packed_.resize(packed);
  Result<std::span<const std::uint8_t>> bytes =
      co_await take_data_bytes(packed, copy ? room : std::span(packed_));
  if (!bytes) co_return std::move(bytes).error();
  // The last packed byte may be partly filled: 4 bytes at 3 values each could hold 12, but with 10
  // left only 10 count.
  const auto values = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{bytes->size()} * per_byte, d.values_left));
  if (copy) {
    // Bytes read from the stream are already in the room; only those from the receive buffer need
    // copying.
    if (bytes->data() != room.data()) std::memcpy(room.data(), bytes->data(), values);
  } else if (Status unpacked = d.packing.unpack(*bytes, values, room.data()); !unpacked) {
    // The packed bytes have been consumed but their values were not delivered, so the frame cannot
    // be continued.
    broken_ = std::move(unpacked).error().context("Could not decode message");
    co_return *broken_;
  }
  d.values_left -= values;
  co_return DataPiece{values, std::nullopt};
}

asio::awaitable<Result<std::size_t>> MessageChannel::read_more(std::span<std::uint8_t> room) {
  // A cancelled call reads no further (a read started now would not see the cancellation),
  // and a read that the cancellation ended is no fault of the stream. Either way the bytes read
  // so far stay in the channel for the next call.
  const auto before = co_await asio::this_coro::cancellation_state;
  if (before.cancelled() != asio::cancellation_type::none) {
    co_return ErrorChain::message(std::string(kCancelled));
  }
  // Preset to the cancellation error, which the catch block returns when the read throws
  // operation_aborted.
  Result<std::size_t> n = ErrorChain::message(std::string(kCancelled));
  try {
    n = co_await receive_->read_some(room);
  } catch (const std::system_error& error) {
    // A stream that runs its reads on another executor hands back the cancellation as this
    // exception when it came before the read started.
    if (error.code() != asio::error::operation_aborted) throw;
    co_return n;
  }
  const auto after = co_await asio::this_coro::cancellation_state;
  // Only a failed read is reported as cancelled. Bytes that arrived despite the cancellation are
  // returned, because the caller must count them.
  if (!n && after.cancelled() != asio::cancellation_type::none) {
    co_return ErrorChain::message(std::string(kCancelled));
  }
  co_return n;
}

void MessageChannel::grow_receive_buffer(std::uint64_t until) {
  const auto size = static_cast<std::size_t>(partial_bytes_read_);
  const auto full = static_cast<std::size_t>(until);
  // For a frame of 1000008 bytes with 8 received, the sizes go 65544, 131088, 262176, 524352 and
  // then 1000008, if each step is filled first.
  const std::size_t ahead = std::clamp(size, kFirstReceiveChunk, kReceiveChunk);
  const std::size_t target = std::min(full, size + ahead);
  if (target > receive_buffer_.capacity()) {
    // Geometric growth keeps the copying linear; the capacity never exceeds the frame.
    receive_buffer_.reserve(std::min(full, std::max(target, 2 * receive_buffer_.capacity())));
  }
  receive_buffer_.resize(target);
}

void MessageChannel::give_back_buffers() {
  // Inside a frame the buffer holds bytes the next call still needs, so it is left alone.
  if (partial_bytes_read_ == 0 && !data_) receive_buffer_.release(kFrameHeaderSize);
  decoder_.give_back_buffers();
}

void MessageChannel::reset_receive_buffer() {
  // Shared storage cannot be reused while a message points into it. Within the limit it is lent
  // and may come back; unshared storage above the limit is freed.
  if (receive_buffer_.shared() || receive_buffer_.capacity() > kKeptReceiveBuffer) {
    receive_buffer_.release(kFrameHeaderSize, kKeptReceiveBuffer);
  } else {
    receive_buffer_.resize(kFrameHeaderSize);
    std::fill(receive_buffer_.begin(), receive_buffer_.end(), 0);
  }
}

MessageChannel::ReceiveBuffer::ReceiveBuffer() : block_(std::make_shared<Block>()) {}

void MessageChannel::ReceiveBuffer::reserve(std::size_t capacity) {
  if (capacity <= block_->capacity) return;
  // A count of one means lent_ is the last owner, so overwriting the storage disturbs no message.
  if (lent_ && lent_.use_count() == 1) {
    // The message that shared it is gone: the frame continues in the lent storage, which has
    // been touched before.
    if (lent_->capacity >= size_) {
      // The bytes of the current frame must move along before the blocks are switched.
      std::copy(begin(), end(), lent_->bytes);
      block_ = std::move(lent_);
    }
    lent_.reset();
    if (capacity <= block_->capacity) return;
  }
  // realloc may move or free the old bytes, so block_ must not be shared here. receive_frame
  // ensures this by resetting the buffer right after the decode that shares it. On failure the old
  // block stays intact.
  void* grown = std::realloc(block_->bytes, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  block_->bytes = static_cast<std::uint8_t*>(grown);
  block_->capacity = capacity;
}

void MessageChannel::ReceiveBuffer::resize(std::size_t size) {
  // Shrinking leaves the capacity as it is, so a later frame can grow without allocating.
  reserve(size);
  size_ = size;
}

void MessageChannel::ReceiveBuffer::release(std::size_t size, std::size_t keep_lent) {
  // Allocated before anything is replaced, so a failed allocation leaves the buffer unchanged.
  auto fresh = std::make_shared<Block>();
  fresh->bytes = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (fresh->bytes == nullptr) throw std::bad_alloc();
  fresh->capacity = size;
  // Must run before block_ is replaced, as it tests the old block. With the default keep_lent of
  // 0, storage is not retained, and a shared block lives until its last message is gone.
  if (shared() && capacity() <= keep_lent) lent_ = std::move(block_);
  block_ = std::move(fresh);
  size_ = size;
}

}  // namespace lumbrake
