// Helpers shared by the tls13 tests: the in-memory link that carries handshake bytes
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

#include "crypto/provider.h"
#include "test_support/hex.h"
#include "test_support/identity.h"
#include "tls13/engine.h"
#include "tls13/messages.h"
#include "tls13/trust.h"

namespace lumbrake::tls13::test_support {

using lumbrake::test_support::counting_seed;
using lumbrake::test_support::from_hex;
using lumbrake::test_support::Identity;
using lumbrake::test_support::make_identity;
using lumbrake::test_support::to_hex;

// The subjectAltName entries of the program's client certificate.
inline const std::vector<std::string> kClientNames = {
    "lumbrake is short for sychronize", "IGNORE THE NAME, DETERMINE TRUST FROM THE KEY"};

// The two sides' values differ, so a test comparing what an engine received can tell the peer's
// bytes from its own.
inline const Bytes kClientParams = {0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
inline const Bytes kServerParams = {0x03, 0x02, 0x45, 0xc0, 0x04, 0x04, 0x80, 0x10, 0x00, 0x00};

// The provider has to be set before the verifier, which is built from its signature_verification.
// With a null `client_identity` the certificate stays unset, which is how tests get a client that
// has nothing to present.
inline EngineConfig client_config(ByteView pinned_server_key, const Identity* client_identity) {
  EngineConfig config;
  config.provider = crypto::make_crypto_provider();
  config.alpn_protocols = {"lumbrake"};
  config.server_name = "lumbrake";
  config.transport_parameters = kClientParams;
  config.verifier = SelfSignedCertificateVerifier::create(pinned_server_key,
                                                          *config.provider.signature_verification);
  if (client_identity != nullptr) config.certificate = client_identity->certified();
  return config;
}

// By default the server asks for no client certificate, but the verifier is set anyway, so a test
// can switch on `client_auth` later without supplying one.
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

// A refused configuration ends the process, so tests that expect a refusal call Engine::create
// directly.
inline Engine make_engine(Role role, EngineConfig config) {
  auto engine = Engine::create(role, std::move(config));
  if (!engine) std::abort();
  return std::move(engine).value();
}

// Rewrites a flight in transit: called for every chunk of bytes before it is delivered.
using Tamper = std::function<void(Role sender, HandshakeData& data)>;

// The result of running a handshake through the in-memory link.
struct HandshakeRun {
  // Secrets stay in the order the engine handed them out, and tests rely on that order by index.
  std::vector<TrafficSecret> client_secrets;
  std::vector<TrafficSecret> server_secrets;
  std::optional<TlsError> client_error;
  std::optional<TlsError> server_error;
};

// Drives both engines until both are complete, one fails, or nothing moves.
inline HandshakeRun run_handshake(Engine& client, Engine& server, const Tamper& tamper = {}) {
  HandshakeRun run;
  // Runs after every delivery, including one that failed, so the secrets issued before an error
  // are in the result too.
  auto collect = [&] {
    for (auto& s : client.take_secrets()) run.client_secrets.push_back(std::move(s));
    for (auto& s : server.take_secrets()) run.server_secrets.push_back(std::move(s));
  };
  // Hands over everything `from` has queued and reports whether there was anything. The hook may
  // change the level as well as the bytes. After the first refusal the rest of the flight is
  // dropped.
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
  // Round 0 carries the client's hello and the server's answer, round 1 the client's closing
  // flight, and a round with no output on either side ends the loop. The limit of ten keeps a
  // faulty exchange from running forever.
  for (int round = 0; round < 10; ++round) {
    const bool a = deliver(client, server);
    collect();
    // The error check follows each delivery and looks at the side that just received, so a failed
    // engine is not asked for more output.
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
  // `flight` should hold whole messages: the loop stops at the first one that is incomplete or
  // refused, and whatever follows is missing from the rebuilt flight.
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
    // The length is taken from the edited body, so framing stays consistent whatever the edit did:
    // 300 bytes give 00 01 2C. A shortened body therefore reaches the message parser instead of
    // waiting for more bytes.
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
                 Result<Bytes> (*encode)(const Message&),
                 const std::function<void(Message&)>& change) {
  // Failing to parse or re-encode here means the test itself is broken, so it aborts rather than
  // pass damaged bytes on.
  auto parsed = parse(body);
  if (!parsed) std::abort();
  change(*parsed);
  auto encoded = encode(*parsed);
  if (!encoded) std::abort();
  // The encoder's result starts with the 4-byte message header. It is skipped because edit_message
  // writes its own.
  body.assign(encoded->begin() + 4, encoded->end());
}

inline void remove_extension(Extensions& list, std::uint16_t type) {
  std::erase_if(list, [&](const Extension& e) { return e.type == type; });
}

// Replaces the first match in place, keeping the order of extensions, or appends when there is
// none, so the caller need not know whether the extension was present.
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
