// Helpers shared by the crypto provider tests: hex conversion, byte views of text and the AEAD
// kinds to run a suite over.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aead/mod.h"
#include "test_support/hex.h"

namespace lumbrake::crypto::testing {

using lumbrake::test_support::from_hex;
using lumbrake::test_support::to_hex;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// from, from + 1, ... (n bytes, wrapping).
inline std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

inline constexpr std::array<AeadKind, 3> kAllAeadKinds = {AeadKind::ChaCha20Poly1305,
                                                          AeadKind::Aes128Gcm, AeadKind::Aes256Gcm};

// Test-name suffix for a parameterised suite over AeadKind.
inline std::string aead_name(const ::testing::TestParamInfo<AeadKind>& param) {
  switch (param.param) {
    case AeadKind::ChaCha20Poly1305:
      return "ChaCha20Poly1305";
    case AeadKind::Aes128Gcm:
      return "Aes128Gcm";
    case AeadKind::Aes256Gcm:
      return "Aes256Gcm";
  }
  return "Unknown";
}

// Hex with the spaces and line breaks of a pasted vector removed, for comparisons.
inline std::string clean_hex(std::string_view hex) { return to_hex(from_hex(hex)); }

}  // namespace lumbrake::crypto::testing
