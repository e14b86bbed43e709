// Reader, Writer: the one bounds-checked reader and writer for the TLS wire format: big-endian
// u8/u16/u24 fields and byte strings with a u8, u16 or u24 length prefix (RFC 8446 section 3).
//
// A Reader never reads past its view; every read returns false (and leaves the reader where it
// was) when the input is too short. A Writer tracks the length-prefixed blocks it has open and
// remembers an overflow (a block longer than its prefix can say) in ok().
//
// Thread safety: plain values; one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/crypto_error.h"

namespace lumbrake::tls13 {

using crypto::Bytes;
using crypto::ByteView;

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  bool read_u8(std::uint8_t& out);
  bool read_u16(std::uint16_t& out);
  bool read_u24(std::uint32_t& out);
  // The next `n` bytes.
  bool read_bytes(std::size_t n, ByteView& out);
  // A byte string with a length prefix of `prefix_len` bytes (1, 2 or 3).
  bool read_prefixed(std::size_t prefix_len, ByteView& out);
  // The same, as a Reader over the string's contents.
  bool read_prefixed(std::size_t prefix_len, Reader& out);

 private:
  bool read_uint(std::size_t n, std::uint32_t& out);

  ByteView data_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u24(std::uint32_t v);
  void bytes(ByteView data);
  // A byte string with a length prefix of `prefix_len` bytes.
  void prefixed(std::size_t prefix_len, ByteView data);

  // Opens a block whose length prefix of `prefix_len` bytes is filled in by close_block().
  // Blocks nest; each open_block() needs its close_block().
  void open_block(std::size_t prefix_len);
  void close_block();

  // False if a value or block did not fit its field, or blocks were left open.
  bool ok() const { return ok_ && open_.empty(); }
  const Bytes& data() const { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  struct OpenBlock {
    std::size_t start;
    std::size_t prefix_len;
  };
  void put_uint(std::size_t n, std::uint32_t v);

  Bytes out_;
  std::vector<OpenBlock> open_;
  bool ok_ = true;
};

}  // namespace lumbrake::tls13
