// SendStream and RecvStream: SendStream runs each operation on the connection's strand, where
// ConnectionCore's stream operations (connection_streams.cpp) do the work; RecvStream reads on
// the caller's own executor, from the stream's receive side (stream_state.h), and hands the
// credit for what it read to the strand.
#include "quic/stream.h"

#include "quic/connection.h"
#include "quic/connection_internal.h"
#include "quic/stream_state.h"

#include <utility>

namespace lumbrake::quic {

SendStream::SendStream(std::shared_ptr<ConnectionCore> connection,
                       std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

asio::awaitable<Result<std::size_t>> SendStream::write(ByteView data) {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_write(state_, data));
}

asio::awaitable<Result<void>> SendStream::write_all(ByteView data) {
  while (!data.empty()) {
    auto written = co_await write(data);
    if (!written) co_return std::move(written).error();
    data = data.subspan(*written);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> SendStream::wait_acknowledged() {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_wait_acknowledged(state_));
}

asio::awaitable<Result<void>> SendStream::finish() {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_finish(state_));
}

asio::awaitable<Result<void>> SendStream::reset(std::uint64_t code) {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_reset(state_, code));
}

std::int64_t SendStream::id() const { return state_->id(); }

RecvStream::RecvStream(std::shared_ptr<ConnectionCore> connection,
                       std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Reading runs on the caller's own executor: the receive side is safe across threads, and the
// credit for what was read goes to the connection's strand without the reader waiting for it.
asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  auto connection = connection_;
  auto state = state_;
  co_await asio::this_coro::throw_if_cancelled(false);
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    StreamState::Read read = state->read_received(out);
    if (read.credit > 0) connection->give_credit(state, read.credit);
    if (read.bytes > 0) co_return read.bytes;
    if (read.error) co_return *std::move(read.error);
    if (read.end) co_return std::size_t{0};
    const bool woken = co_await state->wait_received();
    if (!woken) co_return cancelled_error();
  }
}

bool RecvStream::readable() const { return state_->readable_now(); }

std::int64_t RecvStream::id() const { return state_->id(); }

}  // namespace lumbrake::quic
