// keygen, client-id and sign: the operator's tools for the keys on both ends and for the client
// builds that the server's key vouches for.
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/binary_file.h"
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

// Signs the file at `build` with the server key in `key_file` and writes the detached signature
// beside it; returns the signature's path. Nothing is written when that path exists.
Result<std::filesystem::path> sign_build(const std::filesystem::path& key_file,
                                         const std::filesystem::path& build) {
  std::filesystem::path signature_path = build;
  signature_path += crypto::kDetachedSignatureSuffix;
  LB_ASSIGN_OR_RETURN(const ServerKey key, read_server_key(key_file));
  LB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> content, read_binary_file(build));
  const auto signature = crypto::ed25519_sign(key.seed, content);
  if (!signature) return ErrorChain::message(signature.error().message);
  // Written whole under a temporary name and then linked in, so that no one who fetches the
  // signature meanwhile sees a part of it, and an existing file is never replaced.
  LB_ASSIGN_OR_RETURN(const bool created, create_file_once(signature_path, *signature, 0644));
  if (!created) {
    return ErrorChain::message(
        fmt::format("{} exists; refusing to overwrite a signature", signature_path.string()));
  }
  return signature_path;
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

int run_sign(CommandArgs args) {
  auto written = sign_build(std::filesystem::path(args[0]), std::filesystem::path(args[1]));
  if (!written) return report_failure(written.error());
  const Status printed = write_stdout(written->string() + "\n");
  if (!printed) return report_failure(printed.error());
  return 0;
}

}  // namespace lumbrake::server
