// A connection's streams: the table of open streams, the ngtcp2 callbacks that feed them
// (data, acknowledgements, opening, reset, close, new stream credit), the application's stream
// operations (open, accept, write, wait for acknowledgement, finish, reset), and the credit for
// what a reader took (give_credit; the reading itself is RecvStream's, stream.cpp).
#include "quic/connection_internal.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "common/asio.h"
#include "quic/stream_state.h"

namespace lumbrake::quic {

// ---------------------------------------------------------------------------------------------
// The stream table

std::shared_ptr<StreamState> ConnectionCore::find_stream(std::int64_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

std::shared_ptr<StreamState> ConnectionCore::add_stream(std::int64_t stream_id) {
  auto stream = std::make_shared<StreamState>(stream_id, strand_);
  streams_.emplace(stream_id, stream);
  return stream;
}

BidiStream ConnectionCore::make_bidi(std::shared_ptr<StreamState> stream) {
  return BidiStream{SendStream(shared_from_this(), stream), RecvStream(shared_from_this(), stream)};
}

// ---------------------------------------------------------------------------------------------
// Stream callbacks

ConnectionCore::CallbackResult ConnectionCore::on_recv_stream_data(std::uint32_t flags,
                                                                   std::int64_t stream_id,
                                                                   ByteView data) {
  auto stream = find_stream(stream_id);
  if (!stream) stream = add_stream(stream_id);
  stream->on_received(data, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_acked_stream_data(std::int64_t stream_id,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t length) {
  if (auto stream = find_stream(stream_id)) stream->on_acked(offset, length);
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_stream_open(std::int64_t stream_id) {
  auto stream = add_stream(stream_id);
  if (ngtcp2_is_bidi_stream(stream_id) != 0) {
    incoming_.push_back(std::move(stream));
    changed_.notify_all();
  }
  return {};
}

// Whether or not the peer gave an application error code (the flags), a half that had not ended
// cleanly ends with the close; fail() leaves a half that had.
ConnectionCore::CallbackResult ConnectionCore::on_stream_close(std::uint32_t /*flags*/,
                                                               std::int64_t stream_id,
                                                               std::uint64_t app_error_code) {
  auto stream = find_stream(stream_id);
  if (!stream) return {};
  streams_.erase(stream_id);
  stream->fail(make_error(QuicError::Kind::Stream,
                          "stream closed with error code " + std::to_string(app_error_code)));
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_stream_reset(std::int64_t stream_id,
                                                               std::uint64_t app_error_code) {
  if (auto stream = find_stream(stream_id)) {
    stream->on_reset(make_error(QuicError::Kind::Stream, "stream reset by peer with error code " +
                                                             std::to_string(app_error_code)));
  }
  return {};
}

ConnectionCore::CallbackResult ConnectionCore::on_streams_credit() {
  changed_.notify_all();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Application side

asio::awaitable<Result<BidiStream>> ConnectionCore::open_bi() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (error_) co_return *error_;
    if (state_ == State::Established) {
      std::int64_t stream_id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr);
      if (rv == 0) co_return make_bidi(add_stream(stream_id));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return library_error("opening a stream", rv);
    }
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<BidiStream>> ConnectionCore::accept_bi() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!incoming_.empty()) {
      auto stream = std::move(incoming_.front());
      incoming_.pop_front();
      co_return make_bidi(std::move(stream));
    }
    if (error_) co_return *error_;
    const bool woken = co_await changed_.wait();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<std::size_t>> ConnectionCore::stream_write(
    std::shared_ptr<StreamState> stream, ByteView data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    if (stream->send_error()) co_return *stream->send_error();
    if (stream->finish_requested()) {
      co_return make_error(QuicError::Kind::Stream, "write after the stream was finished");
    }
    // The peer's credit for the stream, as far as the connection's allows it too.
    const std::uint64_t credit = std::min(ngtcp2_conn_get_max_stream_data_left(conn_, stream->id()),
                                          ngtcp2_conn_get_max_data_left(conn_));
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const std::size_t taken = stream->buffer_for_send(data, credit + StreamState::kChunkSize,
                                                      StreamState::send_buffer_limit(stat.cwnd));
    if (taken > 0) {
      schedule_flush();
      co_return taken;
    }
    const bool woken = co_await stream->wait_change();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<void>> ConnectionCore::stream_wait_acknowledged(
    std::shared_ptr<StreamState> stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (stream->written_acked()) co_return Result<void>{};
    if (stream->send_error()) co_return *stream->send_error();
    const bool woken = co_await stream->wait_change();
    if (!woken) co_return cancelled_error();
  }
}

asio::awaitable<Result<void>> ConnectionCore::stream_finish(std::shared_ptr<StreamState> stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (stream->request_finish()) schedule_flush();
  co_return co_await stream_wait_acknowledged(std::move(stream));
}

asio::awaitable<Result<void>> ConnectionCore::stream_reset(std::shared_ptr<StreamState> stream,
                                                           std::uint64_t code) {
  if (error_) co_return *error_;
  const int rv = ngtcp2_conn_shutdown_stream_write(conn_, stream->id(), code);
  if (rv != 0) co_return library_error("resetting a stream", rv);
  stream->end_sending(make_error(QuicError::Kind::Stream,
                                 "stream reset locally with error code " + std::to_string(code)));
  schedule_flush();
  co_return Result<void>{};
}

void ConnectionCore::give_credit(std::shared_ptr<StreamState> stream, std::size_t bytes) {
  asio::dispatch(strand_, [self = shared_from_this(), stream = std::move(stream), bytes] {
    if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
    // The consumed bytes go back to the peer as stream and connection credit.
    ngtcp2_conn_extend_max_stream_offset(self->conn_, stream->id(), bytes);
    ngtcp2_conn_extend_max_offset(self->conn_, bytes);
    self->schedule_flush();
  });
}

}  // namespace lumbrake::quic
