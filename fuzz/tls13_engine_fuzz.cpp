// A client or a server handshake engine fed with whatever a hostile peer could send.
// Input: one byte choosing the role (even: client, odd: server), then chunks of
// [level (u8)] [length (u16)] [bytes], delivered in order until the engine fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "crypto/provider.h"
#include "tls13/engine.h"
#include "tls13/trust.h"

namespace {

namespace tls = lumbrake::tls13;
namespace crypto = lumbrake::crypto;

const crypto::Bytes kSeed(32, 0x5A);

const tls::CertifiedKey& identity() {
  static const tls::CertifiedKey key = [] {
    const std::string names[] = {"lumbrake"};
    auto certified = tls::make_certified_key(crypto::make_crypto_provider(), kSeed, names);
    if (!certified) std::abort();
    return std::move(certified).value();
  }();
  return key;
}

tls::EngineConfig config(tls::Role role) {
  tls::EngineConfig c;
  c.provider = crypto::make_crypto_provider();
  c.alpn_protocols = {"lumbrake"};
  c.server_name = "lumbrake";
  c.transport_parameters = {0x01, 0x02, 0x03};
  c.certificate = identity();
  c.client_auth = tls::ClientAuth::Optional;
  // Accept the fuzzer's own certificate so that later states are reachable.
  static const crypto::Bytes pinned = *tls::ed25519_public_key_of(kSeed);
  if (role == tls::Role::Client) {
    c.verifier =
        tls::SelfSignedCertificateVerifier::create(pinned, *c.provider.signature_verification);
  } else {
    c.verifier =
        std::make_shared<tls::ClientKeyVerifier>(*c.provider.signature_verification, std::nullopt);
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tls::Role role = (data[0] & 1) != 0 ? tls::Role::Server : tls::Role::Client;
  auto engine = tls::Engine::create(role, config(role));
  if (!engine || !engine->start()) std::abort();
  (void)engine->take_output();
  std::size_t pos = 1;
  while (pos + 3 <= size) {
    const auto level = static_cast<tls::Level>(data[pos] % 3);
    const std::size_t len =
        std::min<std::size_t>((data[pos + 1] << 8) | data[pos + 2], size - pos - 3);
    pos += 3;
    if (!engine->provide_handshake_data(level, crypto::ByteView(data + pos, len))) break;
    pos += len;
  }
  (void)engine->take_output();
  (void)engine->take_secrets();
  return 0;
}
