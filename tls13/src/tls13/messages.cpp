#include "tls13/messages.h"

#include <algorithm>
#include <array>
#include <string>

namespace lumbrake::tls13 {

namespace {

TlsError malformed(std::string_view what) {
  return fail(Alert::DecodeError, std::string(what) + ": malformed");
}

Result<Bytes> framed(HandshakeType type, Writer& body, std::string_view what) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(type));
  w.open_block(3);
  w.bytes(body.data());
  w.close_block();
  if (!body.ok() || !w.ok()) {
    return fail(Alert::InternalError, std::string(what) + ": a field is too long to encode");
  }
  return std::move(w).take();
}

// The SHA-256 of "HelloRetryRequest" (RFC 8446 section 4.1.3).
constexpr std::array<std::uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

std::string handshake_type_name(HandshakeType type) {
  switch (type) {
    case HandshakeType::ClientHello:
      return "ClientHello";
    case HandshakeType::ServerHello:
      return "ServerHello";
    case HandshakeType::NewSessionTicket:
      return "NewSessionTicket";
    case HandshakeType::EndOfEarlyData:
      return "EndOfEarlyData";
    case HandshakeType::EncryptedExtensions:
      return "EncryptedExtensions";
    case HandshakeType::Certificate:
      return "Certificate";
    case HandshakeType::CertificateRequest:
      return "CertificateRequest";
    case HandshakeType::CertificateVerify:
      return "CertificateVerify";
    case HandshakeType::Finished:
      return "Finished";
    case HandshakeType::KeyUpdate:
      return "KeyUpdate";
    case HandshakeType::MessageHash:
      return "message_hash";
  }
  return "message type " + std::to_string(static_cast<unsigned>(type));
}

