#include "client/config/config.h"

#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "client/config/toml_writer.h"
#include "client/utf8_text.h"
#include "common/text_file.h"
#include "common/toml_reader.h"
#include "protocol/protocol.h"

namespace lumbrake::client {

namespace {

Result<ClientConfig> decode_client_config(const toml::table& table) {
  LB_ASSIGN_OR_RETURN(const Ed25519PublicKey server_public_key,
                      key_bytes_field(table, "server_public_key"));
  if (!is_ed25519_point(server_public_key)) {
    return invalid_value("server_public_key", *table.get("server_public_key"),
                         "not a valid Ed25519 public key");
  }
  LB_ASSIGN_OR_RETURN(std::string server_hostname, string_field(table, "server_hostname"));
  LB_ASSIGN_OR_RETURN(const bool ipv6, bool_field(table, "ipv6"));
  LB_ASSIGN_OR_RETURN(const std::int64_t port, integer_field(table, "server_port"));
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    return invalid_value("server_port", *table.get("server_port"),
                         fmt::format("{} is not a port number from 0 to 65535", port));
  }
  LB_ASSIGN_OR_RETURN(ClientSecretKey::Seed seed, key_bytes_field(table, "client_secret_key"));
  Result<ClientSecretKey> secret_key = ClientSecretKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!secret_key) return std::move(secret_key).error();
  return ClientConfig{
      .server_public_key = server_public_key,
      .server_hostname = std::move(server_hostname),
      .ipv6 = ipv6,
      .server_port = static_cast<std::uint16_t>(port),
      .client_secret_key = std::move(secret_key).value(),
  };
}

}  // namespace

Result<LauncherConfig> decode_config(std::string_view text) {
  LB_ASSIGN_OR_RETURN(const toml::table root, parse_toml(text));
  LB_ASSIGN_OR_RETURN(const toml::table* net_table, table_field(root, "net_config"));
  LB_ASSIGN_OR_RETURN(ClientConfig net_config, decode_client_config(*net_table));
  LB_ASSIGN_OR_RETURN(std::string install_path, string_field(root, "install_path"));
  LB_ASSIGN_OR_RETURN(std::string patcher_url, string_field(root, "patcher_url"));
  return LauncherConfig{
      .net_config = std::move(net_config),
      .install_path = std::filesystem::path(std::move(install_path)),
      .patcher_url = std::move(patcher_url),
  };
}

Result<LauncherConfig> read_config(const std::filesystem::path& path) {
  LB_ASSIGN_OR_RETURN(const std::string text, read_utf8_file(path, kMaxConfigFileSize));
  return decode_config(text);
}

Result<LauncherConfig> default_config() {
  LB_ASSIGN_OR_RETURN(ClientSecretKey client_secret_key, ClientSecretKey::generate());
  return LauncherConfig{
      .net_config =
          ClientConfig{
              .server_public_key = {},
              .server_hostname = std::string(kDefaultServerHostname),
              .ipv6 = false,
              .server_port = protocol::kDefaultPort,
              .client_secret_key = std::move(client_secret_key),
          },
      .install_path = std::filesystem::path(kDefaultInstallPath),
      .patcher_url = std::string(kDefaultPatcherUrl),
  };
}

Result<std::string> encode_config(const LauncherConfig& config) {
  const std::string& install_path = config.install_path.native();
  if (!is_utf8_text(install_path)) {
    return ErrorChain::message("path contains invalid UTF-8 characters");
  }
  const ClientConfig& net = config.net_config;
  LB_ASSIGN_OR_RETURN(ClientSecretKey::Seed seed, net.client_secret_key.seed());
  std::string text = fmt::format(
      "install_path = {}\n"
      "patcher_url = {}\n"
      "\n"
      "[net_config]\n"
      "server_public_key = {}\n"
      "server_hostname = {}\n"
      "ipv6 = {}\n"
      "server_port = {}\n"
      "client_secret_key = {}\n",
      toml_string(install_path), toml_string(config.patcher_url),
      toml_byte_array(net.server_public_key), toml_string(net.server_hostname), net.ipv6,
      net.server_port, toml_byte_array(seed));
  OPENSSL_cleanse(seed.data(), seed.size());
  return text;
}

Status write_config(const std::filesystem::path& path, const LauncherConfig& config) {
  LB_ASSIGN_OR_RETURN(std::string text, encode_config(config));
  Status written = write_whole_file(path, text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  return written;
}

}  // namespace lumbrake::client
