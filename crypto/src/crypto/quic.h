// QUIC packet protection and header protection (RFC 9001 section 5) for the three AEADs:
// QuicProtection, one immutable object per AeadKind reached with quic_protection(), makes the
// QuicPacketKey and QuicHeaderKey a QUIC stack installs for each key phase and level.
//
// Keys hold their key bytes (wiped when destroyed) and the cipher contexts set up from them at
// their first use (also wiped when destroyed), so that a packet costs its cipher pass and not a
// key schedule as well.
//
// Thread safety: QuicProtection objects are immutable constants; packet and header keys do not
// change after creation. All may be used from any thread at once (a key's calls take turns on its
// contexts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/aead/mod.h"
#include "crypto/crypto_error.h"
#include "crypto/ossl.h"

namespace lumbrake::crypto {

// QuicPacketKey: AEAD packet protection (RFC 9001 5.3) with its key, IV and usage limits.
class QuicPacketKey {
 public:
  static constexpr std::size_t kTagLen = AeadAlgorithm::kTagLen;

  QuicPacketKey(const QuicPacketKey&) = default;
  QuicPacketKey& operator=(const QuicPacketKey&) = default;
  ~QuicPacketKey();

  // Encrypts `payload` in place with nonce = IV XOR packet_number and additional data =
  // `header`; returns the 16-byte tag, or EncryptError.
  Result<std::array<std::uint8_t, kTagLen>> encrypt(std::uint64_t packet_number, ByteView header,
                                                    std::span<std::uint8_t> payload) const;
  // `payload_and_tag` is ciphertext || 16-byte tag. Decrypts in place and returns the
  // plaintext part of the buffer. A buffer shorter than 16 bytes gives DecryptError and is left
  // untouched; a wrong tag gives DecryptError.
  Result<std::span<std::uint8_t>> decrypt(std::uint64_t packet_number, ByteView header,
                                          std::span<std::uint8_t> payload_and_tag) const;

  // Multipath forms: not supported; always EncryptError / DecryptError.
  Result<std::array<std::uint8_t, kTagLen>> encrypt_for_path(std::uint32_t path_id,
                                                             std::uint64_t packet_number,
                                                             ByteView header,
                                                             std::span<std::uint8_t> payload) const;
  Result<std::span<std::uint8_t>> decrypt_for_path(std::uint32_t path_id,
                                                   std::uint64_t packet_number, ByteView header,
                                                   std::span<std::uint8_t> payload_and_tag) const;

  // Nonce-level forms for QUIC stacks that compute the nonce themselves; same rules as
  // AeadAlgorithm::seal / open with this key.
  Result<void> seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> payload,
                    std::span<std::uint8_t, kTagLen> tag) const;
  Result<std::size_t> open(ByteView nonce, ByteView aad, std::span<std::uint8_t> data) const;

  ByteView iv() const { return iv_; }
  AeadKind algorithm() const { return kind_; }
  std::size_t tag_len() const { return kTagLen; }
  // Packets that may be encrypted with this key (RFC 9001 6.6): 2^23 for AES-GCM, 2^64-1 for
  // ChaCha20-Poly1305.
  std::uint64_t confidentiality_limit() const;
  // Failed decryptions allowed with this key: 2^52 for AES-GCM, 2^36 for ChaCha20-Poly1305.
  std::uint64_t integrity_limit() const;

 private:
  friend struct QuicProtection;
  QuicPacketKey(AeadKind kind, ByteView key, ByteView iv);
  ByteView key() const;

  std::uint8_t key_len_selector_;  // 0: 16-byte key, 1: 32-byte key
  std::array<std::uint8_t, 32> key_{};
  AeadKind kind_;
  std::array<std::uint8_t, AeadAlgorithm::kNonceLen> iv_{};
  mutable ossl::KeptCipherCtx sealing_;
  mutable ossl::KeptCipherCtx opening_;
};

// QuicHeaderKey: header protection (RFC 9001 5.4). The mask is one AES block over the 16-byte
// sample, or for ChaCha20 the first 5 keystream bytes with counter = sample[0..4] read
// little-endian and nonce = sample[4..16].
class QuicHeaderKey {
 public:
  static constexpr std::size_t kSampleLen = 16;

  QuicHeaderKey(const QuicHeaderKey&) = default;
  QuicHeaderKey& operator=(const QuicHeaderKey&) = default;
  ~QuicHeaderKey();

  // Masks the low 4 (long header, top bit set) or 5 (short header) bits of `first` and the
  // packet-number bytes. The packet-number length ((first & 3) + 1) is read before masking;
  // only min(pn.size(), that length) bytes are changed. A `pn` over 4 bytes gives General
  // "packet number too long" and changes nothing; a bad sample gives General.
  Result<void> apply_protection(ByteView sample, std::uint8_t& first,
                                std::span<std::uint8_t> pn) const;
  // The inverse: the packet-number length is read from `first` after unmasking it.
  Result<void> remove_protection(ByteView sample, std::uint8_t& first,
                                 std::span<std::uint8_t> pn) const;
  // The raw 5-byte mask for `sample`, for stacks that apply it themselves. The sample must be
  // exactly 16 bytes for AES, at least 16 for ChaCha20 (only the first 16 are used).
  Result<std::array<std::uint8_t, 5>> mask(ByteView sample) const;

  std::size_t sample_len() const { return kSampleLen; }
  AeadKind algorithm() const { return kind_; }

 private:
  friend struct QuicProtection;
  QuicHeaderKey(AeadKind kind, ByteView key);
  ByteView key() const;

  std::uint8_t key_len_selector_;  // 0: 16-byte key, 1: 32-byte key
  std::array<std::uint8_t, 32> key_{};
  AeadKind kind_;
  mutable ossl::KeptCipherCtx masking_;
};

// QuicProtection: the packet and header protection of one AEAD.
struct QuicProtection {
  AeadKind kind;

  // 16 for Aes128Gcm, 32 otherwise.
  std::size_t key_len() const;
  // `key` must be at least key_len() bytes (the first key_len() are taken) and `iv` 12 bytes,
  // else General.
  Result<QuicPacketKey> make_packet_key(ByteView key, ByteView iv) const;
  // Same key rule.
  Result<QuicHeaderKey> make_header_key(ByteView key) const;
};

// The QUIC protection objects, indexed by AeadKind.
extern const std::array<QuicProtection, 3> kQuicProtections;

// The one QuicProtection for `kind`.
const QuicProtection& quic_protection(AeadKind kind);

}  // namespace lumbrake::crypto
