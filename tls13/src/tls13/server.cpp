#include "tls13/server.h"

#include <algorithm>
#include <span>
#include <string>

#include <openssl/crypto.h>

#include "crypto/kx.h"

namespace lumbrake::tls13 {

ServerHandshake::ServerHandshake(EngineConfig config)
    : Handshake(Role::Server, std::move(config)) {}

ServerHandshake::~ServerHandshake() {
  OPENSSL_cleanse(client_application_secret_.data(), client_application_secret_.size());
}

Result<void> ServerHandshake::on_message(const HandshakeMessage& message) {
  const HandshakeType type = message.type;
  switch (state_) {
    case State::kExpectClientHello:
      if (type == HandshakeType::ClientHello) return do_client_hello(message);
      return unexpected(message, "ClientHello");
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
      break;
  }
  return fail(Alert::UnexpectedMessage,
              "received " + handshake_type_name(type) + " after the handshake");
}

const crypto::CipherSuite* ServerHandshake::select_suite(const ClientHello& hello) const {
  const auto& preference =
      config_.suite_preference.empty() ? config_.provider.cipher_suites : config_.suite_preference;
  for (const crypto::CipherSuite* suite : preference) {
    if (contains(hello.cipher_suites, suite->code_point)) return suite;
  }
  return nullptr;
}

namespace {

// A ClientHello that TLS 1.3 can answer: the version comes from supported_versions only
// (RFC 8446 section 4.2.1), compression is null, and pre_shared_key, if present, comes last
// (section 4.2.11); it is otherwise ignored, as is early_data.
Result<void> check_tls13_offer(const ClientHello& hello) {
  const Extension* versions_ext = find_extension(hello.extensions, ext::kSupportedVersions);
  if (versions_ext == nullptr) {
    return fail(Alert::ProtocolVersion, "ClientHello: the client does not offer TLS 1.3");
  }
  LB_ASSIGN_OR_RETURN(std::vector<std::uint16_t> versions,
                      parse_supported_versions(versions_ext->body));
  if (!contains(versions, kTls13Version)) {
    return fail(Alert::ProtocolVersion, "ClientHello: the client does not offer TLS 1.3");
  }
  if (hello.legacy_compression_methods != Bytes{0}) {
    return fail(Alert::IllegalParameter, "ClientHello: compression methods must be exactly null");
  }
  for (std::size_t i = 0; i + 1 < hello.extensions.size(); ++i) {
    if (hello.extensions[i].type == ext::kPreSharedKey) {
      return fail(Alert::IllegalParameter, "ClientHello: pre_shared_key is not the last extension");
    }
  }
  return {};
}

// The client's X25519 public key. Key exchange is X25519 with a share or nothing: no
// HelloRetryRequest is sent.
Result<Bytes> client_x25519_share(const ClientHello& hello) {
  const Extension* groups_ext = find_extension(hello.extensions, ext::kSupportedGroups);
  const Extension* shares_ext = find_extension(hello.extensions, ext::kKeyShare);
  if (groups_ext == nullptr)
    return fail(Alert::MissingExtension, "ClientHello: no supported_groups");
  if (shares_ext == nullptr) return fail(Alert::MissingExtension, "ClientHello: no key_share");
  LB_ASSIGN_OR_RETURN(std::vector<std::uint16_t> groups,
                      parse_u16_list(groups_ext->body, "supported_groups"));
  LB_ASSIGN_OR_RETURN(std::vector<KeyShareEntry> shares, parse_client_key_shares(shares_ext->body));
  const KeyShareEntry* x25519 = nullptr;
  for (const KeyShareEntry& share : shares) {
    if (!contains(groups, share.group)) {
      return fail(Alert::IllegalParameter, "ClientHello: key share for group " +
                                               std::to_string(share.group) +
                                               ", which is not in supported_groups");
    }
    if (share.group == kGroupX25519) x25519 = &share;
  }
  if (x25519 == nullptr) {
    return fail(Alert::HandshakeFailure, contains(groups, kGroupX25519)
                                             ? "ClientHello: no X25519 key share"
                                             : "ClientHello: no common key exchange group");
  }
  return x25519->key_exchange;
}

// Our key under one of the client's signature schemes.
Result<std::shared_ptr<const crypto::Ed25519Signer>> choose_signer(
    const ClientHello& hello, const crypto::Ed25519Signer& ours) {
  const Extension* schemes_ext = find_extension(hello.extensions, ext::kSignatureAlgorithms);
  if (schemes_ext == nullptr) {
    return fail(Alert::MissingExtension, "ClientHello: no signature_algorithms");
  }
  LB_ASSIGN_OR_RETURN(std::vector<std::uint16_t> schemes,
                      parse_u16_list(schemes_ext->body, "signature_algorithms"));
  std::shared_ptr<const crypto::Ed25519Signer> signer = ours.choose_scheme(schemes);
  if (!signer) return fail(Alert::HandshakeFailure, "ClientHello: no common signature scheme");
  return signer;
}

// The first of our protocols that the client offers. ALPN is mandatory for QUIC (RFC 9001
// section 8.1).
Result<std::string> choose_alpn(const ClientHello& hello, std::span<const std::string> ours) {
  const Extension* alpn_ext = find_extension(hello.extensions, ext::kAlpn);
  if (alpn_ext == nullptr) {
    return fail(Alert::NoApplicationProtocol, "ClientHello: no application protocol offered");
  }
  LB_ASSIGN_OR_RETURN(std::vector<std::string> offered, parse_alpn(alpn_ext->body));
  for (const std::string& protocol : ours) {
    if (std::find(offered.begin(), offered.end(), protocol) != offered.end()) return protocol;
  }
  return fail(Alert::NoApplicationProtocol,
              "ClientHello: none of the offered application protocols is supported");
}

Result<Bytes> client_transport_parameters(const ClientHello& hello) {
  const Extension* params_ext = find_extension(hello.extensions, ext::kQuicTransportParameters);
  if (params_ext == nullptr) {
    return fail(Alert::MissingExtension, "ClientHello: no QUIC transport parameters");
  }
  return params_ext->body;
}

}  // namespace

Result<void> ServerHandshake::do_client_hello(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(Parameters chosen, choose_parameters(message.body()));
  alpn_ = chosen.alpn;
  peer_transport_parameters_ = std::move(chosen.transport_parameters);
  LB_TRY(send_server_flight(message, chosen));
  state_ =
      config_.client_auth != ClientAuth::None ? State::kExpectCertificate : State::kExpectFinished;
  return {};
}

Result<ServerHandshake::Parameters> ServerHandshake::choose_parameters(
    ByteView client_hello) const {
  LB_ASSIGN_OR_RETURN(ClientHello hello, parse_client_hello(client_hello));
  LB_TRY(check_tls13_offer(hello));
  Parameters chosen;
  chosen.suite = select_suite(hello);
  if (chosen.suite == nullptr) {
    return fail(Alert::HandshakeFailure, "ClientHello: no common cipher suite");
  }
  LB_ASSIGN_OR_RETURN(chosen.client_share, client_x25519_share(hello));
  LB_ASSIGN_OR_RETURN(chosen.signer, choose_signer(hello, *config_.certificate->signer));
  LB_ASSIGN_OR_RETURN(chosen.alpn, choose_alpn(hello, config_.alpn_protocols));
  LB_ASSIGN_OR_RETURN(chosen.transport_parameters, client_transport_parameters(hello));
  // The name is not used, but it must be well-formed.
  if (const Extension* name = find_extension(hello.extensions, ext::kServerName)) {
    LB_TRY(parse_server_name(name->body));
  }
  chosen.legacy_session_id = std::move(hello.legacy_session_id);
  return chosen;
}

Result<void> ServerHandshake::send_server_flight(const HandshakeMessage& client_hello,
                                                 const Parameters& chosen) {
  LB_TRY(exchange_keys(client_hello, chosen));
  LB_TRY(send_encrypted_extensions(chosen.alpn));
  if (config_.client_auth != ClientAuth::None) LB_TRY(send_certificate_request());
  LB_TRY(send_certificate(&*config_.certificate, {}));
  LB_TRY(send_certificate_verify(*chosen.signer));
  LB_TRY(send_finished());

  LB_ASSIGN_OR_RETURN(TrafficPair application, derive_application_secrets());
  publish(Level::Application, Direction::Write, application.server);
  client_application_secret_ = std::move(application.client);
  return {};
}

Result<void> ServerHandshake::exchange_keys(const HandshakeMessage& client_hello,
                                            const Parameters& chosen) {
  auto ephemeral = crypto::X25519Ephemeral::start();
  if (!ephemeral) return from_crypto(ephemeral.error(), "X25519");
  const Bytes public_key(ephemeral->public_key().begin(), ephemeral->public_key().end());
  auto shared = std::move(ephemeral).value().complete(chosen.client_share);
  if (!shared) return from_crypto(shared.error(), "ClientHello key share");
  if (auto sent = send_server_hello(client_hello, chosen, public_key); !sent) {
    OPENSSL_cleanse(shared->data(), shared->size());
    return sent;
  }
  return install_handshake_secrets(*shared);
}

Result<void> ServerHandshake::send_server_hello(const HandshakeMessage& client_hello,
                                                const Parameters& chosen, ByteView public_key) {
  ServerHello reply;
  reply.random.resize(kRandomLen);
  if (auto r = config_.provider.fill_random(reply.random); !r) {
    return from_crypto(r.error(), "ServerHello random");
  }
  reply.legacy_session_id_echo = chosen.legacy_session_id;
  reply.cipher_suite = chosen.suite->code_point;
  reply.extensions.push_back({ext::kSupportedVersions, selected_version_body(kTls13Version)});
  reply.extensions.push_back(
      {ext::kKeyShare,
       server_key_share_body({kGroupX25519, Bytes(public_key.begin(), public_key.end())})});

  transcript_.add(client_hello.raw);
  choose_suite(*chosen.suite);
  return send(Level::Initial, encode_server_hello(reply));
}

Result<void> ServerHandshake::send_encrypted_extensions(const std::string& alpn) {
  EncryptedExtensions extensions;
  const std::string chosen[] = {alpn};
  LB_ASSIGN_OR_RETURN(Bytes alpn_ext, alpn_body(chosen));
  extensions.extensions.push_back({ext::kAlpn, std::move(alpn_ext)});
  extensions.extensions.push_back({ext::kQuicTransportParameters, config_.transport_parameters});
  return send(Level::Handshake, encode_encrypted_extensions(extensions));
}

Result<void> ServerHandshake::send_certificate_request() {
  request_schemes_ = config_.verifier->supported_verify_schemes();
  CertificateRequest request;
  request.extensions.push_back({ext::kSignatureAlgorithms, u16_list_body(request_schemes_)});
  return send(Level::Handshake, encode_certificate_request(request));
}

Result<void> ServerHandshake::do_certificate(const HandshakeMessage& message) {
  LB_ASSIGN_OR_RETURN(bool present, receive_certificate(message, {}));
  if (present) {
    state_ = State::kExpectCertificateVerify;
  } else if (config_.client_auth == ClientAuth::Required) {
    return fail(Alert::CertificateRequired, "the client sent no certificate");
  } else {
    state_ = State::kExpectFinished;
  }
  return {};
}

Result<void> ServerHandshake::do_certificate_verify(const HandshakeMessage& message) {
  LB_TRY(receive_certificate_verify(message, request_schemes_));
  state_ = State::kExpectFinished;
  return {};
}

Result<void> ServerHandshake::do_finished(const HandshakeMessage& message) {
  LB_TRY(receive_finished(message));
  publish(Level::Application, Direction::Read, client_application_secret_);
  complete_ = true;
  read_level_ = Level::Application;
  state_ = State::kConnected;
  return {};
}

}  // namespace lumbrake::tls13
