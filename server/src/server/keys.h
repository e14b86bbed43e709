// The server's key file and the client allow-list.
//
// The key file holds the server's Ed25519 secret key as a PKCS#8 document in PEM ("-----BEGIN
// PRIVATE KEY-----", what `openssl genpkey -algorithm ed25519` writes) or in DER. keygen writes
// a new one with mode 0600 and never over an existing file.
//
// The allow-list names the client keys the server accepts: one public key per line as 64 hex
// digits (what `lumbrake-server client-id` prints), blank lines and `#` comments ignored.
//
// Thread safety: plain functions; they share no state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "crypto/crypto_error.h"

namespace lumbrake::server {

using PublicKey = std::array<std::uint8_t, 32>;

// A server key: the 32-byte seed and its public key. The seed is wiped with the value.
struct ServerKey {
  crypto::Bytes seed;
  PublicKey public_key{};

  ServerKey() = default;
  ServerKey(const ServerKey&) = default;
  ServerKey& operator=(const ServerKey&) = default;
  ~ServerKey();
};

// Reads the key file at `path` (PEM or DER).
Result<ServerKey> read_server_key(const std::filesystem::path& path);

// Makes a new key from the operating system's random source and writes it to `path` in PEM
// with mode 0600; fails without touching anything when `path` exists.
Result<ServerKey> write_new_server_key(const std::filesystem::path& path);

// "server_public_key = [1, 2, ...]": the line a client configuration takes.
std::string client_config_line(const PublicKey& key);

// The 64 lowercase hex digits of `key`.
std::string key_hex(const PublicKey& key);

// Reads an allow-list file; an error names the line that is not a key.
Result<std::vector<crypto::Bytes>> read_client_list(const std::filesystem::path& path);

}  // namespace lumbrake::server
