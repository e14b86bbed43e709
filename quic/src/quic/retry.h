// Address validation with Retry (RFC 9000 section 8.1.2): RetryTokens, the tokens a server
// endpoint puts in its Retry packets and checks when a client's Initial brings one back, and the
// two packets a server answers an Initial with instead of a connection: the Retry itself and
// the CONNECTION_CLOSE for a token that fails.
//
// A token is sealed with AES-256-GCM under a key drawn at random when the endpoint opens, so
// only that endpoint can make one and none outlives it. It carries when it was issued and the
// client's original Destination Connection ID, which the accepted connection names in its
// transport parameters (RFC 9000 section 7.3). Its additional data binds it to the client's
// address and port and to the Retry's Source Connection ID, the Destination Connection ID of
// the Initial that must bring the token back.
//
//   token     = format (0x01) || counter (8) || sealed plaintext || tag (16)
//   plaintext = issued (8: milliseconds of the steady clock) || odcid length (1) || odcid
//   nonce     = 4 zero bytes || counter        (the counter never repeats under one key)
//   aad       = format || client address (16: IPv4 as mapped IPv6) || client port (2)
//               || retry source connection ID length (1) || retry source connection ID
// Integers are big-endian.
//
// Thread safety: RetryTokens is confined to its endpoint's strand (issue() counts); the packet
// writers are free functions over their arguments.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/asio.h"
#include "crypto/provider.h"
#include "quic/quic_error.h"

namespace lumbrake::quic {

using crypto::Bytes;
using crypto::ByteView;

// How long a client has to come back with the token of a Retry.
inline constexpr std::chrono::milliseconds kRetryTokenLifetime{10'000};

// Why a token was refused.
enum class TokenFault : std::uint8_t {
  Malformed,     // not the shape of one of our tokens
  NotAuthentic,  // its tag fails: made elsewhere, altered, or issued for another client
                 // address, port or Retry
  Expired,       // issued more than kRetryTokenLifetime ago
};

struct TokenError {
  TokenFault fault = TokenFault::Malformed;
  std::string message;
};

class RetryTokens {
 public:
  using Clock = std::chrono::steady_clock;

  // Tokens under a fresh key from `provider`'s random source; fails if that source does.
  static Result<RetryTokens> create(const crypto::Provider& provider);

  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;
  RetryTokens(RetryTokens&& other) noexcept;
  RetryTokens& operator=(RetryTokens&&) = delete;
  ~RetryTokens();

  // The token of the Retry sent at `now` from `retry_scid` to `client`, whose Initial went to
  // `original_dcid`.
  Result<Bytes> issue(const asio::ip::udp::endpoint& client, const ngtcp2_cid& original_dcid,
                      const ngtcp2_cid& retry_scid, Clock::time_point now);

  // The original Destination Connection ID sealed in `token`, if it is one of ours, issued to
  // `client` (address and port) by the Retry whose Source Connection ID is `dcid` (the
  // Destination Connection ID of the Initial that brought it back) at most kRetryTokenLifetime
  // before `now`.
  lumbrake::Result<ngtcp2_cid, TokenError> validate(ByteView token,
                                                    const asio::ip::udp::endpoint& client,
                                                    const ngtcp2_cid& dcid,
                                                    Clock::time_point now) const;

 private:
  RetryTokens() = default;

  std::array<std::uint8_t, 32> key_{};
  std::uint64_t counter_ = 0;
};

// The Retry packet (RFC 9000 section 17.2.5) answering a QUIC version 1 Initial from
// `client_scid` to `original_dcid`: from `retry_scid`, carrying `token`, ending with the
// integrity tag of RFC 9001 section 5.8. Fails if `retry_scid` equals `original_dcid`.
Result<Bytes> write_retry_packet(const ngtcp2_cid& client_scid, const ngtcp2_cid& retry_scid,
                                 const ngtcp2_cid& original_dcid, ByteView token);

// The server Initial packet that closes the attempt of the version 1 Initial `initial` with the
// transport error `error_code` (INVALID_TOKEN for a token that fails, RFC 9000 section 8.1.2;
// CONNECTION_REFUSED for a client the server will not take), protected with the Initial keys of
// its Destination Connection ID, so that the client stops at once rather than timing out.
Result<Bytes> write_initial_close(const ngtcp2_pkt_hd& initial, std::uint64_t error_code);

}  // namespace lumbrake::quic
