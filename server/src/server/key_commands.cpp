// keygen and client-id: the operator's tools for the keys on both ends.
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/text_file.h"
#include "common/toml_reader.h"
#include "crypto/sign.h"
#include "server/commands.h"
#include "server/keys.h"

namespace lumbrake::server {
namespace {

// The public key that belongs to the client secret key in the configuration text.
Result<PublicKey> client_public_key(const std::filesystem::path& path) {
  LB_ASSIGN_OR_RETURN(const std::string text, read_utf8_file(path));
  LB_ASSIGN_OR_RETURN(const toml::table document, parse_toml(text));
  LB_ASSIGN_OR_RETURN(const toml::table* net, table_field(document, "net_config"));
  using Seed = std::array<std::uint8_t, 32>;
  LB_ASSIGN_OR_RETURN(Seed seed, key_bytes_field(*net, "client_secret_key"));
  const auto public_key = crypto::ed25519_public_key_of_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!public_key) return ErrorChain::message("the client secret key is not usable");
  return *public_key;
}

}  // namespace

int run_keygen(CommandArgs args) {
  const std::filesystem::path path(args[0]);
  auto key = write_new_server_key(path);
  if (!key) return report_failure(key.error());
  const Status written = write_stdout(client_config_line(key->public_key) + "\n");
  if (!written) return report_failure(written.error());
  return 0;
}

int run_client_id(CommandArgs args) {
  const std::filesystem::path path(args[0]);
  auto key = client_public_key(path);
  if (!key) return report_failure(std::move(key).error().context(path.string()));
  const Status written = write_stdout(key_hex(*key) + "\n");
  if (!written) return report_failure(written.error());
  return 0;
}

}  // namespace lumbrake::server
