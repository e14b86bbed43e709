// ServerHandshake: the server side of the TLS 1.3 handshake for QUIC. On the ClientHello it
// picks a suite (its preference order), X25519, a signature scheme its key can use and an ALPN
// protocol (its preference order), then sends ServerHello (Initial) and EncryptedExtensions,
// an optional CertificateRequest, Certificate, CertificateVerify and Finished (Handshake); it
// expects the client's Certificate and CertificateVerify when it asked for them, and the
// client's Finished. It sends no HelloRetryRequest and no session tickets.
//
// Thread safety: one engine, one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tls13/handshake.h"

namespace lumbrake::tls13 {

class ServerHandshake final : public Handshake {
 public:
  explicit ServerHandshake(EngineConfig config);
  ~ServerHandshake() override;  // wipes the client's application secret if still held

 private:
  // What the server waits for next.
  enum class State {
    kExpectClientHello,
    kExpectCertificate,
    kExpectCertificateVerify,
    kExpectFinished,
    kConnected,
  };

  // What the server settles on for a ClientHello.
  struct Parameters {
    const crypto::CipherSuite* suite = nullptr;
    Bytes client_share;                                   // the client's X25519 public key
    std::shared_ptr<const crypto::Ed25519Signer> signer;  // our key, under the client's scheme
    std::string alpn;
    Bytes transport_parameters;  // the client's
    Bytes legacy_session_id;     // echoed in the ServerHello
  };

  Result<void> on_start() override { return {}; }
  Result<void> on_message(const HandshakeMessage& message) override;

  Result<void> do_client_hello(const HandshakeMessage& message);
  Result<void> do_certificate(const HandshakeMessage& message);
  Result<void> do_certificate_verify(const HandshakeMessage& message);
  Result<void> do_finished(const HandshakeMessage& message);

  // Parses a ClientHello body and picks what to answer with, or fails with the alert that
  // refuses it. Changes nothing.
  Result<Parameters> choose_parameters(ByteView client_hello) const;
  // The first suite of the server's preference that the client offers, or null.
  const crypto::CipherSuite* select_suite(const ClientHello& hello) const;

  // The server's flight for `chosen`: ServerHello and the handshake keys, EncryptedExtensions,
  // a CertificateRequest if client_auth asks for one, Certificate, CertificateVerify and
  // Finished; then the application write key, keeping the client's secret for later.
  Result<void> send_server_flight(const HandshakeMessage& client_hello, const Parameters& chosen);
  // Completes X25519 with the client's share, sends the ServerHello and installs the
  // handshake secrets; the shared secret is wiped on every path.
  Result<void> exchange_keys(const HandshakeMessage& client_hello, const Parameters& chosen);
  // Adds the ClientHello to the transcript, fixes the suite and sends the ServerHello.
  Result<void> send_server_hello(const HandshakeMessage& client_hello, const Parameters& chosen,
                                 ByteView public_key);
  Result<void> send_encrypted_extensions(const std::string& alpn);
  // Asks for the client's certificate under the verifier's schemes (kept for its
  // CertificateVerify).
  Result<void> send_certificate_request();

  State state_ = State::kExpectClientHello;
  std::vector<std::uint16_t> request_schemes_;
  Bytes client_application_secret_;
};

}  // namespace lumbrake::tls13
