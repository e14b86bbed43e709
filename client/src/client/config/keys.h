// Ed25519 keys of the configuration: the pinned server public key and the client's secret
// key.
//
// `ClientSecretKey` holds the client's key pair as an OpenSSL key object; the 32-byte seed
// leaves it only through `seed()`, which exists for writing the configuration file. Nothing
// prints the secret: the stream operator shows the public half only, and the object's bytes
// hold no key material (it keeps a pointer to OpenSSL's key).
//
// Thread safety: immutable after creation; copies share the same OpenSSL key object by
// reference counting and may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "common/result.h"

namespace lumbrake::client {

inline constexpr std::size_t kEd25519KeySize = 32;

// The standard 32-byte compressed encoding of an Ed25519 point (RFC 8032, 5.1.2).
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;

// True when `encoded` decodes to a point of the Ed25519 curve (RFC 8032, 5.1.3): y below
// p = 2^255 - 19, (y^2 - 1) / (d y^2 + 1) a square modulo p, and not x = 0 with the sign
// bit set. Thirty-two zero bytes decode (y = 0).
bool is_ed25519_point(const Ed25519PublicKey& encoded);

class ClientSecretKey {
 public:
  using Seed = std::array<std::uint8_t, kEd25519KeySize>;

  // The key pair whose secret is `seed`; every 32-byte value is a valid seed.
  static Result<ClientSecretKey> from_seed(std::span<const std::uint8_t, kEd25519KeySize> seed);

  // A new key pair from the operating system's random source (getrandom).
  static Result<ClientSecretKey> generate();

  const Ed25519PublicKey& public_key() const { return public_key_; }

  // The secret seed. Callers write it to the configuration file and nowhere else, and
  // clear their copy after use.
  Result<Seed> seed() const;

  // OpenSSL's key object, e.g. for signing a certificate. Owned by this key.
  EVP_PKEY* evp_pkey() const { return key_.get(); }

  friend bool operator==(const ClientSecretKey& a, const ClientSecretKey& b);

 private:
  ClientSecretKey(std::shared_ptr<EVP_PKEY> key, const Ed25519PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}

  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_;
};

// Writes "ClientSecretKey(public key <hex>)"; the secret is never shown.
std::ostream& operator<<(std::ostream& out, const ClientSecretKey& key);

}  // namespace lumbrake::client
