/*
 * Converts between byte buffers and big-endian integers or length-prefixed strings. Reads check
 * the remaining length before they move the position, so a failed call leaves it in place for the
 * caller to report or retry. Writes append to one growing buffer: opening a block reserves zero
 * bytes for its length, the contents follow, and closing it patches the real length in, innermost
 * block first. A write error does not stop the writing; it sets a flag that stays set, so a caller
 * can check once at the end.
 */
#include "tls13/wire.h"

namespace lumbrake::tls13 {

namespace {
// The largest value a length prefix of `n` bytes can hold.
std::size_t max_for_prefix(std::size_t n) { return (std::size_t{1} << (8 * n)) - 1; }
}  // namespace

bool Reader::read_uint(std::size_t n, std::uint32_t& out) {
  if (remaining() < n) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  out = v;
  return true;
}

bool Reader::read_u8(std::uint8_t& out) {
  std::uint32_t v = 0;
  if (!read_uint(1, v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool Reader::read_u16(std::uint16_t& out) {
  std::uint32_t v = 0;
  if (!read_uint(2, v)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Reader::read_u24(std::uint32_t& out) { return read_uint(3, out); }

bool Reader::read_bytes(std::size_t n, ByteView& out) {
  if (remaining() < n) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::read_prefixed(std::size_t prefix_len, ByteView& out) {
  const std::size_t start = pos_;
  std::uint32_t len = 0;
  // The prefix may already be consumed when the body proves too short, so the position goes back:
  // 05 61 with a one-byte prefix fails and still points at 05.
  if (!read_uint(prefix_len, len) || !read_bytes(len, out)) {
    pos_ = start;
    return false;
  }
  return true;
}

bool Reader::read_prefixed(std::size_t prefix_len, Reader& out) {
  ByteView body;
  if (!read_prefixed(prefix_len, body)) return false;
  out = Reader(body);
  return true;
}

void Writer::put_uint(std::size_t n, std::uint32_t v) {
  for (std::size_t i = n; i > 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
}

void Writer::u8(std::uint8_t v) { put_uint(1, v); }
void Writer::u16(std::uint16_t v) { put_uint(2, v); }

void Writer::u24(std::uint32_t v) {
  // The low 24 bits are written even on overflow, so the flag is the only sign of it.
  if (v > max_for_prefix(3)) ok_ = false;
  put_uint(3, v);
}

void Writer::bytes(ByteView data) { out_.insert(out_.end(), data.begin(), data.end()); }

void Writer::prefixed(std::size_t prefix_len, ByteView data) {
  open_block(prefix_len);
  bytes(data);
  close_block();
}

void Writer::open_block(std::size_t prefix_len) {
  open_.push_back({out_.size(), prefix_len});
  out_.insert(out_.end(), prefix_len, 0);
}

void Writer::close_block() {
  if (open_.empty()) {
    ok_ = false;
    return;
  }
  const OpenBlock block = open_.back();
  open_.pop_back();
  // A block opened at offset 10 with a two-byte prefix and closed at size 17 holds 17 - 10 - 2 = 5
  // bytes, stored as 00 05.
  const std::size_t len = out_.size() - block.start - block.prefix_len;
  if (len > max_for_prefix(block.prefix_len)) {
    ok_ = false;
    return;
  }
  for (std::size_t i = 0; i < block.prefix_len; ++i) {
    out_[block.start + i] = static_cast<std::uint8_t>(len >> (8 * (block.prefix_len - 1 - i)));
  }
}

}  // namespace lumbrake::tls13
