// SendStream and RecvStream: the two halves of a QUIC stream, as asynchronous handles.
//
// SendStream::write accepts bytes into the stream's send buffer (bounded; it waits for room as
// the peer acknowledges data) and returns how many it took; wait_acknowledged() waits until the
// peer has acknowledged what was written; finish() ends the stream and waits until the peer has
// acknowledged everything; reset() abandons the stream (RESET_STREAM). RecvStream::read_some
// returns the next bytes, 0 at the end of the stream; every byte the application takes is given
// back to the peer as flow-control credit (stream and connection), so a slow reader holds the
// sender back and a fast one never stalls it.
//
// StreamState (stream_state.h) is the shared record behind both halves; only quic/ touches it.
//
// Thread safety: the handles may be used from any thread or executor. The send half's
// operations run on the connection's strand; a read runs on the reader's own executor and takes
// what has arrived under the receive side's lock, so a reader on another thread than its
// connection waits for no hand-over while data is there (it is woken when it had to wait, and the
// credit for what it read goes to the connection's strand in batches). One write (or finish) and
// one read may be outstanding at a time per stream.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/asio.h"
#include "quic/quic_error.h"

namespace lumbrake::quic {

class ConnectionCore;
class StreamState;

using crypto::Bytes;
using crypto::ByteView;

class SendStream {
 public:
  SendStream(std::shared_ptr<ConnectionCore> connection, std::shared_ptr<StreamState> state);

  // Takes between 1 and data.size() bytes (waiting for buffer room if none is free) and returns
  // the count, or the stream's or connection's error. An empty `data` returns 0 at once.
  asio::awaitable<Result<std::size_t>> write(ByteView data);
  // write() until all of `data` is taken.
  asio::awaitable<Result<void>> write_all(ByteView data);
  // Waits until the peer has acknowledged every byte written so far (and the end, if finish()
  // asked for it); the stream stays open. Fails with the error that ended sending first.
  asio::awaitable<Result<void>> wait_acknowledged();
  // Ends the stream after the data written so far and waits until the peer has acknowledged
  // all of it.
  asio::awaitable<Result<void>> finish();
  // Resets the sending half with application error code `code` (RESET_STREAM, RFC 9000
  // section 19.4): nothing more is sent or retransmitted, bytes not yet acknowledged are
  // dropped, and later writes fail. The receiving half is not affected. Fails only with the
  // connection's error.
  asio::awaitable<Result<void>> reset(std::uint64_t code);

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
  // Whether read_some would end now, without waiting for the peer (from any thread).
  bool readable() const;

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

}  // namespace lumbrake::quic
