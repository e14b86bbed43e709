#include "quic/retry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <utility>

#include "crypto/aead/mod.h"
#include "crypto/suites.h"
#include "quic/connection_internal.h"
#include "quic/crypto_glue.h"
#include "tls13/wire.h"

namespace lumbrake::quic {
namespace {

using asio::ip::udp;

constexpr std::uint8_t kTokenFormat = 0x01;
constexpr std::size_t kCounterLen = 8;
constexpr std::size_t kIssuedLen = 8;
constexpr std::size_t kTagLen = crypto::AeadAlgorithm::kTagLen;
constexpr std::size_t kSealedAt = 1 + kCounterLen;
constexpr std::size_t kMinTokenLen = kSealedAt + kIssuedLen + 1 + kTagLen;
constexpr std::size_t kMaxTokenLen = kMinTokenLen + NGTCP2_MAX_CIDLEN;

// A Retry packet without its token: first byte, version, both connection IDs with their
// lengths, and the integrity tag.
constexpr std::size_t kRetryOverhead = 1 + 4 + 2 * (1 + NGTCP2_MAX_CIDLEN) + kTagLen;

const crypto::AeadAlgorithm& token_aead() {
  return crypto::aead_algorithm(crypto::AeadKind::Aes256Gcm);
}

ByteView cid_bytes(const ngtcp2_cid& cid) { return ByteView(cid.data, cid.datalen); }

std::uint64_t to_millis(RetryTokens::Clock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

void put_u64(tls13::Writer& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.u8(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t get_u64(ByteView bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// The nonce of a token: four zero bytes, then the counter as the token carries it.
std::array<std::uint8_t, crypto::AeadAlgorithm::kNonceLen> token_nonce(ByteView token) {
  std::array<std::uint8_t, crypto::AeadAlgorithm::kNonceLen> nonce{};
  std::copy_n(token.begin() + 1, kCounterLen, nonce.end() - kCounterLen);
  return nonce;
}

Bytes token_aad(const udp::endpoint& client, const ngtcp2_cid& retry_scid) {
  const asio::ip::address address = client.address();
  const asio::ip::address_v6 v6 =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4())
                      : address.to_v6();
  tls13::Writer out;
  out.u8(kTokenFormat);
  out.bytes(v6.to_bytes());
  out.u16(client.port());
  out.prefixed(1, cid_bytes(retry_scid));
  return std::move(out).take();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokens

Result<RetryTokens> RetryTokens::create(const crypto::Provider& provider) {
  RetryTokens tokens;
  auto filled = provider.fill_random(tokens.key_);
  if (!filled) {
    return make_error(QuicError::Kind::Internal, "Retry token key: " + filled.error().message);
  }
  return tokens;
}

RetryTokens::RetryTokens(RetryTokens&& other) noexcept
    : key_(other.key_), counter_(other.counter_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

RetryTokens::~RetryTokens() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Bytes> RetryTokens::issue(const udp::endpoint& client, const ngtcp2_cid& original_dcid,
                                 const ngtcp2_cid& retry_scid, Clock::time_point now) {
  tls13::Writer out;
  out.u8(kTokenFormat);
  put_u64(out, counter_++);
  put_u64(out, to_millis(now));
  out.prefixed(1, cid_bytes(original_dcid));
  Bytes token = std::move(out).take();
  token.resize(token.size() + kTagLen);
  const std::span<std::uint8_t> plaintext(token.data() + kSealedAt,
                                          token.size() - kSealedAt - kTagLen);
  const std::span<std::uint8_t, kTagLen> tag(token.data() + token.size() - kTagLen, kTagLen);
  auto sealed =
      token_aead().seal(key_, token_nonce(token), token_aad(client, retry_scid), plaintext, tag);
  if (!sealed) {
    return make_error(QuicError::Kind::Internal, "Retry token: " + sealed.error().message);
  }
  return token;
}

lumbrake::Result<ngtcp2_cid, TokenError> RetryTokens::validate(ByteView token,
                                                               const udp::endpoint& client,
                                                               const ngtcp2_cid& dcid,
                                                               Clock::time_point now) const {
  if (token.size() < kMinTokenLen || token.size() > kMaxTokenLen || token[0] != kTokenFormat) {
    return TokenError{TokenFault::Malformed, "not a Retry token of this endpoint"};
  }
  Bytes sealed(token.begin() + kSealedAt, token.end());
  auto opened = token_aead().open(key_, token_nonce(token), token_aad(client, dcid), sealed);
  if (!opened) {
    return TokenError{TokenFault::NotAuthentic,
                      "the Retry token fails authentication: altered, or issued for another "
                      "address, port or Retry"};
  }
  tls13::Reader in(ByteView(sealed.data(), *opened));
  ByteView issued;
  ByteView original;
  if (!in.read_bytes(kIssuedLen, issued) || !in.read_prefixed(1, original) || !in.empty() ||
      original.size() > NGTCP2_MAX_CIDLEN) {
    return TokenError{TokenFault::Malformed, "the Retry token's contents are malformed"};
  }
  const std::uint64_t issued_at = get_u64(issued);
  const std::uint64_t now_at = to_millis(now);
  const auto lifetime = static_cast<std::uint64_t>(kRetryTokenLifetime.count());
  if (now_at < issued_at || now_at - issued_at > lifetime) {
    return TokenError{TokenFault::Expired, "the Retry token has expired"};
  }
  ngtcp2_cid original_dcid{};
  ngtcp2_cid_init(&original_dcid, original.data(), original.size());
  return original_dcid;
}

// ---------------------------------------------------------------------------------------------
// Packets

Result<Bytes> write_retry_packet(const ngtcp2_cid& client_scid, const ngtcp2_cid& retry_scid,
                                 const ngtcp2_cid& original_dcid, ByteView token) {
  // Not allowed (RFC 9000 section 17.2.5.1), and an assertion in ngtcp2 would stop the process.
  if (ngtcp2_cid_eq(&retry_scid, &original_dcid) != 0) {
    return make_error(QuicError::Kind::Internal,
                      "a Retry's Source Connection ID must differ from the client's");
  }
  auto integrity = make_retry_packet_ctx();
  if (!integrity) {
    return make_error(QuicError::Kind::Internal,
                      "Retry integrity key: " + integrity.error().message);
  }
  const ngtcp2_crypto_aead aead = retry_aead();
  Bytes packet(kRetryOverhead + token.size());
  const ngtcp2_ssize written = ngtcp2_pkt_write_retry(
      packet.data(), packet.size(), NGTCP2_PROTO_VER_V1, &client_scid, &retry_scid, &original_dcid,
      token.data(), token.size(), connection_callbacks().encrypt, &aead, &integrity.value());
  delete_packet_key(&integrity.value());
  if (written < 0) return library_error("writing a Retry packet", static_cast<int>(written));
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

Result<Bytes> write_initial_close(const ngtcp2_pkt_hd& initial, std::uint64_t error_code) {
  const crypto::CipherSuite& suite = crypto::kTls13Aes128GcmSha256;  // RFC 9001 section 5.2
  auto secrets = derive_initial_secrets(cid_bytes(initial.dcid));
  if (!secrets) {
    return make_error(QuicError::Kind::Internal, "Initial secrets: " + secrets.error().message);
  }
  auto keys = DirectionKeys::derive(suite, secrets->server);
  if (!keys) return make_error(QuicError::Kind::Internal, "Initial keys: " + keys.error().message);
  const ngtcp2_crypto_ctx ctx = make_crypto_ctx(suite);
  Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize written = ngtcp2_pkt_write_connection_close(
      packet.data(), packet.size(), NGTCP2_PROTO_VER_V1, &initial.scid, &initial.dcid, error_code,
      nullptr, 0, connection_callbacks().encrypt, &ctx.aead, keys->packet_ctx(), keys->iv(),
      connection_callbacks().hp_mask, &ctx.hp, keys->header_ctx());
  if (written < 0) return library_error("writing a CONNECTION_CLOSE", static_cast<int>(written));
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

}  // namespace lumbrake::quic
