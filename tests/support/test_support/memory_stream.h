// MemoryPipe: an in-memory, one-direction byte stream for tests and fuzzers, with the
// StreamReader and StreamWriter halves that the message channel uses.
//
// The test controls everything the network would: which bytes are available (push), when the
// stream ends (finish), how much each read may deliver (read sizes), how much each write
// accepts, and errors on the next read or write. It records the size of every read request.
// A read with nothing available waits until bytes, the end or an error arrive, or until it is
// cancelled; wait_for_blocked_reader() lets a test wait for exactly that moment.
// MemoryDuplex holds the two pipes of a bidirectional stream.
//
// Thread safety: single-threaded; everything runs on one io_context.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "protocol/stream.h"

namespace lumbrake::test_support {

class MemoryPipe {
 public:
  explicit MemoryPipe(const asio::any_io_executor& executor)
      : data_arrived_(executor, asio::steady_timer::time_point::max()),
        reader_blocked_(executor, asio::steady_timer::time_point::max()) {}

  // Makes bytes available to the reader.
  void push(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    data_arrived_.cancel();
  }
  // Ends the stream after the bytes pushed so far.
  void finish() {
    finished_ = true;
    data_arrived_.cancel();
  }
  // The next read (once it has nothing to deliver first) fails with `error`.
  void fail_next_read(ErrorChain error) {
    read_error_ = std::move(error);
    data_arrived_.cancel();
  }
  void fail_next_write(ErrorChain error) { write_error_ = std::move(error); }

  // Each read delivers at most the next of these sizes; when they run out, at most
  // `default_size` (0: as much as asked for).
  void set_read_sizes(std::vector<std::size_t> sizes, std::size_t default_size = 0) {
    read_sizes_.assign(sizes.begin(), sizes.end());
    default_read_size_ = default_size;
  }
  // Each write accepts at most this many bytes (0: all).
  void set_max_write(std::size_t max) { max_write_ = max; }

  const std::vector<std::size_t>& read_requests() const { return read_requests_; }
  // Whether a read is waiting for data.
  bool reader_waiting() const { return reader_waiting_; }
  // Whether a read would end without waiting.
  bool readable() const { return !data_.empty() || finished_ || read_error_.has_value(); }
  std::vector<std::uint8_t> unread() const { return {data_.begin(), data_.end()}; }
  std::vector<std::uint8_t> take_unread() {
    std::vector<std::uint8_t> out(data_.begin(), data_.end());
    data_.clear();
    return out;
  }

  // Completes once a read is waiting for data, or when cancelled.
  asio::awaitable<void> wait_for_blocked_reader() {
    while (!reader_waiting_) {
      std::error_code woken;
      co_await reader_blocked_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // Delivers available bytes even when the read has been cancelled meanwhile (as a real
  // stream may: the bytes had already arrived), and fails only a read that would wait.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) {
    read_requests_.push_back(buffer.size());
    for (;;) {
      if (!data_.empty()) {
        std::size_t n = std::min(buffer.size(), data_.size());
        const std::size_t limit = next_read_size();
        if (limit != 0) n = std::min(n, limit);
        std::copy_n(data_.begin(), n, buffer.begin());
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (read_error_) {
        ErrorChain error = std::move(*read_error_);
        read_error_.reset();
        co_return error;
      }
      if (finished_) co_return std::size_t{0};
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return ErrorChain::message("Read cancelled");
      }
      reader_waiting_ = true;
      reader_blocked_.cancel();
      std::error_code woken;  // operation_aborted: woken by cancel() or cancelled
      co_await data_arrived_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      reader_waiting_ = false;
    }
  }

  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> bytes) {
    if (write_error_) {
      ErrorChain error = std::move(*write_error_);
      write_error_.reset();
      co_return error;
    }
    const std::size_t n = max_write_ == 0 ? bytes.size() : std::min(bytes.size(), max_write_);
    push(bytes.first(n));
    co_return n;
  }

 private:
  std::size_t next_read_size() {
    if (read_sizes_.empty()) return default_read_size_;
    const std::size_t size = read_sizes_.front();
    read_sizes_.pop_front();
    return size;
  }

  std::deque<std::uint8_t> data_;
  bool finished_ = false;
  std::optional<ErrorChain> read_error_;
  std::optional<ErrorChain> write_error_;
  std::deque<std::size_t> read_sizes_;
  std::size_t default_read_size_ = 0;
  std::size_t max_write_ = 0;
  std::vector<std::size_t> read_requests_;
  bool reader_waiting_ = false;
  // Timers that never expire, used as events: cancel() wakes the waiter.
  asio::steady_timer data_arrived_;
  asio::steady_timer reader_blocked_;
};

class MemoryReader : public StreamReader {
 public:
  explicit MemoryReader(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  // Hands out the pipe's own operation: no coroutine frame of its own per read.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return pipe_->read(buffer);
  }
  bool readable() const override { return pipe_->readable(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryWriter : public StreamWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    return pipe_->write(data);
  }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// Two pipes, one per direction: an end reads from one and writes into the other.
struct MemoryDuplex {
  explicit MemoryDuplex(const asio::any_io_executor& executor)
      : a_to_b(std::make_shared<MemoryPipe>(executor)),
        b_to_a(std::make_shared<MemoryPipe>(executor)) {}

  std::unique_ptr<StreamWriter> a_writer() { return std::make_unique<MemoryWriter>(a_to_b); }
  std::unique_ptr<StreamReader> a_reader() { return std::make_unique<MemoryReader>(b_to_a); }
  std::unique_ptr<StreamWriter> b_writer() { return std::make_unique<MemoryWriter>(b_to_a); }
  std::unique_ptr<StreamReader> b_reader() { return std::make_unique<MemoryReader>(a_to_b); }

  std::shared_ptr<MemoryPipe> a_to_b;
  std::shared_ptr<MemoryPipe> b_to_a;
};

}  // namespace lumbrake::test_support
