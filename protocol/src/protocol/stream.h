// StreamReader and StreamWriter: the receive and send halves of an ordered byte stream, as
// the message channel uses them (a QUIC stream in the programs, in-memory pipes in tests).
//
// Contract for implementations:
//   - read_some reads at least 1 and at most buffer.size() bytes (buffer is never empty) and
//     returns how many; 0 means the peer has finished the stream and nothing more will come.
//   - write_some accepts at least 1 and at most data.size() bytes (data is never empty) and
//     returns how many; the rest is the caller's to write again.
//   - A pending operation that is cancelled through its cancellation slot (for example the
//     losing arm of asio's awaitable_operators ||) completes with an error and has consumed
//     or written no bytes, so the caller may simply call again later.
//   - Errors are returned as values; nothing throws.
//
// Thread safety: one task uses a half at a time; the two halves of one stream may be used by
// two tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/asio.h"
#include "common/result.h"

namespace lumbrake {

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Whether read_some would end now without waiting for the peer; false when not known.
  virtual bool readable() const { return false; }
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
};

}  // namespace lumbrake
