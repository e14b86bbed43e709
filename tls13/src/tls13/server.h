// ServerHandshake: the server side of the TLS 1.3 handshake for QUIC. On the ClientHello it
// picks a suite (its preference order), X25519, a signature scheme its key can use and an ALPN
// protocol (its preference order), then sends ServerHello (Initial) and EncryptedExtensions,
// an optional CertificateRequest, Certificate, CertificateVerify and Finished (Handshake); it
// expects the client's Certificate and CertificateVerify when it asked for them, and the
// client's Finished. It sends no HelloRetryRequest and no session tickets.
//
// Thread safety: one engine, one thread at a time.
#pragma once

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

  Result<void> on_start() override { return {}; }
  Result<void> on_message(const HandshakeMessage& message) override;

  Result<void> do_client_hello(const HandshakeMessage& message);
  Result<void> do_certificate(const HandshakeMessage& message);
  Result<void> do_certificate_verify(const HandshakeMessage& message);
  Result<void> do_finished(const HandshakeMessage& message);

  // The first suite of the server's preference that the client offers, or null.
  const crypto::CipherSuite* select_suite(const ClientHello& hello) const;

  State state_ = State::kExpectClientHello;
  std::vector<std::uint16_t> request_schemes_;
  Bytes client_application_secret_;
};

}  // namespace lumbrake::tls13
