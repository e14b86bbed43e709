#include "tls13/engine.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "tls13/client.h"
#include "tls13/handshake.h"
#include "tls13/server.h"

namespace lumbrake::tls13 {

namespace {

Result<void> check_config(Role role, const EngineConfig& config) {
  auto bad = [](std::string what) {
    return fail(Alert::InternalError, "TLS configuration: " + what);
  };
  if (config.provider.cipher_suites.empty()) return bad("the provider has no cipher suite");
  const auto& groups = config.provider.kx_groups;
  if (std::none_of(groups.begin(), groups.end(), [](const crypto::KeyExchangeGroup* g) {
        return g->code_point == crypto::kX25519.code_point;
      })) {
    return bad("the provider does not offer X25519");
  }
  if (config.alpn_protocols.empty()) return bad("no ALPN protocol");
  for (const std::string& p : config.alpn_protocols) {
    if (p.empty() || p.size() > 255) return bad("an ALPN protocol name is not 1 to 255 bytes");
  }
  if (config.transport_parameters.size() > 0xFFFF) return bad("transport parameters too long");
  if (config.certificate && (config.certificate->chain.empty() || !config.certificate->signer)) {
    return bad("a certificate without chain or key");
  }
  if (role == Role::Client) {
    if (!config.verifier) return bad("no server certificate verifier");
    if (config.server_name.size() > 0xFFFF - 5) return bad("server name too long");
  } else {
    if (!config.certificate) return bad("the server has no certificate");
    if (config.client_auth != ClientAuth::None && !config.verifier) {
      return bad("client certificates are requested but there is no verifier");
    }
  }
  return {};
}

}  // namespace

TrafficSecret::TrafficSecret(Level lvl, Direction dir, const crypto::CipherSuite* cs, Bytes s)
    : level(lvl), direction(dir), suite(cs), secret(std::move(s)) {}

TrafficSecret::~TrafficSecret() {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Result<Engine> Engine::create(Role role, EngineConfig config) {
  LB_TRY(check_config(role, config));
  std::unique_ptr<Handshake> handshake;
  if (role == Role::Client) {
    handshake = std::make_unique<ClientHandshake>(std::move(config));
  } else {
    handshake = std::make_unique<ServerHandshake>(std::move(config));
  }
  return Engine(std::move(handshake));
}

Engine::Engine(std::unique_ptr<Handshake> handshake) : handshake_(std::move(handshake)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Role Engine::role() const { return handshake_->role(); }
Result<void> Engine::start() { return handshake_->start(); }
Result<void> Engine::provide_handshake_data(Level level, ByteView data) {
  return handshake_->provide(level, data);
}
std::vector<HandshakeData> Engine::take_output() { return handshake_->take_output(); }
std::vector<TrafficSecret> Engine::take_secrets() { return handshake_->take_secrets(); }
bool Engine::handshake_complete() const { return handshake_->complete(); }
const crypto::CipherSuite* Engine::negotiated_suite() const { return handshake_->suite(); }
const std::string& Engine::negotiated_alpn() const { return handshake_->alpn(); }
const Bytes* Engine::peer_transport_parameters() const {
  return handshake_->peer_transport_parameters();
}
std::span<const Bytes> Engine::peer_certificates() const { return handshake_->peer_certificates(); }
const std::optional<TlsError>& Engine::error() const { return handshake_->error(); }

}  // namespace lumbrake::tls13
