// SendStream and RecvStream: the two halves of a QUIC stream, as asynchronous handles.
//
// SendStream::write accepts bytes into the stream's send buffer (bounded; it waits for room as
// the peer acknowledges data) and returns how many it took; finish() ends the stream and waits
// until the peer has acknowledged everything. RecvStream::read_some returns the next bytes, 0 at
// the end of the stream; every byte the application takes is given back to the peer as flow-
// control credit (stream and connection), so a slow reader holds the sender back and a fast one
// never stalls it.
//
// StreamState is the shared record behind both halves; only quic/ touches it, on the
// connection's strand.
//
// Thread safety: the handles may be used from any thread or executor; every operation runs on
// the connection's strand. One write (or finish) and one read may be outstanding at a time per
// stream.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "common/asio.h"
#include "quic/quic_error.h"
#include "quic/notifier.h"

namespace lumbrake::quic {

class ConnectionCore;
struct StreamState;

using crypto::ByteView;
using crypto::Bytes;

class SendStream {
 public:
  SendStream(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<StreamState> state);

  // Takes between 1 and data.size() bytes (waiting for buffer room if none is free) and returns
  // the count, or the stream's or connection's error. An empty `data` returns 0 at once.
  asio::awaitable<Result<std::size_t>> write(ByteView data);
  // write() until all of `data` is taken.
  asio::awaitable<Result<void>> write_all(ByteView data);
  // Ends the stream after the data written so far and waits until the peer has acknowledged
  // all of it.
  asio::awaitable<Result<void>> finish();

  std::int64_t id() const;

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::shared_ptr<StreamState> state_;
};

class RecvStream {
 public:
  RecvStream(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<StreamState> state);

  // Copies up to out.size() bytes, waiting until at least one is there; returns the count, 0
  // once the peer has finished the stream and everything was read, or the error that ended the
  // stream or the connection.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);

  std::int64_t id() const;

 private:
  std::shared_ptr<ConnectionCore> connection_;
  std::shared_ptr<StreamState> state_;
};

// A bidirectional stream: both halves.
struct BidiStream {
  SendStream send;
  RecvStream recv;
};

// The buffers and state of one stream (internal to quic/, strand-confined).
struct StreamState {
  // Data sent in chunks that never move, since ngtcp2 keeps pointers to unacknowledged bytes.
  static constexpr std::size_t kChunkSize = 64 * 1024;
  // The most the application may have written but the peer not yet acknowledged.
  static constexpr std::size_t kSendBufferLimit = 4 * 1024 * 1024;

  StreamState(std::int64_t stream_id, const asio::any_io_executor& strand)
      : id(stream_id), changed(strand) {}

  const std::int64_t id;
  Notifier changed;  // data arrived, room freed, acknowledgement, end or error

  // Send side: chunks hold stream bytes [front_offset, write_offset).
  std::deque<Bytes> send_chunks;
  std::uint64_t front_offset = 0;  // offset of send_chunks.front()[0]; all before is acked
  std::uint64_t acked_offset = 0;  // contiguous acknowledged prefix
  std::uint64_t sent_offset = 0;   // bytes handed to ngtcp2
  std::uint64_t write_offset = 0;  // bytes taken from the application
  std::size_t sent_chunk = 0;      // chunk and position of sent_offset
  std::size_t sent_pos = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_blocked = false;  // flow control said no during the current write pass
  std::optional<QuicError> send_error;

  // Receive side.
  std::deque<Bytes> recv_chunks;
  std::size_t recv_front_pos = 0;  // bytes of recv_chunks.front() already read
  std::size_t recv_buffered = 0;
  bool fin_received = false;
  std::optional<QuicError> recv_error;

  // Copies what fits under kSendBufferLimit; returns the count taken.
  std::size_t buffer_for_send(ByteView data);
  bool has_unsent() const { return sent_offset < write_offset || (fin_requested && !fin_sent); }
  // Fills `out` with views of unsent bytes; returns how many entries were used.
  std::size_t unsent(std::span<ngtcp2_vec> out) const;
  void mark_sent(std::size_t count);
  void mark_acked(std::uint64_t offset, std::uint64_t length);
  bool all_acked() const { return fin_sent && acked_offset == write_offset; }

  void on_received(ByteView data, bool fin);
  std::size_t take_received(std::span<std::uint8_t> out);

  // Ends both halves that are still open with `error`.
  void fail(const QuicError& error);
};

}  // namespace lumbrake::quic
