// KeyExchangeGroup, X25519Ephemeral: the one key-exchange group, X25519 (RFC 7748), code point
// 0x001D, usable with every protocol version, not a finite-field group, no hybrid part.
//
// Thread safety: kX25519 is an immutable constant. An X25519Ephemeral belongs to one handshake
// and is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

struct KeyExchangeGroup {
  std::uint16_t code_point;
  std::string_view name;
};

extern const KeyExchangeGroup kX25519;  // 0x001D "X25519"

// X25519Ephemeral: one handshake's private scalar and public key. Move-only; the scalar is
// wiped when the object is destroyed or consumed.
class X25519Ephemeral {
 public:
  static constexpr std::size_t kKeyLen = 32;

  // Draws the private scalar from the operating system's random source; RandomFailure if it
  // fails.
  static Result<X25519Ephemeral> start();

  X25519Ephemeral(X25519Ephemeral&& other) noexcept;
  X25519Ephemeral& operator=(X25519Ephemeral&& other) noexcept;
  ~X25519Ephemeral();

  // The 32-byte public key X25519(scalar, 9).
  ByteView public_key() const { return public_key_; }
  const KeyExchangeGroup& group() const { return kX25519; }

  // The 32-byte shared secret X25519(scalar, peer_public); consumes the state. A peer key that
  // is not 32 bytes, or one that gives the all-zero secret (a small-order point, which
  // RFC 8446 7.4.2 requires refusing), gives InvalidKeyShare.
  Result<Bytes> complete(ByteView peer_public) &&;

 private:
  friend Result<X25519Ephemeral> x25519_from_scalar(std::span<const std::uint8_t, 32> scalar);
  X25519Ephemeral() = default;

  std::array<std::uint8_t, kKeyLen> private_key_{};
  std::array<std::uint8_t, kKeyLen> public_key_{};
};

}  // namespace lumbrake::crypto
