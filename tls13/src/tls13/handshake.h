// Handshake: what the client and server state machines (client.h, server.h) share: the
// driver that cuts incoming bytes into messages for the current read level, the transcript,
// the key schedule, the output and secret queues, the failure latch, and the steps that both
// roles perform in the same way: installing the handshake traffic secrets, deriving the
// application ones, and Certificate / CertificateVerify / Finished.
//
// A role implements on_start() and on_message(); each handler checks the message against the
// state it expects, adds it to the transcript at the point RFC 8446 says, queues its answer
// and moves the state on. Handlers never do I/O.
//
// Thread safety: one engine, one thread at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tls13/engine.h"
#include "tls13/key_schedule.h"
#include "tls13/messages.h"
#include "tls13/transcript.h"

namespace lumbrake::tls13 {

class Handshake {
 public:
  Handshake(Role role, EngineConfig config);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  virtual ~Handshake();

  Role role() const { return role_; }
  Result<void> start();
  Result<void> provide(Level level, ByteView data);
  std::vector<HandshakeData> take_output();
  std::vector<TrafficSecret> take_secrets();

  bool complete() const { return complete_; }
  const crypto::CipherSuite* suite() const { return suite_; }
  const std::string& alpn() const { return alpn_; }
  const Bytes* peer_transport_parameters() const {
    return peer_transport_parameters_ ? &*peer_transport_parameters_ : nullptr;
  }
  std::span<const Bytes> peer_certificates() const { return peer_certificates_; }
  const std::optional<TlsError>& error() const { return error_; }

 protected:
  virtual Result<void> on_start() = 0;
  virtual Result<void> on_message(const HandshakeMessage& message) = 0;

  // Fails with unexpected_message for `message` arriving while `expected` is awaited.
  static TlsError unexpected(const HandshakeMessage& message, std::string_view expected);

  // Adds an encoded message to the transcript and queues it for sending at `level`.
  Result<void> send(Level level, Result<Bytes> encoded);
  // Queues a newly known traffic secret.
  void publish(Level level, Direction direction, ByteView secret);
  // Fixes the negotiated suite: selects the transcript hash and starts the key schedule.
  void choose_suite(const crypto::CipherSuite& suite);

  // Certificate / CertificateVerify / Finished of the peer. Each adds the message to the
  // transcript after checking it. receive_certificate verifies a non-empty chain through the
  // configured verifier and returns false for an empty one; receive_finished checks against
  // the peer's handshake traffic secret.
  Result<bool> receive_certificate(const HandshakeMessage& message, ByteView expected_context);
  Result<void> receive_certificate_verify(const HandshakeMessage& message,
                                          std::span<const std::uint16_t> offered_schemes);
  Result<void> receive_finished(const HandshakeMessage& message);

  // Our own Certificate (empty when `key` is null), CertificateVerify and Finished (under our
  // handshake traffic secret), at the Handshake level.
  Result<void> send_certificate(const CertifiedKey* key, ByteView context);
  Result<void> send_certificate_verify(const crypto::Ed25519Signer& signer);
  Result<void> send_finished();

  // A client and a server traffic secret, wiped on destruction.
  struct TrafficPair {
    Bytes client;
    Bytes server;
    TrafficPair() = default;
    TrafficPair(TrafficPair&&) noexcept = default;
    TrafficPair& operator=(TrafficPair&&) noexcept = default;
    TrafficPair(const TrafficPair&) = delete;
    TrafficPair& operator=(const TrafficPair&) = delete;
    ~TrafficPair();
  };
  // After the ServerHello is in the transcript: enters the handshake stage with the key
  // exchange's `shared_secret` (wiped here on every path), derives both handshake traffic
  // secrets, publishes them in this role's directions (the server's first) and reads at the
  // Handshake level from then on.
  Result<void> install_handshake_secrets(Bytes& shared_secret);
  // After the server Finished is in the transcript: enters the master stage and derives both
  // application traffic secrets; each role publishes them when it may use them.
  Result<TrafficPair> derive_application_secrets();

  const Role role_;
  EngineConfig config_;
  Transcript transcript_;
  std::optional<KeySchedule> schedule_;
  const crypto::CipherSuite* suite_ = nullptr;
  Level read_level_ = Level::Initial;
  bool complete_ = false;
  std::string alpn_;
  std::optional<Bytes> peer_transport_parameters_;
  std::vector<Bytes> peer_certificates_;

 private:
  Result<void> provide_messages(Level level, ByteView data);
  // Derive-Secret(current stage, label, transcript so far) for both sides.
  Result<TrafficPair> derive_traffic(std::string_view client_label, std::string_view server_label);

  bool started_ = false;
  std::optional<TlsError> error_;
  MessageAssembler assembler_;
  std::vector<HandshakeData> output_;
  std::vector<TrafficSecret> secrets_;
  TrafficPair handshake_secrets_;
};

// True if `list` holds `value` (a code point list from a hello or an extension).
bool contains(std::span<const std::uint16_t> list, std::uint16_t value);

// The content a CertificateVerify signs (RFC 8446 section 4.4.3): 64 spaces, the context
// string of the signing side ("TLS 1.3, server CertificateVerify" or "TLS 1.3, client
// CertificateVerify"), a zero byte and the transcript hash.
Bytes certificate_verify_content(Role signer, ByteView transcript_hash);

// The name of a level for error texts ("Handshake").
std::string_view level_name(Level level);

}  // namespace lumbrake::tls13
