/*
 * Derives QUIC packet-protection keys from traffic secrets and runs ngtcp2's seal, open and
 * header-mask operations with them. The suite travels through ngtcp2 as untyped pointers, and
 * suite_of reads it back for later derivations. DirectionKeys::derive expands a secret into
 * heap-allocated key objects, whose pointers sit in ngtcp2 contexts until packet_key or
 * header_mask casts them back for a packet. Each key object has one owner at a time: DirectionKeys
 * until release(), then the holder of the contexts, who frees them through the delete functions.
 */
#include "quic/crypto_glue.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include "crypto/hkdf.h"

namespace lumbrake::quic {
namespace {

// Key material leaves the function that derived it wiped.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    // A plain memset on memory about to die may be optimized away; OPENSSL_cleanse is not. As a
    // destructor it also covers the early error returns.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// ngtcp2's handles are non-const void*, so const is cast away here; readers must cast back to
// const, as suite_of does.
void* opaque(const void* constant) { return const_cast<void*>(constant); }

// The cast is unchecked: `ctx` must hold a live packet key, not a null handle left by a move,
// release() or deletion.
const crypto::QuicPacketKey& packet_key(const ngtcp2_crypto_aead_ctx& ctx) {
  return *static_cast<const crypto::QuicPacketKey*>(ctx.native_handle);
}

// The context argument stays empty, so outputs drawn from one secret are kept apart by their
// labels.
crypto::Result<Bytes> expand(const crypto::CipherSuite& suite, ByteView secret,
                             std::string_view label, std::size_t len) {
  return crypto::hkdf_expand_label(*suite.mac, secret, label, {}, len);
}

}  // namespace

ngtcp2_crypto_ctx make_crypto_ctx(const crypto::CipherSuite& suite) {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = opaque(suite.quic);
  ctx.aead.max_overhead = crypto::QuicPacketKey::kTagLen;
  ctx.md.native_handle = opaque(&suite);
  // The same object serves as AEAD and header-protection handle, because it makes both kinds of
  // key.
  ctx.hp.native_handle = opaque(suite.quic);
  // The limits belong to the AEAD, not to a key: read them off a throwaway key.
  const std::array<std::uint8_t, 32> zero_key{};
  const std::array<std::uint8_t, kQuicIvLen> zero_iv{};
  auto sample = suite.quic->make_packet_key(zero_key, zero_iv);
  if (sample) {
    ctx.max_encryption = sample->confidentiality_limit();
    ctx.max_decryption_failure = sample->integrity_limit();
  }
  return ctx;
}

const crypto::CipherSuite& suite_of(const ngtcp2_crypto_ctx& ctx) {
  return *static_cast<const crypto::CipherSuite*>(ctx.md.native_handle);
}

crypto::Result<InitialSecrets> derive_initial_secrets(ByteView client_dcid) {
  // Initial packets precede TLS negotiation, so the suite is fixed; with SHA-256 each secret is 32
  // bytes.
  const crypto::CipherSuite& suite = crypto::kTls13Aes128GcmSha256;
  const std::size_t len = suite.hash->output_len;
  WipedBytes initial{crypto::hkdf_extract(*suite.mac, ByteView(kInitialSaltV1), client_dcid)};
  auto client = expand(suite, initial.bytes, "client in", len);
  if (!client) return std::move(client).error();
  auto server = expand(suite, initial.bytes, "server in", len);
  if (!server) return std::move(server).error();
  return InitialSecrets{std::move(client).value(), std::move(server).value()};
}

crypto::Result<DirectionKeys> DirectionKeys::derive(const crypto::CipherSuite& suite,
                                                    ByteView secret, bool with_header_key) {
  const crypto::QuicProtection& protection = *suite.quic;
  const std::size_t key_len = protection.key_len();
  auto key = expand(suite, secret, "quic key", key_len);
  if (!key) return std::move(key).error();
  WipedBytes key_bytes{std::move(key).value()};
  auto iv = expand(suite, secret, "quic iv", kQuicIvLen);
  if (!iv) return std::move(iv).error();

  auto packet = protection.make_packet_key(key_bytes.bytes, iv.value());
  if (!packet) return std::move(packet).error();

  // From here `keys` owns what is allocated: if a header-key step below fails, its destructor
  // frees the packet key.
  DirectionKeys keys;
  keys.iv_ = std::move(iv).value();
  keys.packet_ctx_.native_handle = new crypto::QuicPacketKey(std::move(packet).value());
  // A key update keeps the old header-protection key, so header_ctx_ then stays null, which the
  // destructor accepts.
  if (with_header_key) {
    auto hp = expand(suite, secret, "quic hp", key_len);
    if (!hp) return std::move(hp).error();
    WipedBytes hp_bytes{std::move(hp).value()};
    auto header = protection.make_header_key(hp_bytes.bytes);
    if (!header) return std::move(header).error();
    keys.header_ctx_.native_handle = new crypto::QuicHeaderKey(std::move(header).value());
  }
  return keys;
}

// The source is left with null handles; copying the pointers alone would make both destructors
// delete the same keys.
DirectionKeys::DirectionKeys(DirectionKeys&& other) noexcept
    : packet_ctx_(std::exchange(other.packet_ctx_, {})),
      header_ctx_(std::exchange(other.header_ctx_, {})),
      iv_(std::move(other.iv_)) {}

DirectionKeys::~DirectionKeys() {
  delete_packet_key(&packet_ctx_);
  delete_header_key(&header_ctx_);
}

// Forgets the pointers without deleting them. Called before a successful install it leaks the
// keys; omitted after one, they are freed twice.
void DirectionKeys::release() {
  packet_ctx_ = {};
  header_ctx_ = {};
}

crypto::Result<ngtcp2_crypto_aead_ctx> make_retry_packet_ctx() {
  static constexpr std::uint8_t kKey[] = NGTCP2_RETRY_KEY_V1;
  static constexpr std::uint8_t kNonce[] = NGTCP2_RETRY_NONCE_V1;
  // The string literals carry a terminating zero that is not part of the key or nonce.
  auto key =
      crypto::quic_protection(crypto::AeadKind::Aes128Gcm)
          .make_packet_key(ByteView(kKey, sizeof(kKey) - 1), ByteView(kNonce, sizeof(kNonce) - 1));
  if (!key) return std::move(key).error();
  ngtcp2_crypto_aead_ctx ctx{};
  ctx.native_handle = new crypto::QuicPacketKey(std::move(key).value());
  return ctx;
}

ngtcp2_crypto_aead retry_aead() {
  ngtcp2_crypto_aead aead{};
  aead.native_handle = opaque(&crypto::quic_protection(crypto::AeadKind::Aes128Gcm));
  aead.max_overhead = crypto::QuicPacketKey::kTagLen;
  return aead;
}

crypto::Result<Bytes> next_traffic_secret(const crypto::CipherSuite& suite, ByteView secret) {
  // The output is as long as the input, so the result can itself be the secret of the following
  // update.
  return expand(suite, secret, "quic ku", secret.size());
}

crypto::Result<void> seal_packet(std::uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx,
                                 const std::uint8_t* plaintext, std::size_t plaintext_len,
                                 ByteView nonce, ByteView aad) {
  // Sealing works in place on `dest`, and memmove allows the buffers to overlap. For 100 bytes of
  // plaintext, ciphertext fills bytes 0 to 99 and the tag bytes 100 to 115.
  if (dest != plaintext) std::memmove(dest, plaintext, plaintext_len);
  std::span<std::uint8_t, crypto::QuicPacketKey::kTagLen> tag(dest + plaintext_len,
                                                              crypto::QuicPacketKey::kTagLen);
  return packet_key(ctx).seal(nonce, aad, std::span(dest, plaintext_len), tag);
}

crypto::Result<void> open_packet(std::uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx,
                                 const std::uint8_t* ciphertext, std::size_t ciphertext_len,
                                 ByteView nonce, ByteView aad) {
  if (dest != ciphertext) std::memmove(dest, ciphertext, ciphertext_len);
  // `ciphertext_len` counts the tag: 116 bytes in give 100 of plaintext. On failure `dest` has
  // already been overwritten and must not be used as plaintext.
  auto opened = packet_key(ctx).open(nonce, aad, std::span(dest, ciphertext_len));
  if (!opened) return std::move(opened).error();
  return {};
}

crypto::Result<void> header_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher_ctx& ctx,
                                 const std::uint8_t* sample) {
  const auto& key = *static_cast<const crypto::QuicHeaderKey*>(ctx.native_handle);
  auto mask = key.mask(ByteView(sample, NGTCP2_HP_SAMPLELEN));
  if (!mask) return std::move(mask).error();
  std::memcpy(dest, mask->data(), mask->size());
  return {};
}

void delete_packet_key(ngtcp2_crypto_aead_ctx* ctx) {
  delete static_cast<crypto::QuicPacketKey*>(ctx->native_handle);
  // Clearing the handle makes a repeated call on the same context harmless, since deleting null
  // does nothing.
  ctx->native_handle = nullptr;
}

void delete_header_key(ngtcp2_crypto_cipher_ctx* ctx) {
  delete static_cast<crypto::QuicHeaderKey*>(ctx->native_handle);
  ctx->native_handle = nullptr;
}

}  // namespace lumbrake::quic
