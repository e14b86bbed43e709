#include "tls13/client.h"

#include <algorithm>
#include <span>
#include <string>

namespace lumbrake::tls13 {

ClientHandshake::ClientHandshake(EngineConfig config)
    : Handshake(Role::Client, std::move(config)) {}

bool ClientHandshake::offered(std::uint16_t type) const {
  return contains(offered_extensions_, type);
}

Result<void> ClientHandshake::on_start() {
  ClientHello hello;
  hello.random.resize(kRandomLen);
  if (auto r = config_.provider.fill_random(hello.random); !r) {
    return from_crypto(r.error(), "ClientHello random");
  }
  auto key_share = crypto::X25519Ephemeral::start();
  if (!key_share) return from_crypto(key_share.error(), "X25519");
  key_share_.emplace(std::move(key_share).value());

  for (const crypto::CipherSuite* suite : config_.provider.cipher_suites) {
    hello.cipher_suites.push_back(suite->code_point);
  }
  offered_schemes_ = config_.verifier->supported_verify_schemes();
  const std::uint16_t groups[] = {kGroupX25519};
  const std::uint16_t versions[] = {kTls13Version};
  const KeyShareEntry shares[] = {
      {kGroupX25519, Bytes(key_share_->public_key().begin(), key_share_->public_key().end())}};
  LB_ASSIGN_OR_RETURN(Bytes alpn, alpn_body(config_.alpn_protocols));

  if (!config_.server_name.empty()) {
    hello.extensions.push_back({ext::kServerName, server_name_body(config_.server_name)});
  }
  hello.extensions.push_back({ext::kSupportedGroups, u16_list_body(groups)});
  hello.extensions.push_back({ext::kSignatureAlgorithms, u16_list_body(offered_schemes_)});
  hello.extensions.push_back({ext::kAlpn, std::move(alpn)});
  hello.extensions.push_back({ext::kSupportedVersions, supported_versions_body(versions)});
  hello.extensions.push_back({ext::kKeyShare, client_key_shares_body(shares)});
  hello.extensions.push_back({ext::kQuicTransportParameters, config_.transport_parameters});
  for (const Extension& e : hello.extensions) offered_extensions_.push_back(e.type);

  LB_TRY(send(Level::Initial, encode_client_hello(hello)));
  state_ = State::kExpectServerHello;
  return {};
}

Result<void> ClientHandshake::on_message(const HandshakeMessage& message) {
  const HandshakeType type = message.type;
  switch (state_) {
    case State::kStart:
      break;
    case State::kExpectServerHello:
      if (type == HandshakeType::ServerHello) return do_server_hello(message);
      return unexpected(message, "ServerHello");
    case State::kExpectEncryptedExtensions:
      if (type == HandshakeType::EncryptedExtensions) return do_encrypted_extensions(message);
      return unexpected(message, "EncryptedExtensions");
    case State::kExpectCertificateOrRequest:
      if (type == HandshakeType::CertificateRequest) return do_certificate_request(message);
      if (type == HandshakeType::Certificate) return do_certificate(message);
      return unexpected(message, "CertificateRequest or Certificate");
    case State::kExpectCertificate:
      if (type == HandshakeType::Certificate) return do_certificate(message);
      return unexpected(message, "Certificate");
    case State::kExpectCertificateVerify:
      if (type == HandshakeType::CertificateVerify) return do_certificate_verify(message);
      return unexpected(message, "CertificateVerify");
    case State::kExpectFinished:
      if (type == HandshakeType::Finished) return do_finished(message);
      return unexpected(message, "Finished");
    case State::kConnected:
      return do_post_handshake(message);
  }
  return fail(Alert::InternalError, "handshake message before start()");
}

namespace {

bool is_hello_retry_request(const ServerHello& hello) {
  return std::equal(hello.random.begin(), hello.random.end(), hello_retry_request_random().begin(),
                    hello_retry_request_random().end());
}

// Why a HelloRetryRequest is refused: X25519 was offered with a share, so one for it changes
// nothing and one for any other group names a group that was never offered (RFC 8446 section
// 4.1.4).
TlsError refuse_hello_retry_request(const ServerHello& retry) {
  const Extension* share = find_extension(retry.extensions, ext::kKeyShare);
  if (share == nullptr) {
    return fail(Alert::IllegalParameter, "HelloRetryRequest without a group is not supported");
  }
  auto group = parse_retry_key_share(share->body);
  if (!group) return std::move(group).error();
  return fail(Alert::IllegalParameter,
              *group == kGroupX25519
                  ? std::string("HelloRetryRequest asks for X25519, which already had a share")
                  : "HelloRetryRequest selects group " + std::to_string(*group) +
                        ", which was not offered");
}

// TLS 1.3 through supported_versions, no downgrade sentinel, and the legacy fields as a TLS 1.3
// ServerHello without middlebox compatibility mode has them.
Result<void> check_server_version(const ServerHello& hello) {
  const Extension* version = find_extension(hello.extensions, ext::kSupportedVersions);
  if (version == nullptr) {
    if (has_downgrade_sentinel(hello.random)) {
      return fail(Alert::IllegalParameter,
                  "ServerHello: downgrade to an older TLS version detected");
    }
    return fail(Alert::ProtocolVersion, "ServerHello: the server does not speak TLS 1.3");
  }
  LB_ASSIGN_OR_RETURN(std::uint16_t selected, parse_selected_version(version->body));
  if (selected != kTls13Version) {
    return fail(Alert::IllegalParameter,
                "ServerHello: selected version " + std::to_string(selected) + " was not offered");
  }
  if (has_downgrade_sentinel(hello.random)) {
    return fail(Alert::IllegalParameter, "ServerHello: random carries a downgrade sentinel");
  }
  if (hello.legacy_version != kLegacyVersion) {
    return fail(Alert::IllegalParameter, "ServerHello: legacy_version is not 0x0303");
  }
  if (!hello.legacy_session_id_echo.empty()) {
    return fail(Alert::IllegalParameter, "ServerHello: legacy_session_id_echo does not match");
  }
  if (hello.legacy_compression_method != 0) {
    return fail(Alert::IllegalParameter, "ServerHello: compression method is not null");
  }
  return {};
}

// The offered suite the server chose.
Result<const crypto::CipherSuite*> offered_suite(
    std::span<const crypto::CipherSuite* const> offered, std::uint16_t code_point) {
  for (const crypto::CipherSuite* suite : offered) {
    if (suite->code_point == code_point) return suite;
  }
  return fail(Alert::IllegalParameter,
              "ServerHello: cipher suite " + std::to_string(code_point) + " was not offered");
}

// The server's X25519 public key, the only group offered.
Result<Bytes> server_x25519_share(const ServerHello& hello) {
  const Extension* share_ext = find_extension(hello.extensions, ext::kKeyShare);
  if (share_ext == nullptr) return fail(Alert::MissingExtension, "ServerHello: no key_share");
  LB_ASSIGN_OR_RETURN(KeyShareEntry share, parse_server_key_share(share_ext->body));
  if (share.group != kGroupX25519) {
    return fail(Alert::IllegalParameter, "ServerHello: key share for group " +
                                             std::to_string(share.group) +
                                             ", which was not offered");
  }
  return std::move(share.key_exchange);
}

// The protocol the server chose: exactly one, and one of ours.
Result<std::string> server_alpn(ByteView body, std::span<const std::string> ours) {
  LB_ASSIGN_OR_RETURN(std::vector<std::string> protocols, parse_alpn(body));
  if (protocols.size() != 1 ||
      std::find(ours.begin(), ours.end(), protocols.front()) == ours.end()) {
    return fail(Alert::IllegalParameter,
                "EncryptedExtensions: the server chose an ALPN protocol that was not offered");
  }
  return std::move(protocols.front());
}

}  // namespace

Result<void> ClientHandshake::do_server_hello(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(ServerChoice chosen, check_server_hello(message.body()));
  auto shared = std::move(*key_share_).complete(chosen.key_share);
  key_share_.reset();
  if (!shared) return from_crypto(shared.error(), "ServerHello key share");

  choose_suite(*chosen.suite);
  transcript_.add(message.raw);
  LB_TRY(install_handshake_secrets(*shared));
  state_ = State::kExpectEncryptedExtensions;
  return {};
}

Result<ClientHandshake::ServerChoice> ClientHandshake::check_server_hello(
    ByteView server_hello) const {
  LB_ASSIGN_OR_RETURN(ServerHello hello, parse_server_hello(server_hello));
  if (is_hello_retry_request(hello)) return refuse_hello_retry_request(hello);
  LB_TRY(check_server_version(hello));
  ServerChoice chosen;
  LB_ASSIGN_OR_RETURN(chosen.suite,
                      offered_suite(config_.provider.cipher_suites, hello.cipher_suite));
  for (const Extension& e : hello.extensions) {
    if (e.type == ext::kSupportedVersions || e.type == ext::kKeyShare) continue;
    if (!offered(e.type)) {
      return fail(Alert::UnsupportedExtension,
                  "ServerHello: extension " + std::to_string(e.type) + " was not offered");
    }
    return fail(Alert::IllegalParameter,
                "ServerHello: extension " + std::to_string(e.type) + " does not belong there");
  }
  LB_ASSIGN_OR_RETURN(chosen.key_share, server_x25519_share(hello));
  return chosen;
}

Result<void> ClientHandshake::do_encrypted_extensions(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(EncryptedExtensions ee, parse_encrypted_extensions(message.body()));
  for (const Extension& e : ee.extensions) LB_TRY(accept_encrypted_extension(e));
  if (alpn_.empty()) {
    return fail(Alert::NoApplicationProtocol, "the server selected no application protocol");
  }
  if (!peer_transport_parameters_) {
    return fail(Alert::MissingExtension, "the server sent no QUIC transport parameters");
  }
  transcript_.add(message.raw);
  state_ = State::kExpectCertificateOrRequest;
  return {};
}

Result<void> ClientHandshake::accept_encrypted_extension(const Extension& e) {
  if (!offered(e.type)) {
    return fail(Alert::UnsupportedExtension,
                "EncryptedExtensions: extension " + std::to_string(e.type) + " was not offered");
  }
  switch (e.type) {
    case ext::kServerName:
      if (!e.body.empty()) return fail(Alert::DecodeError, "server_name: malformed");
      return {};
    case ext::kSupportedGroups:
      LB_TRY(parse_u16_list(e.body, "supported_groups"));
      return {};
    case ext::kAlpn: {
      LB_ASSIGN_OR_RETURN(alpn_, server_alpn(e.body, config_.alpn_protocols));
      return {};
    }
    case ext::kQuicTransportParameters:
      peer_transport_parameters_ = e.body;
      return {};
    default:
      return fail(Alert::IllegalParameter, "EncryptedExtensions: extension " +
                                               std::to_string(e.type) + " does not belong there");
  }
}

Result<void> ClientHandshake::do_certificate_request(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(CertificateRequest request, parse_certificate_request(message.body()));
  if (!request.context.empty()) {
    return fail(Alert::IllegalParameter,
                "CertificateRequest: certificate_request_context must be empty in the handshake");
  }
  // Other extensions (certificate_authorities, oid_filters, ...) are ignored as RFC 8446
  // section 4.3.2 allows.
  const Extension* schemes = find_extension(request.extensions, ext::kSignatureAlgorithms);
  if (schemes == nullptr) {
    return fail(Alert::MissingExtension, "CertificateRequest: no signature_algorithms");
  }
  LB_ASSIGN_OR_RETURN(request_schemes_, parse_u16_list(schemes->body, "signature_algorithms"));
  request_context_ = std::move(request.context);
  certificate_requested_ = true;
  transcript_.add(message.raw);
  state_ = State::kExpectCertificate;
  return {};
}

Result<void> ClientHandshake::do_certificate(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(bool present, receive_certificate(message, {}));
  if (!present) return fail(Alert::DecodeError, "Certificate: the server sent no certificate");
  state_ = State::kExpectCertificateVerify;
  return {};
}

Result<void> ClientHandshake::do_certificate_verify(const HandshakeMessage& message) {
  LB_TRY(receive_certificate_verify(message, offered_schemes_));
  state_ = State::kExpectFinished;
  return {};
}

Result<void> ClientHandshake::do_finished(const HandshakeMessage& message) {
  LB_TRY(receive_finished(message));
  LB_ASSIGN_OR_RETURN(TrafficPair application, derive_application_secrets());
  if (certificate_requested_) {
    // Without a key the server's schemes allow, the client sends an empty Certificate and
    // lets the server decide (RFC 8446 section 4.4.2).
    std::shared_ptr<const crypto::Ed25519Signer> signer;
    if (config_.certificate && config_.certificate->signer) {
      signer = config_.certificate->signer->choose_scheme(request_schemes_);
    }
    LB_TRY(send_certificate(signer ? &*config_.certificate : nullptr, request_context_));
    if (signer) LB_TRY(send_certificate_verify(*signer));
  }
  LB_TRY(send_finished());
  publish(Level::Application, Direction::Read, application.server);
  publish(Level::Application, Direction::Write, application.client);
  complete_ = true;
  read_level_ = Level::Application;
  state_ = State::kConnected;
  return {};
}

Result<void> ClientHandshake::do_post_handshake(const HandshakeMessage& message) {
  // No resumption: tickets are dropped unread. QUIC forbids KeyUpdate (RFC 9001 section 6),
  // and post-handshake authentication was not offered.
  if (message.type == HandshakeType::NewSessionTicket) return {};
  return fail(Alert::UnexpectedMessage,
              "received " + handshake_type_name(message.type) + " after the handshake");
}

}  // namespace lumbrake::tls13
