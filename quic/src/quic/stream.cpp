#include "quic/stream.h"

#include <algorithm>
#include <cstring>

#include "quic/connection.h"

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

asio::awaitable<Result<void>> SendStream::finish() {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_finish(state_));
}

std::int64_t SendStream::id() const { return state_->id; }

RecvStream::RecvStream(std::shared_ptr<ConnectionCore> connection,
                       std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  auto connection = connection_;
  co_return co_await connection->run(connection->stream_read(state_, out));
}

std::int64_t RecvStream::id() const { return state_->id; }

std::size_t StreamState::buffer_for_send(ByteView data) {
  const std::uint64_t buffered = write_offset - front_offset;
  if (buffered >= kSendBufferLimit) return 0;
  const std::size_t room = kSendBufferLimit - static_cast<std::size_t>(buffered);
  ByteView rest = data.first(std::min(room, data.size()));
  const std::size_t taken = rest.size();
  while (!rest.empty()) {
    // Appending within a chunk's reserved capacity never moves bytes ngtcp2 may point to.
    if (send_chunks.empty() || send_chunks.back().size() == send_chunks.back().capacity()) {
      send_chunks.emplace_back().reserve(kChunkSize);
    }
    Bytes& chunk = send_chunks.back();
    const std::size_t n = std::min(rest.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  write_offset += taken;
  return taken;
}

std::size_t StreamState::unsent(std::span<ngtcp2_vec> out) const {
  std::size_t count = 0;
  std::size_t pos = sent_pos;
  for (std::size_t i = sent_chunk; i < send_chunks.size() && count < out.size(); ++i) {
    const Bytes& chunk = send_chunks[i];
    if (pos < chunk.size()) {
      out[count].base = const_cast<std::uint8_t*>(chunk.data() + pos);
      out[count].len = chunk.size() - pos;
      ++count;
    }
    pos = 0;
  }
  return count;
}

void StreamState::mark_sent(std::size_t count) {
  sent_offset += count;
  while (count > 0) {
    const std::size_t in_chunk = send_chunks[sent_chunk].size() - sent_pos;
    const std::size_t step = std::min(count, in_chunk);
    sent_pos += step;
    count -= step;
    if (sent_pos == send_chunks[sent_chunk].size() && sent_chunk + 1 < send_chunks.size()) {
      ++sent_chunk;
      sent_pos = 0;
    }
  }
}

void StreamState::mark_acked(std::uint64_t offset, std::uint64_t length) {
  // ngtcp2 reports acknowledgements in order and without overlap.
  acked_offset = std::max(acked_offset, offset + length);
  if (sent_chunk + 1 < send_chunks.size() && sent_pos == send_chunks[sent_chunk].size()) {
    ++sent_chunk;
    sent_pos = 0;
  }
  while (!send_chunks.empty() && sent_chunk > 0 &&
         front_offset + send_chunks.front().size() <= acked_offset) {
    front_offset += send_chunks.front().size();
    send_chunks.pop_front();
    --sent_chunk;
  }
  // The chunk being sent from can go too once it is full, sent and acknowledged.
  if (send_chunks.size() == 1 && sent_chunk == 0 &&
      send_chunks.front().size() == send_chunks.front().capacity() &&
      front_offset + send_chunks.front().size() <= acked_offset) {
    front_offset += send_chunks.front().size();
    send_chunks.pop_front();
    sent_pos = 0;
  }
}

void StreamState::on_received(ByteView data, bool fin) {
  if (!data.empty()) {
    recv_chunks.emplace_back(data.begin(), data.end());
    recv_buffered += data.size();
  }
  if (fin) fin_received = true;
}

std::size_t StreamState::take_received(std::span<std::uint8_t> out) {
  std::size_t taken = 0;
  while (taken < out.size() && !recv_chunks.empty()) {
    const Bytes& chunk = recv_chunks.front();
    const std::size_t n = std::min(out.size() - taken, chunk.size() - recv_front_pos);
    std::memcpy(out.data() + taken, chunk.data() + recv_front_pos, n);
    taken += n;
    recv_front_pos += n;
    if (recv_front_pos == chunk.size()) {
      recv_chunks.pop_front();
      recv_front_pos = 0;
    }
  }
  recv_buffered -= taken;
  return taken;
}

void StreamState::fail(const QuicError& error) {
  if (!all_acked() && !send_error) send_error = error;
  if (!fin_received && !recv_error) recv_error = error;
}

}  // namespace lumbrake::quic
