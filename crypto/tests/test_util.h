// Helpers shared by the crypto provider tests: hex conversion and byte views of text.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aead/mod.h"

namespace lumbrake::crypto::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // spaces and line breaks in pasted vectors
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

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
    case AeadKind::ChaCha20Poly1305: return "ChaCha20Poly1305";
    case AeadKind::Aes128Gcm: return "Aes128Gcm";
    case AeadKind::Aes256Gcm: return "Aes256Gcm";
  }
  return "Unknown";
}

// Hex with the spaces and line breaks of a pasted vector removed, for comparisons.
inline std::string clean_hex(std::string_view hex) { return to_hex(from_hex(hex)); }

}  // namespace lumbrake::crypto::testing
