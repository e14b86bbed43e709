#include "crypto/quic.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/aead/chacha20.h"
#include "crypto/aead/evp.h"
#include "crypto/aead/gcm.h"

namespace lumbrake::crypto {

constexpr std::array<QuicProtection, 3> kQuicProtections = {{
    {AeadKind::ChaCha20Poly1305},
    {AeadKind::Aes128Gcm},
    {AeadKind::Aes256Gcm},
}};

namespace {

constexpr std::size_t kMaxPacketNumberLen = 4;
constexpr std::uint8_t kLongHeaderForm = 0x80;
constexpr std::uint8_t kLongHeaderMask = 0x0f;
constexpr std::uint8_t kShortHeaderMask = 0x1f;

std::uint8_t selector_for(std::size_t key_len) { return key_len == 32 ? 1 : 0; }
std::size_t key_len_for(std::uint8_t selector) { return selector == 1 ? 32 : 16; }

Error encrypt_error() { return Error{ErrorKind::EncryptError, "encrypt error"}; }
Error decrypt_error() { return Error{ErrorKind::DecryptError, "decrypt error"}; }

enum class Direction { Apply, Remove };

const EVP_CIPHER* packet_cipher(AeadKind kind, std::size_t key_len) {
  return kind == AeadKind::ChaCha20Poly1305 ? chacha20_poly1305_cipher() : aes_gcm_cipher(key_len);
}

}  // namespace

// Packet protection, RFC 9001 section 5.3.

QuicPacketKey::QuicPacketKey(AeadKind kind, ByteView key, ByteView iv)
    : key_len_selector_(selector_for(key.size())), kind_(kind) {
  std::copy(key.begin(), key.end(), key_.begin());
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

QuicPacketKey::~QuicPacketKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

ByteView QuicPacketKey::key() const { return ByteView(key_).first(key_len_for(key_len_selector_)); }

Result<void> QuicPacketKey::seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> payload,
                                 std::span<std::uint8_t, kTagLen> tag) const {
  return sealing_.with(packet_cipher(kind_, key().size()), key_.data(), 1, [&](EVP_CIPHER_CTX* ctx) {
    return evp_aead_seal_with(ctx, nonce, aad, payload, tag);
  });
}

Result<std::size_t> QuicPacketKey::open(ByteView nonce, ByteView aad,
                                        std::span<std::uint8_t> data) const {
  return opening_.with(packet_cipher(kind_, key().size()), key_.data(), 0, [&](EVP_CIPHER_CTX* ctx) {
    return evp_aead_open_with(ctx, nonce, aad, data);
  });
}

Result<std::array<std::uint8_t, QuicPacketKey::kTagLen>> QuicPacketKey::encrypt(
    std::uint64_t packet_number, ByteView header, std::span<std::uint8_t> payload) const {
  std::array<std::uint8_t, kTagLen> tag{};
  if (!seal(make_nonce(iv_, packet_number), header, payload, tag)) return encrypt_error();
  return tag;
}

Result<std::span<std::uint8_t>> QuicPacketKey::decrypt(
    std::uint64_t packet_number, ByteView header, std::span<std::uint8_t> payload_and_tag) const {
  auto opened = open(make_nonce(iv_, packet_number), header, payload_and_tag);
  if (!opened) return decrypt_error();
  return payload_and_tag.first(*opened);
}

Result<std::array<std::uint8_t, QuicPacketKey::kTagLen>> QuicPacketKey::encrypt_for_path(
    std::uint32_t, std::uint64_t, ByteView, std::span<std::uint8_t>) const {
  return encrypt_error();
}

Result<std::span<std::uint8_t>> QuicPacketKey::decrypt_for_path(std::uint32_t, std::uint64_t,
                                                                ByteView,
                                                                std::span<std::uint8_t>) const {
  return decrypt_error();
}

// RFC 9001 section 6.6.
std::uint64_t QuicPacketKey::confidentiality_limit() const {
  return kind_ == AeadKind::ChaCha20Poly1305 ? UINT64_MAX : std::uint64_t{1} << 23;
}

std::uint64_t QuicPacketKey::integrity_limit() const {
  return kind_ == AeadKind::ChaCha20Poly1305 ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
}

// Header protection, RFC 9001 section 5.4.

QuicHeaderKey::QuicHeaderKey(AeadKind kind, ByteView key)
    : key_len_selector_(selector_for(key.size())), kind_(kind) {
  std::copy(key.begin(), key.end(), key_.begin());
}

QuicHeaderKey::~QuicHeaderKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

ByteView QuicHeaderKey::key() const { return ByteView(key_).first(key_len_for(key_len_selector_)); }

Result<std::array<std::uint8_t, 5>> QuicHeaderKey::mask(ByteView sample) const {
  std::array<std::uint8_t, 5> mask{};
  if (kind_ == AeadKind::ChaCha20Poly1305) {
    // Counter = sample[0..4] little-endian, nonce = sample[4..16]; the mask is the keystream.
    if (sample.size() < kSampleLen) {
      return Error{ErrorKind::General, "header protection sample too short"};
    }
    const std::uint32_t counter = std::uint32_t{sample[0]} | std::uint32_t{sample[1]} << 8 |
                                  std::uint32_t{sample[2]} << 16 | std::uint32_t{sample[3]} << 24;
    const std::array<std::uint8_t, 16> iv = chacha20_iv(counter, sample.subspan<4, 12>());
    masking_.with(chacha20_cipher(), key_.data(), 1, [&](EVP_CIPHER_CTX* ctx) {
      int len = 0;
      ossl::require(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()),
                    "EVP_EncryptInit_ex(chacha20)");
      ossl::require(EVP_EncryptUpdate(ctx, mask.data(), &len, mask.data(),
                                      static_cast<int>(mask.size())),
                    "EVP_EncryptUpdate(chacha20)");
    });
  } else {
    if (sample.size() != kSampleLen) {
      return Error{ErrorKind::General, "header protection sample must be 16 bytes"};
    }
    std::array<std::uint8_t, 16> block{};
    masking_.with(aes_ecb_cipher(key().size()), key_.data(), 1, [&](EVP_CIPHER_CTX* ctx) {
      int len = 0;
      ossl::require(EVP_CIPHER_CTX_set_padding(ctx, 0), "EVP_CIPHER_CTX_set_padding");
      ossl::require(EVP_EncryptUpdate(ctx, block.data(), &len, sample.data(), 16),
                    "EVP_EncryptUpdate(aes-ecb)");
      if (len != 16) ossl::fatal("EVP_EncryptUpdate(aes-ecb) length");
    });
    std::copy_n(block.begin(), mask.size(), mask.begin());
  }
  return mask;
}

