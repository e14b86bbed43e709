// StreamState's send buffer: how much the application may have written and the peer not yet
// acknowledged, from the congestion window, and that buffer_for_send() keeps to it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/asio.h"
#include "quic/stream_state.h"

namespace lumbrake::quic {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(SendBufferLimit, IsTwiceTheCongestionWindowWithinItsBounds) {
  struct Case {
    std::uint64_t window;
    std::size_t limit;
  };
  for (const Case& c :
       {Case{0, 4 * kMiB}, Case{1 * kMiB, 4 * kMiB}, Case{2 * kMiB, 4 * kMiB},
        Case{3 * kMiB, 6 * kMiB}, Case{4 * kMiB, 8 * kMiB}, Case{1024 * kMiB, 8 * kMiB}}) {
    EXPECT_EQ(StreamState::send_buffer_limit(c.window), c.limit) << c.window;
  }
}

TEST(SendBufferLimit, BufferForSendTakesNoMoreThanTheLimitUntilAcknowledged) {
  asio::io_context io;
  StreamState stream(0, asio::make_strand(io));
  const std::vector<std::uint8_t> data(10 * kMiB, 0x5a);
  const std::uint64_t unlimited = 1ull << 40;
  EXPECT_EQ(stream.buffer_for_send(data, unlimited, 6 * kMiB), 6 * kMiB);
  EXPECT_EQ(stream.buffer_for_send(data, unlimited, 6 * kMiB), 0u);
  // A larger window later makes room for more.
  EXPECT_EQ(stream.buffer_for_send(data, unlimited, 8 * kMiB), 2 * kMiB);
  // The unsent room still bounds what is not yet handed to ngtcp2.
  StreamState other(4, asio::make_strand(io));
  EXPECT_EQ(other.buffer_for_send(data, 1 * kMiB, 8 * kMiB), 1 * kMiB);
}

}  // namespace
}  // namespace lumbrake::quic