void MessageAssembler::append(ByteView data) {
  // Only the unfinished message stays: the bytes of messages already handed out go first.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

Result<std::optional<HandshakeMessage>> MessageAssembler::next() {
  Reader r(ByteView(buffer_).subspan(consumed_));
  std::uint8_t type = 0;
  std::uint32_t len = 0;
  if (!r.read_u8(type) || !r.read_u24(len)) return std::optional<HandshakeMessage>();
  if (len > kMaxHandshakeMessage) {
    return fail(Alert::IllegalParameter, handshake_type_name(static_cast<HandshakeType>(type)) +
                                             ": message of " + std::to_string(len) +
                                             " bytes is over the limit of " +
                                             std::to_string(kMaxHandshakeMessage));
  }
  if (r.remaining() < len) return std::optional<HandshakeMessage>();
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
  HandshakeMessage message{static_cast<HandshakeType>(type), Bytes(begin, begin + 4 + len)};
  consumed_ += 4 + len;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return std::optional<HandshakeMessage>(std::move(message));
}

ByteView hello_retry_request_random() { return kHelloRetryRequestRandom; }

bool has_downgrade_sentinel(ByteView server_random) {
  static constexpr std::array<std::uint8_t, 7> kDowngrade = {0x44, 0x4F, 0x57, 0x4E,
                                                             0x47, 0x52, 0x44};
  if (server_random.size() != kRandomLen) return false;
  const ByteView tail = server_random.subspan(kRandomLen - 8);
  return std::equal(kDowngrade.begin(), kDowngrade.end(), tail.begin()) &&
         (tail[7] == 0x00 || tail[7] == 0x01);
}

// ---- ClientHello ----

Result<Bytes> encode_client_hello(const ClientHello& m) {
  Writer w;
  w.u16(m.legacy_version);
  w.bytes(m.random);
  w.prefixed(1, m.legacy_session_id);
  w.open_block(2);
  for (std::uint16_t suite : m.cipher_suites) w.u16(suite);
  w.close_block();
  w.prefixed(1, m.legacy_compression_methods);
  write_extensions(w, m.extensions);
  return framed(HandshakeType::ClientHello, w, "ClientHello");
}

Result<ClientHello> parse_client_hello(ByteView body) {
  Reader r(body);
  ClientHello m;
  ByteView random, session_id, compression;
  Reader suites(ByteView{});
  if (!r.read_u16(m.legacy_version) || !r.read_bytes(kRandomLen, random) ||
      !r.read_prefixed(1, session_id) || session_id.size() > 32 || !r.read_prefixed(2, suites) ||
      suites.empty() || suites.remaining() % 2 != 0 || !r.read_prefixed(1, compression) ||
      compression.empty()) {
    return malformed("ClientHello");
  }
  m.random.assign(random.begin(), random.end());
  m.legacy_session_id.assign(session_id.begin(), session_id.end());
  m.legacy_compression_methods.assign(compression.begin(), compression.end());
  while (!suites.empty()) {
    std::uint16_t suite = 0;
    (void)suites.read_u16(suite);  // cannot fail: an even number of bytes remains
    m.cipher_suites.push_back(suite);
  }
  // A hello from before TLS 1.2 may end here; it has no supported_versions and is refused
  // with protocol_version by the server.
  if (!r.empty()) {
    LB_ASSIGN_OR_RETURN(m.extensions, read_extensions(r, "ClientHello"));
    if (!r.empty()) return malformed("ClientHello");
  }
  return m;
}

// ---- ServerHello ----

Result<Bytes> encode_server_hello(const ServerHello& m) {
  Writer w;
  w.u16(m.legacy_version);
  w.bytes(m.random);
  w.prefixed(1, m.legacy_session_id_echo);
  w.u16(m.cipher_suite);
  w.u8(m.legacy_compression_method);
  write_extensions(w, m.extensions);
  return framed(HandshakeType::ServerHello, w, "ServerHello");
}

Result<ServerHello> parse_server_hello(ByteView body) {
  Reader r(body);
  ServerHello m;
  ByteView random, session_id;
  if (!r.read_u16(m.legacy_version) || !r.read_bytes(kRandomLen, random) ||
      !r.read_prefixed(1, session_id) || session_id.size() > 32 || !r.read_u16(m.cipher_suite) ||
      !r.read_u8(m.legacy_compression_method)) {
    return malformed("ServerHello");
  }
  m.random.assign(random.begin(), random.end());
  m.legacy_session_id_echo.assign(session_id.begin(), session_id.end());
  LB_ASSIGN_OR_RETURN(m.extensions, read_extensions(r, "ServerHello"));
  if (!r.empty()) return malformed("ServerHello");
  return m;
}

// ---- EncryptedExtensions ----

Result<Bytes> encode_encrypted_extensions(const EncryptedExtensions& m) {
  Writer w;
  write_extensions(w, m.extensions);
  return framed(HandshakeType::EncryptedExtensions, w, "EncryptedExtensions");
}

Result<EncryptedExtensions> parse_encrypted_extensions(ByteView body) {
  Reader r(body);
  EncryptedExtensions m;
  LB_ASSIGN_OR_RETURN(m.extensions, read_extensions(r, "EncryptedExtensions"));
  if (!r.empty()) return malformed("EncryptedExtensions");
  return m;
}

// ---- CertificateRequest ----

Result<Bytes> encode_certificate_request(const CertificateRequest& m) {
  Writer w;
  w.prefixed(1, m.context);
  write_extensions(w, m.extensions);
  return framed(HandshakeType::CertificateRequest, w, "CertificateRequest");
}

Result<CertificateRequest> parse_certificate_request(ByteView body) {
  Reader r(body);
  CertificateRequest m;
  ByteView context;
  if (!r.read_prefixed(1, context)) return malformed("CertificateRequest");
  m.context.assign(context.begin(), context.end());
  LB_ASSIGN_OR_RETURN(m.extensions, read_extensions(r, "CertificateRequest"));
  if (!r.empty()) return malformed("CertificateRequest");
  return m;
}

// ---- Certificate ----

Result<Bytes> encode_certificate(const Certificate& m) {
  Writer w;
  w.prefixed(1, m.context);
  w.open_block(3);
  for (const CertificateEntry& entry : m.entries) {
    w.prefixed(3, entry.data);
    write_extensions(w, entry.extensions);
  }
  w.close_block();
  return framed(HandshakeType::Certificate, w, "Certificate");
}

Result<Certificate> parse_certificate(ByteView body) {
  Reader r(body);
  Certificate m;
  ByteView context;
  Reader list(ByteView{});
  if (!r.read_prefixed(1, context) || !r.read_prefixed(3, list) || !r.empty()) {
    return malformed("Certificate");
  }
  m.context.assign(context.begin(), context.end());
  while (!list.empty()) {
    CertificateEntry entry;
    ByteView data;
    if (!list.read_prefixed(3, data) || data.empty()) return malformed("Certificate");
    entry.data.assign(data.begin(), data.end());
    LB_ASSIGN_OR_RETURN(entry.extensions, read_extensions(list, "Certificate"));
    m.entries.push_back(std::move(entry));
  }
  return m;
}

// ---- CertificateVerify ----

Result<Bytes> encode_certificate_verify(const CertificateVerify& m) {
  Writer w;
  w.u16(m.scheme);
  w.prefixed(2, m.signature);
  return framed(HandshakeType::CertificateVerify, w, "CertificateVerify");
}

Result<CertificateVerify> parse_certificate_verify(ByteView body) {
  Reader r(body);
  CertificateVerify m;
  ByteView signature;
  if (!r.read_u16(m.scheme) || !r.read_prefixed(2, signature) || !r.empty()) {
    return malformed("CertificateVerify");
  }
  m.signature.assign(signature.begin(), signature.end());
  return m;
}

// ---- Finished ----

Result<Bytes> encode_finished(const Finished& m) {
  Writer w;
  w.bytes(m.verify_data);
  return framed(HandshakeType::Finished, w, "Finished");
}

Result<Finished> parse_finished(ByteView body, std::size_t hash_len) {
  if (body.size() != hash_len) return malformed("Finished");
  return Finished{Bytes(body.begin(), body.end())};
}

}  // namespace lumbrake::tls13
