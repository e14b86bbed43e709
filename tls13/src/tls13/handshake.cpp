#include "tls13/handshake.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace lumbrake::tls13 {

namespace {

constexpr std::string_view kServerVerifyContext = "TLS 1.3, server CertificateVerify";
constexpr std::string_view kClientVerifyContext = "TLS 1.3, client CertificateVerify";

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Initial:
      return "Initial";
    case Level::Handshake:
      return "Handshake";
    case Level::Application:
      return "Application";
  }
  return "unknown";
}

bool contains(std::span<const std::uint16_t> list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Handshake::TrafficPair::~TrafficPair() {
  if (!client.empty()) OPENSSL_cleanse(client.data(), client.size());
  if (!server.empty()) OPENSSL_cleanse(server.data(), server.size());
}

Handshake::Handshake(Role role, EngineConfig config) : role_(role), config_(std::move(config)) {}

Handshake::~Handshake() = default;

Result<void> Handshake::start() {
  if (error_) return *error_;
  if (started_) return fail(Alert::InternalError, "start() called twice");
  started_ = true;
  auto result = on_start();
  if (!result) error_ = result.error();
  return result;
}

Result<void> Handshake::provide(Level level, ByteView data) {
  if (error_) return *error_;
  // The client speaks first, so it must have been started; the server may skip start().
  auto result = started_ || role_ == Role::Server
                    ? provide_messages(level, data)
                    : Result<void>(fail(Alert::InternalError, "start() was not called"));
  if (!result) error_ = result.error();
  return result;
}

Result<void> Handshake::provide_messages(Level level, ByteView data) {
  if (level != read_level_) {
    return fail(Alert::UnexpectedMessage,
                "handshake data at the " + std::string(level_name(level)) + " level while the " +
                    std::string(level_name(read_level_)) + " level is in use");
  }
  assembler_.append(data);
  for (;;) {
    LB_ASSIGN_OR_RETURN(std::optional<HandshakeMessage> message, assembler_.next());
    if (!message) return {};
    const Level before = read_level_;
    LB_TRY(on_message(*message));
    if (read_level_ != before && !assembler_.empty()) {
      return fail(Alert::UnexpectedMessage,
                  "handshake data after " + handshake_type_name(message->type) + " at the " +
                      std::string(level_name(before)) + " level crosses a key change");
    }
  }
}

std::vector<HandshakeData> Handshake::take_output() { return std::exchange(output_, {}); }

std::vector<TrafficSecret> Handshake::take_secrets() { return std::exchange(secrets_, {}); }

TlsError Handshake::unexpected(const HandshakeMessage& message, std::string_view expected) {
  return fail(Alert::UnexpectedMessage, "received " + handshake_type_name(message.type) +
                                            " while expecting " + std::string(expected));
}

Result<void> Handshake::send(Level level, Result<Bytes> encoded) {
  if (!encoded) return std::move(encoded).error();
  transcript_.add(*encoded);
  if (!output_.empty() && output_.back().level == level) {
    Bytes& tail = output_.back().data;
    tail.insert(tail.end(), encoded->begin(), encoded->end());
  } else {
    output_.push_back({level, std::move(encoded).value()});
  }
  return {};
}

void Handshake::publish(Level level, Direction direction, ByteView secret) {
  secrets_.emplace_back(level, direction, suite_, Bytes(secret.begin(), secret.end()));
}

void Handshake::choose_suite(const crypto::CipherSuite& suite) {
  suite_ = &suite;
  transcript_.select(*suite.hash);
  schedule_.emplace(suite);
}

Bytes certificate_verify_content(Role signer, ByteView transcript_hash) {
  const std::string_view context =
      signer == Role::Server ? kServerVerifyContext : kClientVerifyContext;
  Writer content;
  for (int i = 0; i < 64; ++i) content.u8(0x20);
  content.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  content.u8(0);
  content.bytes(transcript_hash);
  return std::move(content).take();
}

Result<bool> Handshake::receive_certificate(const HandshakeMessage& message,
                                            ByteView expected_context) {
  LB_ASSIGN_OR_RETURN(Certificate certificate, parse_certificate(message.body()));
  if (!std::equal(certificate.context.begin(), certificate.context.end(), expected_context.begin(),
                  expected_context.end())) {
    return fail(Alert::IllegalParameter, "Certificate: unexpected certificate_request_context");
  }
  for (const CertificateEntry& entry : certificate.entries) {
    // Neither side asks for OCSP status or SCTs, so no entry may carry an extension.
    if (!entry.extensions.empty()) {
      return fail(Alert::UnsupportedExtension, "Certificate: extension " +
                                                   std::to_string(entry.extensions.front().type) +
                                                   " was not requested");
    }
  }
  transcript_.add(message.raw);
  if (certificate.entries.empty()) return false;
  peer_certificates_.clear();
  for (CertificateEntry& entry : certificate.entries) {
    peer_certificates_.push_back(std::move(entry.data));
  }
  const std::span<const Bytes> intermediates =
      std::span<const Bytes>(peer_certificates_).subspan(1);
  const std::string_view server_name =
      role_ == Role::Client ? std::string_view(config_.server_name) : std::string_view();
  LB_TRY(
      config_.verifier->verify_certificate(peer_certificates_.front(), intermediates, server_name));
  return true;
}

Result<void> Handshake::receive_certificate_verify(const HandshakeMessage& message,
                                                   std::span<const std::uint16_t> offered_schemes) {
  LB_ASSIGN_OR_RETURN(CertificateVerify verify, parse_certificate_verify(message.body()));
  if (!contains(offered_schemes, verify.scheme)) {
    return fail(Alert::IllegalParameter, "CertificateVerify: signature scheme " +
                                             std::to_string(verify.scheme) + " was not offered");
  }
  const Role signer = role_ == Role::Client ? Role::Server : Role::Client;
  const Bytes content = certificate_verify_content(signer, transcript_.hash());
  LB_TRY(config_.verifier->verify_tls13_signature(content, peer_certificates_.front(),
                                                  verify.scheme, verify.signature));
  transcript_.add(message.raw);
  return {};
}

Result<void> Handshake::receive_finished(const HandshakeMessage& message) {
  const Bytes& peer_traffic_secret =
      role_ == Role::Client ? handshake_secrets_.server : handshake_secrets_.client;
  LB_ASSIGN_OR_RETURN(Finished finished, parse_finished(message.body(), schedule_->hash_len()));
  LB_ASSIGN_OR_RETURN(Bytes expected,
                      schedule_->verify_data(peer_traffic_secret, transcript_.hash()));
  if (CRYPTO_memcmp(expected.data(), finished.verify_data.data(), expected.size()) != 0) {
    return fail(Alert::DecryptError, "Finished: verify_data does not match");
  }
  transcript_.add(message.raw);
  return {};
}

Result<void> Handshake::send_certificate(const CertifiedKey* key, ByteView context) {
  Certificate certificate;
  certificate.context.assign(context.begin(), context.end());
  if (key != nullptr) {
    for (const Bytes& der : key->chain) certificate.entries.push_back({der, {}});
  }
  return send(Level::Handshake, encode_certificate(certificate));
}

Result<void> Handshake::send_certificate_verify(const crypto::Ed25519Signer& signer) {
  const Bytes content = certificate_verify_content(role_, transcript_.hash());
  auto signature = signer.sign(content);
  if (!signature) return from_crypto(signature.error(), "CertificateVerify");
  return send(Level::Handshake,
              encode_certificate_verify({signer.scheme(), std::move(signature).value()}));
}

Result<void> Handshake::send_finished() {
  const Bytes& own_traffic_secret =
      role_ == Role::Client ? handshake_secrets_.client : handshake_secrets_.server;
  LB_ASSIGN_OR_RETURN(Bytes verify_data,
                      schedule_->verify_data(own_traffic_secret, transcript_.hash()));
  return send(Level::Handshake, encode_finished({std::move(verify_data)}));
}

Result<void> Handshake::install_handshake_secrets(Bytes& shared_secret) {
  auto entered = schedule_->enter_handshake(shared_secret);
  OPENSSL_cleanse(shared_secret.data(), shared_secret.size());
  LB_TRY(entered);
  LB_ASSIGN_OR_RETURN(handshake_secrets_,
                      derive_traffic(kClientHandshakeTrafficLabel, kServerHandshakeTrafficLabel));
  const bool client = role_ == Role::Client;
  publish(Level::Handshake, client ? Direction::Read : Direction::Write, handshake_secrets_.server);
  publish(Level::Handshake, client ? Direction::Write : Direction::Read, handshake_secrets_.client);
  read_level_ = Level::Handshake;
  return {};
}

Result<Handshake::TrafficPair> Handshake::derive_application_secrets() {
  LB_TRY(schedule_->enter_master());
  return derive_traffic(kClientApplicationTrafficLabel, kServerApplicationTrafficLabel);
}

Result<Handshake::TrafficPair> Handshake::derive_traffic(std::string_view client_label,
                                                         std::string_view server_label) {
  const Bytes hash = transcript_.hash();
  TrafficPair pair;
  LB_ASSIGN_OR_RETURN(pair.client, schedule_->derive_secret(client_label, hash));
  LB_ASSIGN_OR_RETURN(pair.server, schedule_->derive_secret(server_label, hash));
  return pair;
}

}  // namespace lumbrake::tls13
