// crypto_glue: the packet-protection half of ngtcp2's callbacks, supplied by our crypto provider
// (no ngtcp2 crypto helper library). It turns TLS traffic secrets into QUIC packet keys
// (RFC 9001 section 5.1), derives the Initial secrets (section 5.2) and the next key phase
// (section 6.1), and seals, opens and masks packets for ngtcp2.
//
// How ngtcp2's opaque crypto handles map to our objects:
//   ngtcp2_crypto_md.native_handle          -> const crypto::CipherSuite  (the suite's HKDF)
//   ngtcp2_crypto_aead.native_handle        -> const crypto::QuicProtection
//   ngtcp2_crypto_cipher.native_handle      -> const crypto::QuicProtection
//   ngtcp2_crypto_aead_ctx.native_handle    -> crypto::QuicPacketKey, owned (heap)
//   ngtcp2_crypto_cipher_ctx.native_handle  -> crypto::QuicHeaderKey, owned (heap)
// ngtcp2 owns installed contexts and hands them back to delete_packet_key / delete_header_key.
//
// Thread safety: free functions over immutable inputs; DirectionKeys is a plain value owned by
// one thread.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "crypto/provider.h"
#include "crypto/quic.h"
#include "crypto/suites.h"
#include "quic/quic_error.h"

namespace lumbrake::quic {

using crypto::Bytes;
using crypto::ByteView;

// RFC 9001 section 5.2: the QUIC version 1 Initial salt.
inline constexpr std::uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                  0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                  0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// The AEAD nonce and IV length QUIC uses with every suite.
inline constexpr std::size_t kQuicIvLen = 12;

// The ngtcp2 crypto context of `suite`: its AEAD with a 16-byte overhead, its HKDF, its header
// protection cipher and the usage limits of its packet keys (RFC 9001 section 6.6).
ngtcp2_crypto_ctx make_crypto_ctx(const crypto::CipherSuite& suite);

// The suite a context made by make_crypto_ctx describes.
const crypto::CipherSuite& suite_of(const ngtcp2_crypto_ctx& ctx);

// The Initial secrets (RFC 9001 section 5.2) for the client's first Destination Connection ID.
struct InitialSecrets {
  Bytes client;
  Bytes server;
};
crypto::Result<InitialSecrets> derive_initial_secrets(ByteView client_dcid);

// The packet key, IV and header-protection key of one direction at one level, derived from a
// traffic secret with "quic key", "quic iv" and "quic hp". Owns its ngtcp2 contexts until
// release() says ngtcp2 has taken them.
class DirectionKeys {
 public:
  // With `with_header_key` false (key update) only the packet key and IV are made.
  static crypto::Result<DirectionKeys> derive(const crypto::CipherSuite& suite, ByteView secret,
                                              bool with_header_key = true);

  DirectionKeys(DirectionKeys&& other) noexcept;
  DirectionKeys& operator=(DirectionKeys&&) = delete;
  DirectionKeys(const DirectionKeys&) = delete;
  DirectionKeys& operator=(const DirectionKeys&) = delete;
  ~DirectionKeys();

  const ngtcp2_crypto_aead_ctx* packet_ctx() const { return &packet_ctx_; }
  const ngtcp2_crypto_cipher_ctx* header_ctx() const { return &header_ctx_; }
  const std::uint8_t* iv() const { return iv_.data(); }
  std::size_t iv_len() const { return iv_.size(); }

  // ngtcp2 now owns the contexts (a successful install call).
  void release();

 private:
  DirectionKeys() = default;
  ngtcp2_crypto_aead_ctx packet_ctx_{};
  ngtcp2_crypto_cipher_ctx header_ctx_{};
  Bytes iv_;
};

// A packet-key context for the fixed QUIC version 1 Retry integrity key (RFC 9001 section 5.8);
// the caller hands it to ngtcp2_conn_set_retry_aead, which then owns it.
crypto::Result<ngtcp2_crypto_aead_ctx> make_retry_packet_ctx();
// The AEAD descriptor of the Retry integrity tag (AES-128-GCM).
ngtcp2_crypto_aead retry_aead();

// The next traffic secret of a key update: HKDF-Expand-Label(secret, "quic ku", "", Hash.length).
crypto::Result<Bytes> next_traffic_secret(const crypto::CipherSuite& suite, ByteView secret);

// ngtcp2's encrypt: `plaintext` sealed into `dest` (capacity plaintext + 16), tag appended.
crypto::Result<void> seal_packet(std::uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx,
                                 const std::uint8_t* plaintext, std::size_t plaintext_len,
                                 ByteView nonce, ByteView aad);
// ngtcp2's decrypt: `ciphertext` (with its tag) opened into `dest`. ngtcp2 always gives a
// `dest` of at least ciphertext_len bytes, so the ciphertext is opened in place there.
crypto::Result<void> open_packet(std::uint8_t* dest, const ngtcp2_crypto_aead_ctx& ctx,
                                 const std::uint8_t* ciphertext, std::size_t ciphertext_len,
                                 ByteView nonce, ByteView aad);
// ngtcp2's hp_mask: the 5-byte header-protection mask of a 16-byte sample into `dest`.
crypto::Result<void> header_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher_ctx& ctx,
                                 const std::uint8_t* sample);

// ngtcp2's delete_crypto_aead_ctx / delete_crypto_cipher_ctx.
void delete_packet_key(ngtcp2_crypto_aead_ctx* ctx);
void delete_header_key(ngtcp2_crypto_cipher_ctx* ctx);

}  // namespace lumbrake::quic
