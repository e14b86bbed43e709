// Ed25519 identities for tests: a seed, its public key, its self-signed certificate and the
// loaded signer, made the way the programs make theirs (tls13::make_certified_key).
//
// Thread safety: plain values; make_identity has no shared state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/provider.h"
#include "tls13/trust.h"

namespace lumbrake::test_support {

struct Identity {
  crypto::Bytes seed;
  crypto::Bytes public_key;
  crypto::Bytes certificate;  // DER
  std::shared_ptr<const crypto::Ed25519Signer> signer;

  tls13::CertifiedKey certified() const { return {{certificate}, signer}; }
};

// A 32-byte seed: first, first + step, first + 2 * step, ... (wrapping).
inline crypto::Bytes counting_seed(std::uint8_t first, std::uint8_t step = 1) {
  crypto::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(first + step * i);
  }
  return seed;
}

// The identity of `seed` with `names` as its certificate's subjectAltName entries. A seed the
// key code refuses is a broken test: it aborts with the reason.
inline Identity make_identity(crypto::Bytes seed, const std::vector<std::string>& names) {
  auto key = tls13::make_certified_key(crypto::make_crypto_provider(), seed, names);
  auto public_key = tls13::ed25519_public_key_of(seed);
  if (!key || !public_key) {
    std::fprintf(stderr, "make_identity: %s\n",
                 key ? "no public key" : key.error().message.c_str());
    std::abort();
  }
  return Identity{std::move(seed), std::move(*public_key), std::move(key->chain.front()),
                  std::move(key->signer)};
}

}  // namespace lumbrake::test_support
