// Ed25519 key pairs from RFC 8032, section 7.1 (TEST 1 to TEST 3), and helpers to write
// them into configuration text.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/hex.h"

namespace lumbrake::client::test_support {

struct Rfc8032KeyPair {
  std::string_view secret_hex;
  std::string_view public_hex;
};

inline constexpr Rfc8032KeyPair kRfc8032Test1{
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
inline constexpr Rfc8032KeyPair kRfc8032Test2{
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
inline constexpr Rfc8032KeyPair kRfc8032Test3{
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"};

inline std::array<std::uint8_t, 32> bytes_from_hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = lumbrake::test_support::from_hex(hex);
  if (hex.size() != 64 || bytes.size() != 32) throw std::invalid_argument("expected 64 hex digits");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// "[157, 97, ...]" for a 64-digit hex string.
inline std::string toml_array_from_hex(std::string_view hex) {
  std::string out = "[";
  for (std::uint8_t b : bytes_from_hex(hex)) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(b);
  }
  return out + "]";
}

// A complete, valid configuration: the server key is TEST 2's public key, the client seed
// TEST 1's secret key.
inline std::string valid_config_text() {
  return "install_path = \"/srv/game\"\n"
         "patcher_url = \"https://patcher.example.invalid/fixme/lumbrake-client\"\n"
         "\n"
         "[net_config]\n"
         "server_public_key = " +
         toml_array_from_hex(kRfc8032Test2.public_hex) +
         "\n"
         "server_hostname = \"patch.example.org\"\n"
         "ipv6 = true\n"
         "server_port = 4433\n"
         "client_secret_key = " +
         toml_array_from_hex(kRfc8032Test1.secret_hex) + "\n";
}

}  // namespace lumbrake::client::test_support
