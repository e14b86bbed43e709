// The configuration file: `LauncherConfig` with its `ClientConfig` under `net_config`.
//
// The file is TOML: root keys `install_path` and `patcher_url`, then the table
// `net_config` with `server_public_key`, `server_hostname`, `ipv6`, `server_port` and
// `client_secret_key`. All eight keys are required on reading; unknown keys are ignored.
// `-i` writes a fresh file from `default_config()`, which holds the only defaults.
//
// The client secret key is written to this file and nowhere else; nothing here prints it.
//
// Thread safety: the records are immutable values after loading and may be copied to
// other threads; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/config/keys.h"
#include "common/result.h"

namespace lumbrake::client {

struct ClientConfig {
  Ed25519PublicKey server_public_key;
  std::string server_hostname;
  bool ipv6;
  std::uint16_t server_port;
  ClientSecretKey client_secret_key;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

struct LauncherConfig {
  ClientConfig net_config;
  std::filesystem::path install_path;
  std::string patcher_url;

  friend bool operator==(const LauncherConfig&, const LauncherConfig&) = default;
};

// A configuration file is a few hundred bytes; a larger one than this is refused unread.
inline constexpr std::uint64_t kMaxConfigFileSize = std::uint64_t{1} << 20;

// The defaults used by `-i`; the client key is new on every call.
inline constexpr std::string_view kDefaultInstallPath = "/please/fix/this/path";
inline constexpr std::string_view kDefaultPatcherUrl =
    "https://patcher.example.invalid/fixme/lumbrake-client";
inline constexpr std::string_view kDefaultServerHostname = "localhost";

// Decodes the text of a configuration file. Errors are the TOML reader's messages: syntax
// errors, "missing field `<key>`", wrong types, out-of-range values, a server key that is
// not an Ed25519 point.
Result<LauncherConfig> decode_config(std::string_view text);

// Reads the whole file as UTF-8 text and decodes it.
Result<LauncherConfig> read_config(const std::filesystem::path& path);

// The default configuration with a fresh client key from the OS random source.
Result<LauncherConfig> default_config();

// The file's text in its fixed layout; fails with "path contains invalid UTF-8 characters"
// when `install_path` is not UTF-8.
Result<std::string> encode_config(const LauncherConfig& config);

// Encodes `config` and writes it in place (created or truncated); a new file gets mode 0600.
Status write_config(const std::filesystem::path& path, const LauncherConfig& config);

}  // namespace lumbrake::client
