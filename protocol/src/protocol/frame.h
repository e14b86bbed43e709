// The frame header: every message on a patch stream travels as one frame, an 8-byte
// little-endian payload length followed by that many payload bytes (the encoded message).
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumbrake {

inline constexpr std::size_t kFrameHeaderSize = 8;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The header of a frame whose payload has `payload_length` bytes.
constexpr FrameHeader encode_frame_header(std::uint64_t payload_length) {
  FrameHeader header{};
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    header[i] = static_cast<std::uint8_t>(payload_length >> (8 * i));
  }
  return header;
}

// The payload length that `header` announces.
constexpr std::uint64_t decode_frame_header(
    std::span<const std::uint8_t, kFrameHeaderSize> header) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) length |= std::uint64_t{header[i]} << (8 * i);
  return length;
}

}  // namespace lumbrake