namespace {

Result<void> xor_header(const QuicHeaderKey& key, Direction direction, ByteView sample,
                        std::uint8_t& first, std::span<std::uint8_t> pn) {
  if (pn.size() > kMaxPacketNumberLen) return Error{ErrorKind::General, "packet number too long"};
  auto mask = key.mask(sample);
  if (!mask) return std::move(mask).error();
  const std::uint8_t bits = (first & kLongHeaderForm) ? kLongHeaderMask : kShortHeaderMask;
  std::size_t pn_len = 0;
  if (direction == Direction::Apply) pn_len = (first & 0x03) + 1u;
  first ^= static_cast<std::uint8_t>((*mask)[0] & bits);
  if (direction == Direction::Remove) pn_len = (first & 0x03) + 1u;
  for (std::size_t i = 0; i < std::min(pn.size(), pn_len); ++i) pn[i] ^= (*mask)[1 + i];
  return {};
}

}  // namespace

Result<void> QuicHeaderKey::apply_protection(ByteView sample, std::uint8_t& first,
                                             std::span<std::uint8_t> pn) const {
  return xor_header(*this, Direction::Apply, sample, first, pn);
}

Result<void> QuicHeaderKey::remove_protection(ByteView sample, std::uint8_t& first,
                                              std::span<std::uint8_t> pn) const {
  return xor_header(*this, Direction::Remove, sample, first, pn);
}

std::size_t QuicProtection::key_len() const { return aead_algorithm(kind).key_len; }

Result<QuicPacketKey> QuicProtection::make_packet_key(ByteView key, ByteView iv) const {
  if (key.size() < key_len() || iv.size() != AeadAlgorithm::kNonceLen) {
    return Error{ErrorKind::General, "QUIC packet key or IV too short"};
  }
  return QuicPacketKey(kind, key.first(key_len()), iv);
}

Result<QuicHeaderKey> QuicProtection::make_header_key(ByteView key) const {
  if (key.size() < key_len()) return Error{ErrorKind::General, "QUIC header key too short"};
  return QuicHeaderKey(kind, key.first(key_len()));
}

const QuicProtection& quic_protection(AeadKind kind) {
  return kQuicProtections[static_cast<std::size_t>(kind)];
}

}  // namespace lumbrake::crypto
