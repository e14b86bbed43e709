// Engine: a TLS 1.3 handshake (RFC 8446) as QUIC carries it (RFC 9001 section 4), in the client
// or the server role. There is no record layer: handshake bytes go in and out per encryption
// level, and the traffic secrets come out for QUIC to turn into packet keys. No early data, no
// resumption, no HelloRetryRequest, no session tickets (a server's NewSessionTicket is read
// and ignored), no KeyUpdate (QUIC has its own key update), no middlebox compatibility mode.
//
// The engine is synchronous and does no I/O: every call processes what it was given, queues
// what must be sent and returns; when it needs more from the peer it simply returns success.
//
// Use, for either role:
//   auto engine = Engine::create(Role::Client, std::move(config));   // or Role::Server
//   engine->start();                       // client: queues the ClientHello; server: optional
//   loop:
//     engine->provide_handshake_data(level, bytes);  // CRYPTO frame data, in order, per level
//     for (auto& out : engine->take_output())   send out.data in CRYPTO frames at out.level
//     for (auto& s : engine->take_secrets())    install packet keys for s.level / s.direction
//     peer_transport_parameters() becomes available (server: after the ClientHello; client:
//     after EncryptedExtensions); handshake_complete() turns true at the end.
// Secrets come out in this order:
//   client: Handshake Read + Write after the ServerHello; Application Read + Write after the
//           server's Finished is verified (the client's Finished is queued at the same time).
//   server: Handshake Write + Read with its ServerHello flight; Application Write with its
//           Finished; Application Read once the client's Finished is verified.
// Once a call fails, the engine stays failed: error() holds the alert to send and the message,
// and every later call returns the same error.
//
// Thread safety: an Engine belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/provider.h"
#include "crypto/sign.h"
#include "tls13/alert.h"
#include "tls13/verifier.h"

namespace lumbrake::tls13 {

// QUIC encryption levels that carry handshake data (0-RTT is never used).
enum class Level : std::uint8_t { Initial = 0, Handshake = 1, Application = 2 };

enum class Direction : std::uint8_t { Read = 0, Write = 1 };

enum class Role : std::uint8_t { Client = 0, Server = 1 };

// Whether the server asks the client for a certificate.
enum class ClientAuth : std::uint8_t {
  None = 0,      // no CertificateRequest
  Optional = 1,  // CertificateRequest; an empty client Certificate is accepted
  Required = 2,  // CertificateRequest; an empty client Certificate fails with certificate_required
};

// Handshake bytes to send in CRYPTO frames at `level`.
struct HandshakeData {
  Level level;
  Bytes data;
};

// A traffic secret that has just become known. QUIC derives its packet key, IV and header key
// from it with the suite's HKDF ("quic key", "quic iv", "quic hp"). The secret bytes are wiped
// when the object is destroyed.
struct TrafficSecret {
  Level level;
  Direction direction;
  const crypto::CipherSuite* suite;
  Bytes secret;

  TrafficSecret(Level lvl, Direction dir, const crypto::CipherSuite* cs, Bytes s);
  TrafficSecret(TrafficSecret&&) noexcept = default;
  TrafficSecret& operator=(TrafficSecret&&) noexcept = default;
  TrafficSecret(const TrafficSecret&) = delete;
  TrafficSecret& operator=(const TrafficSecret&) = delete;
  ~TrafficSecret();
};

// A certificate chain (DER, end-entity first) with the key that signs for it.
struct CertifiedKey {
  std::vector<Bytes> chain;
  std::shared_ptr<const crypto::Ed25519Signer> signer;
};

struct EngineConfig {
  // Suites, groups and randomness. The client offers provider.cipher_suites in that order.
  crypto::Provider provider;
  // Client: the ALPN protocols offered, in order. Server: the protocols it accepts, most
  // preferred first; a client that offers none of them gets no_application_protocol. Must not
  // be empty (QUIC requires ALPN).
  std::vector<std::string> alpn_protocols;
  // Client: the server_name sent (empty: no server_name extension). Server: unused.
  std::string server_name;
  // Our QUIC transport parameters, opaque (extension 0x39). Required.
  Bytes transport_parameters;
  // Server: required, its certificate. Client: sent when the server asks for one (an empty
  // Certificate is sent if absent or if the server's schemes do not include the key's).
  std::optional<CertifiedKey> certificate;
  // Client: checks the server's certificate (required). Server: checks the client's
  // certificate (required when client_auth is not None).
  std::shared_ptr<const CertificateVerifier> verifier;
  // Server only.
  ClientAuth client_auth = ClientAuth::None;
  // Server only: the suites it accepts, most preferred first; empty means
  // provider.cipher_suites in their order.
  std::vector<const crypto::CipherSuite*> suite_preference;
};

class Handshake;  // the role-specific state machine (client.h, server.h)

class Engine {
 public:
  // An engine for `role`; fails with internal_error if the configuration lacks something the
  // role needs (no ALPN, no transport parameters, no verifier, a server without certificate).
  static Result<Engine> create(Role role, EngineConfig config);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  Role role() const;

  // Client: queues the ClientHello at Level::Initial; call once, before anything else.
  // Server: nothing (calling it is optional).
  Result<void> start();

  // Feeds handshake bytes the peer sent at `level` (the contents of CRYPTO frames, in stream
  // order). Bytes may arrive split anywhere; complete messages are processed at once. A message
  // at a level where none is expected, a message split across a key change, a malformed or
  // oversized message (over 64 KiB) fails with the matching alert.
  Result<void> provide_handshake_data(Level level, ByteView data);

  // Removes and returns the handshake bytes queued for sending, in order.
  std::vector<HandshakeData> take_output();
  // Removes and returns the traffic secrets that became known, in order.
  std::vector<TrafficSecret> take_secrets();

  // True once the handshake has finished (client: its Finished queued; server: the client's
  // Finished verified).
  bool handshake_complete() const;
  // The suite chosen by the server; null before the ServerHello.
  const crypto::CipherSuite* negotiated_suite() const;
  // The ALPN protocol agreed on; empty before it is known.
  const std::string& negotiated_alpn() const;
  // The peer's QUIC transport parameters (extension 0x39 body); null before they are known.
  const Bytes* peer_transport_parameters() const;
  // The peer's certificate chain as received (end-entity first); empty if none was sent.
  std::span<const Bytes> peer_certificates() const;
  // The failure that stopped the engine, if any.
  const std::optional<TlsError>& error() const;

 private:
  explicit Engine(std::unique_ptr<Handshake> handshake);
  std::unique_ptr<Handshake> handshake_;
};

}  // namespace lumbrake::tls13
