// Internal to the crypto provider: the operating system's random source (getrandom).
//
// Thread safety: callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/crypto_error.h"

namespace lumbrake::crypto {

// Fills `out` from getrandom(2); RandomFailure "failed to get random bytes" if it fails.
Result<void> fill_os_random(std::span<std::uint8_t> out);

}  // namespace lumbrake::crypto
