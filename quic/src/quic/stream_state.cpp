// StreamState's buffers: chunked send data handed to ngtcp2 and dropped as the peer acknowledges
// it, received data queued for the reader, and how each half ends.
#include "quic/stream_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lumbrake::quic {

std::size_t StreamState::buffer_for_send(ByteView data, std::uint64_t unsent_room,
                                         std::size_t limit) {
  const std::uint64_t buffered = write_offset_ - front_offset_;
  const std::uint64_t unsent = write_offset_ - sent_offset_;
  if (buffered >= limit || unsent >= unsent_room) {
    if (acked_offset_ == sent_offset_) {
      spare_chunks_.clear();
      spare_chunks_.shrink_to_fit();
    }
    return 0;
  }
  const auto room =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit - buffered, unsent_room - unsent));
  ByteView rest = data.first(std::min(room, data.size()));
  const std::size_t taken = rest.size();
  while (!rest.empty()) {
    // Appending within a chunk's reserved capacity never moves bytes ngtcp2 may point to.
    if (send_chunks_.empty() || send_chunks_.back().size() == send_chunks_.back().capacity()) {
      send_chunks_.push_back(new_chunk(spare_chunks_, grown_chunk_size(next_send_chunk_)));
    }
    Bytes& chunk = send_chunks_.back();
    const std::size_t n = std::min(rest.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  write_offset_ += taken;
  return taken;
}

bool StreamState::request_finish() {
  if (fin_requested_ || send_error_) return false;
  fin_requested_ = true;
  return true;
}

StreamState::Unsent StreamState::unsent(std::span<ngtcp2_vec> out) const {
  Unsent offer;
  std::uint64_t offered = 0;
  std::size_t pos = sent_pos_;
  for (std::size_t i = sent_chunk_; i < send_chunks_.size() && offer.vec_count < out.size(); ++i) {
    const Bytes& chunk = send_chunks_[i];
    if (pos < chunk.size()) {
      out[offer.vec_count].base = const_cast<std::uint8_t*>(chunk.data() + pos);
      out[offer.vec_count].len = chunk.size() - pos;
      offered += out[offer.vec_count].len;
      ++offer.vec_count;
    }
    pos = 0;
  }
  offer.fin = fin_requested_ && sent_offset_ + offered == write_offset_;
  return offer;
}

void StreamState::mark_sent(std::size_t count, const Unsent& offered) {
  sent_offset_ += count;
  while (count > 0) {
    const std::size_t in_chunk = send_chunks_[sent_chunk_].size() - sent_pos_;
    const std::size_t step = std::min(count, in_chunk);
    sent_pos_ += step;
    count -= step;
    if (sent_pos_ == send_chunks_[sent_chunk_].size() && sent_chunk_ + 1 < send_chunks_.size()) {
      ++sent_chunk_;
      sent_pos_ = 0;
    }
  }
  if (offered.fin && sent_offset_ == write_offset_) fin_sent_ = true;
  changed_.notify_all();
}

void StreamState::on_acked(std::uint64_t offset, std::uint64_t length) {
  acked_offset_ = std::max(acked_offset_, offset + length);
  if (sent_chunk_ + 1 < send_chunks_.size() && sent_pos_ == send_chunks_[sent_chunk_].size()) {
    ++sent_chunk_;
    sent_pos_ = 0;
  }
  while (!send_chunks_.empty() && sent_chunk_ > 0 &&
         front_offset_ + send_chunks_.front().size() <= acked_offset_) {
    front_offset_ += send_chunks_.front().size();
    recycle_chunk(spare_chunks_, std::move(send_chunks_.front()));
    send_chunks_.pop_front();
    --sent_chunk_;
  }
  // The chunk being sent from can go too once it is full, sent and acknowledged.
  if (send_chunks_.size() == 1 && sent_chunk_ == 0 &&
      send_chunks_.front().size() == send_chunks_.front().capacity() &&
      front_offset_ + send_chunks_.front().size() <= acked_offset_) {
    front_offset_ += send_chunks_.front().size();
    recycle_chunk(spare_chunks_, std::move(send_chunks_.front()));
    send_chunks_.pop_front();
    sent_pos_ = 0;
  }
  // With everything written acknowledged the side holds nothing: a stream that waits for its
  // application to write more (a connection that idles at the offer) keeps no chunk.
  if (acked_offset_ == write_offset_) {
    front_offset_ = write_offset_;
    send_chunks_.clear();
    std::vector<Bytes>().swap(spare_chunks_);
    sent_chunk_ = 0;
    sent_pos_ = 0;
  }
  changed_.notify_all();
}

void StreamState::on_received(ByteView data, bool fin) {
  {
    const MutexLock lock(recv_mutex_);
    if (!data.empty()) {
      // Packets' data is gathered into chunks of kChunkSize, not one allocation a packet.
      if (recv_chunks_.empty() ||
          recv_chunks_.back().capacity() - recv_chunks_.back().size() < data.size()) {
        recv_chunks_.push_back(new_chunk(
            recv_spare_chunks_, std::max(grown_chunk_size(next_recv_chunk_), data.size())));
      }
      recv_chunks_.back().insert(recv_chunks_.back().end(), data.begin(), data.end());
      recv_buffered_ += data.size();
    }
    if (fin) fin_received_ = true;
    note_readable();
  }
  receive_changed();
}

void StreamState::on_reset(QuicError error) {
  {
    const MutexLock lock(recv_mutex_);
    if (!recv_error_) recv_error_ = std::move(error);
    note_readable();
  }
  receive_changed();
}

void StreamState::end_sending(QuicError error) {
  send_error_ = std::move(error);
  changed_.notify_all();
}

void StreamState::fail(const QuicError& error) {
  if (!all_acked() && !send_error_) send_error_ = error;
  {
    const MutexLock lock(recv_mutex_);
    if (!fin_received_ && !recv_error_) recv_error_ = error;
    note_readable();
  }
  changed_.notify_all();
  receive_changed();
}

StreamState::Read StreamState::read_received(std::span<std::uint8_t> out) {
  Read read;
  bool drained = false;
  // The bytes to copy are picked under the lock and copied after it (see recv_chunks_).
  read_pieces_.clear();
  {
    const MutexLock lock(recv_mutex_);
    for (Bytes& emptied : read_emptied_) recycle_chunk(recv_spare_chunks_, std::move(emptied));
    read_emptied_.clear();
    while (read.bytes < out.size() && !recv_chunks_.empty()) {
      const Bytes& chunk = recv_chunks_.front();
      const std::size_t n = std::min(out.size() - read.bytes, chunk.size() - recv_front_pos_);
      read_pieces_.emplace_back(chunk.data() + recv_front_pos_, n);
      read.bytes += n;
      recv_front_pos_ += n;
      if (recv_front_pos_ == chunk.size()) {
        read_emptied_.push_back(std::move(recv_chunks_.front()));  // its bytes stay where they are
        recv_chunks_.pop_front();
        recv_front_pos_ = 0;
      }
    }
    recv_buffered_ -= read.bytes;
    recv_uncredited_ += read.bytes;
    // A reader that has taken everything holds no chunk until more arrives (the emptied ones go
    // once copied from, below).
    drained = recv_chunks_.empty();
    if (drained) std::vector<Bytes>().swap(recv_spare_chunks_);
    if (read.bytes == 0) {
      read.end = fin_received_;
      read.error = recv_error_;
    }
    // Credit goes back in batches, and whenever the reader is about to wait for more.
    if (recv_uncredited_ >= kCreditBatch || (read.bytes == 0 && recv_uncredited_ > 0)) {
      read.credit = std::exchange(recv_uncredited_, 0);
    }
    note_readable();
  }
  std::size_t at = 0;
  for (const ByteView piece : read_pieces_) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  if (drained) read_emptied_.clear();
  return read;
}

asio::awaitable<bool> StreamState::wait_received() {
  // A cancellation that came before this wait started would not end it.
  const auto before = co_await asio::this_coro::cancellation_state;
  if (before.cancelled() != asio::cancellation_type::none) co_return false;
  auto [error, signalled] =
      co_await received_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  const auto after = co_await asio::this_coro::cancellation_state;
  co_return !error && after.cancelled() == asio::cancellation_type::none;
}

std::size_t StreamState::grown_chunk_size(std::size_t& next) {
  const std::size_t size = next;
  next = std::min(2 * next, kChunkSize);
  return size;
}

Bytes StreamState::new_chunk(std::vector<Bytes>& spares, std::size_t capacity) {
  Bytes chunk;
  if (!spares.empty() && spares.back().capacity() >= capacity) {
    chunk = std::move(spares.back());
    spares.pop_back();
  } else {
    chunk.reserve(capacity);
  }
  return chunk;
}

void StreamState::recycle_chunk(std::vector<Bytes>& spares, Bytes&& chunk) {
  if (spares.size() >= kSpareChunks) return;
  chunk.clear();
  spares.push_back(std::move(chunk));
}

void StreamState::note_readable() {
  readable_.store(recv_buffered_ > 0 || fin_received_ || recv_error_, std::memory_order_relaxed);
}

void StreamState::receive_changed() {
  // One signal kept is enough: the reader reads everything there before it waits again.
  received_.try_send(asio::error_code{}, true);
}

}  // namespace lumbrake::quic
