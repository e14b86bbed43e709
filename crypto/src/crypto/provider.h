// Provider: the crypto provider value handed to the TLS 1.3 and QUIC implementations for one
// connection attempt: the cipher suites in offer order, the key-exchange groups, the signature
// verification table, the secure random source and the private-key loader.
//
// Thread safety: a Provider is a plain value owned by one TLS configuration; everything it
// points to is an immutable constant. Its const operations may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/kx.h"
#include "crypto/sign.h"
#include "crypto/suites.h"

namespace lumbrake::crypto {

struct Provider {
  std::vector<const CipherSuite*> cipher_suites;   // offer order: 0xFFED, 0x1303, 0x1302, 0x1301
  std::vector<const KeyExchangeGroup*> kx_groups;  // [X25519]
  const SignatureVerificationTable* signature_verification;

  // Fills `out` from the operating system's random source; RandomFailure
  // "failed to get random bytes" if it fails.
  Result<void> fill_random(std::span<std::uint8_t> out) const;
  // Ed25519Signer::load.
  Result<std::shared_ptr<const Ed25519Signer>> load_private_key(ByteView der) const;
};

// A fresh provider value; the suite list is built anew on each call.
Provider make_crypto_provider();

}  // namespace lumbrake::crypto
