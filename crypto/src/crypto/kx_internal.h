// Internal to the crypto provider and its tests: X25519 with a given private scalar, for
// known-answer tests. Never use it for a real handshake.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/kx.h"

namespace lumbrake::crypto {

Result<X25519Ephemeral> x25519_from_scalar(std::span<const std::uint8_t, 32> scalar);

}  // namespace lumbrake::crypto
