// ClientHandshake: the client side of the TLS 1.3 handshake for QUIC. It sends a ClientHello
// that offers the provider's suites in order, X25519 with a key share, the verifier's
// signature schemes, ALPN, server_name and the QUIC transport parameters; then it expects, in
// this order, ServerHello (Initial), EncryptedExtensions, an optional CertificateRequest,
// Certificate, CertificateVerify and Finished (Handshake), answers with its own Certificate and
// CertificateVerify when asked and its Finished, and afterwards ignores NewSessionTicket.
//
// Thread safety: one engine, one thread at a time.
#pragma once

#include <optional>
#include <vector>

#include "crypto/kx.h"
#include "tls13/handshake.h"

namespace lumbrake::tls13 {

class ClientHandshake final : public Handshake {
 public:
  explicit ClientHandshake(EngineConfig config);

 private:
  // What the client waits for next.
  enum class State {
    kStart,
    kExpectServerHello,
    kExpectEncryptedExtensions,
    kExpectCertificateOrRequest,
    kExpectCertificate,
    kExpectCertificateVerify,
    kExpectFinished,
    kConnected,
  };

  Result<void> on_start() override;
  Result<void> on_message(const HandshakeMessage& message) override;

  Result<void> do_server_hello(const HandshakeMessage& message);
  Result<void> do_encrypted_extensions(const HandshakeMessage& message);
  Result<void> do_certificate_request(const HandshakeMessage& message);
  Result<void> do_certificate(const HandshakeMessage& message);
  Result<void> do_certificate_verify(const HandshakeMessage& message);
  Result<void> do_finished(const HandshakeMessage& message);
  Result<void> do_post_handshake(const HandshakeMessage& message);

  // What the client takes from a ServerHello it accepts.
  struct ServerChoice {
    const crypto::CipherSuite* suite = nullptr;
    Bytes key_share;  // the server's X25519 public key
  };
  // Parses a ServerHello body and checks it against the ClientHello, or fails with the alert
  // that refuses it. Changes nothing.
  Result<ServerChoice> check_server_hello(ByteView server_hello) const;
  // Checks one EncryptedExtensions entry and keeps the ALPN protocol and transport
  // parameters.
  Result<void> accept_encrypted_extension(const Extension& e);

  // True if the ClientHello offered extension `type`.
  bool offered(std::uint16_t type) const;

  State state_ = State::kStart;
  std::optional<crypto::X25519Ephemeral> key_share_;
  std::vector<std::uint16_t> offered_extensions_;
  std::vector<std::uint16_t> offered_schemes_;
  bool certificate_requested_ = false;
  Bytes request_context_;
  std::vector<std::uint16_t> request_schemes_;
};

}  // namespace lumbrake::tls13
