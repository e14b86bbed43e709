// Helpers shared by the tls13 tests: hex, and the in-memory link that carries handshake bytes
// between a client and a server engine, with hooks to rewrite flights in transit.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls13/engine.h"
#include "tls13/messages.h"
#include "crypto/provider.h"
#include "tls13/trust.h"

namespace lumbrake::tls13::test_support {

inline Bytes unhex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;  // spaces and line breaks
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// An Ed25519 identity: seed, public key, its self-signed certificate and loaded signer.
struct Identity {
  Bytes seed;
  Bytes public_key;
  CertificateDocuments documents;
  std::shared_ptr<const crypto::Ed25519Signer> signer;

  CertifiedKey certified() const { return {{documents.certificate}, signer}; }
};

// A deterministic identity: the seed is 32 bytes of `fill`, `fill`+1, ...
inline Identity make_identity(std::uint8_t fill,
                              std::vector<std::string> names = {"lumbrake is short for sychronize",
                                                                "IGNORE THE NAME, DETERMINE TRUST FROM THE KEY"}) {
  Identity id;
  for (std::uint8_t i = 0; i < 32; ++i) id.seed.push_back(static_cast<std::uint8_t>(fill + i));
  id.public_key = *ed25519_public_key_of(id.seed);
  auto documents = make_self_signed_certificate(id.seed, names);
  if (!documents) {
    std::fprintf(stderr, "make_self_signed_certificate: %s\n", documents.error().message.c_str());
    std::abort();
  }
  id.documents = std::move(documents).value();
  auto signer = crypto::make_crypto_provider().load_private_key(id.documents.private_key);
  if (!signer) {
    std::fprintf(stderr, "load_private_key: %s\n", signer.error().message.c_str());
    std::abort();
  }
  id.signer = std::move(signer).value();
  return id;
}

inline const Bytes kClientParams = {0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
inline const Bytes kServerParams = {0x03, 0x02, 0x45, 0xc0, 0x04, 0x04, 0x80, 0x10, 0x00, 0x00};

inline EngineConfig client_config(ByteView pinned_server_key, const Identity* client_identity) {
  EngineConfig config;
  config.provider = crypto::make_crypto_provider();
  config.alpn_protocols = {"lumbrake"};
  config.server_name = "lumbrake";
  config.transport_parameters = kClientParams;
  config.verifier = SelfSignedCertificateVerifier::create(
      pinned_server_key, *config.provider.signature_verification);
  if (client_identity != nullptr) config.certificate = client_identity->certified();
  return config;
}

inline EngineConfig server_config(const Identity& server_identity,
                                  ClientAuth client_auth = ClientAuth::None,
                                  std::optional<std::vector<Bytes>> allowed_keys = std::nullopt) {
  EngineConfig config;
  config.provider = crypto::make_crypto_provider();
  config.alpn_protocols = {"lumbrake"};
  config.transport_parameters = kServerParams;
  config.certificate = server_identity.certified();
  config.client_auth = client_auth;
  config.verifier = std::make_shared<ClientKeyVerifier>(*config.provider.signature_verification,
                                                        std::move(allowed_keys));
  return config;
}

inline Engine make_engine(Role role, EngineConfig config) {
  auto engine = Engine::create(role, std::move(config));
  if (!engine) std::abort();
  return std::move(engine).value();
}

// Rewrites a flight in transit: called for every chunk of bytes before it is delivered.
using Tamper = std::function<void(Role sender, HandshakeData& data)>;

// The result of running a handshake through the in-memory link.
struct HandshakeRun {
  std::vector<TrafficSecret> client_secrets;
  std::vector<TrafficSecret> server_secrets;
  std::optional<TlsError> client_error;
  std::optional<TlsError> server_error;
};

// Drives both engines until both are complete, one fails, or nothing moves.
inline HandshakeRun run_handshake(Engine& client, Engine& server, const Tamper& tamper = {}) {
  HandshakeRun run;
  auto collect = [&] {
    for (auto& s : client.take_secrets()) run.client_secrets.push_back(std::move(s));
    for (auto& s : server.take_secrets()) run.server_secrets.push_back(std::move(s));
  };
  auto deliver = [&](Engine& from, Engine& to) {
    bool moved = false;
    for (HandshakeData& data : from.take_output()) {
      if (tamper) tamper(from.role(), data);
      moved = true;
      if (!to.provide_handshake_data(data.level, data.data)) break;
    }
    return moved;
  };
  if (!client.start()) {
    run.client_error = client.error();
    return run;
  }
  for (int round = 0; round < 10; ++round) {
    const bool a = deliver(client, server);
    collect();
    if (server.error()) break;
    const bool b = deliver(server, client);
    collect();
    if (client.error()) break;
    if (!a && !b) break;
  }
  run.client_error = client.error();
  run.server_error = server.error();
  return run;
}

// Applies `edit` to the body of every message of `type` in `flight` and re-frames it.
inline void edit_message(Bytes& flight, HandshakeType type,
                         const std::function<void(Bytes& body)>& edit) {
  MessageAssembler assembler;
  assembler.append(flight);
  Bytes out;
  for (;;) {
    auto next = assembler.next();
    if (!next || !*next) break;
    HandshakeMessage& m = **next;
    Bytes body(m.body().begin(), m.body().end());
    if (m.type == type) edit(body);
    out.push_back(static_cast<std::uint8_t>(m.type));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  flight = std::move(out);
}

// Re-encodes a parsed message body after `change` (Message is one of the message structs).
template <typename Message>
void edit_parsed(Bytes& body, Result<Message> (*parse)(ByteView),
                 Result<Bytes> (*encode)(const Message&), const std::function<void(Message&)>& change) {
  auto parsed = parse(body);
  if (!parsed) std::abort();
  change(*parsed);
  auto encoded = encode(*parsed);
  if (!encoded) std::abort();
  body.assign(encoded->begin() + 4, encoded->end());
}

inline void remove_extension(Extensions& list, std::uint16_t type) {
  std::erase_if(list, [&](const Extension& e) { return e.type == type; });
}

inline void set_extension(Extensions& list, std::uint16_t type, Bytes body) {
  for (Extension& e : list) {
    if (e.type == type) {
      e.body = std::move(body);
      return;
    }
  }
  list.push_back({type, std::move(body)});
}

}  // namespace lumbrake::tls13::test_support
