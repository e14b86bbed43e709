// libFuzzer target for the tokens a client's Initial brings back to a server endpoint: the input
// is the token, checked against a fixed client address and Retry connection ID. The tag keeps
// made-up tokens out; this drives the shape checks before it and the opening of the sealed part.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quic/retry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumbrake::quic;
  static RetryTokens tokens =
      std::move(RetryTokens::create(lumbrake::crypto::make_crypto_provider())).value();
  static const asio::ip::udp::endpoint client(asio::ip::make_address("192.0.2.1"), 4433);
  static const std::uint8_t kRetryScid[] = {0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5};
  ngtcp2_cid dcid{};
  ngtcp2_cid_init(&dcid, kRetryScid, sizeof(kRetryScid));
  const auto validated =
      tokens.validate(ByteView(data, size), client, dcid, RetryTokens::Clock::now());
  (void)validated.has_value();
  return 0;
}
