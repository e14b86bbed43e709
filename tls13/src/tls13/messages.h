// Handshake messages of TLS 1.3 (RFC 8446 section 4) as QUIC carries them: the framing
// (type, u24 length, body), the assembler that cuts a byte stream into messages, and one codec
// per message: encode_* produces the whole message with its header, parse_* takes the body.
//
// Wire grammar used here (RFC 8446 section 4, "<a..b>" = length-prefixed):
//   Handshake          = msg_type(u8) length(u24) body
//   ClientHello        = legacy_version(u16) random(32) legacy_session_id<0..32>
//                        cipher_suites<2..2^16-2> legacy_compression_methods<1..2^8-1>
//                        extensions<8..2^16-1>
//   ServerHello        = legacy_version(u16) random(32) legacy_session_id_echo<0..32>
//                        cipher_suite(u16) legacy_compression_method(u8) extensions<6..2^16-1>
//   EncryptedExtensions= extensions<0..2^16-1>
//   CertificateRequest = certificate_request_context<0..2^8-1> extensions<2..2^16-1>
//   Certificate        = certificate_request_context<0..2^8-1>
//                        certificate_list<0..2^24-1> of (cert_data<1..2^24-1>
//                        extensions<0..2^16-1>)
//   CertificateVerify  = algorithm(u16) signature<0..2^16-1>
//   Finished           = verify_data[Hash.length]
// Every parser is bounds-checked, refuses trailing bytes and fails with decode_error.
//
// Thread safety: free functions and plain values; a MessageAssembler belongs to one engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tls13/alert.h"
#include "tls13/extensions.h"
#include "tls13/wire.h"

namespace lumbrake::tls13 {

enum class HandshakeType : std::uint8_t {
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  EncryptedExtensions = 8,
  Certificate = 11,
  CertificateRequest = 13,
  CertificateVerify = 15,
  Finished = 20,
  KeyUpdate = 24,
  MessageHash = 254,
};

// The name of a message type for error texts ("ServerHello"), "message type N" otherwise.
std::string handshake_type_name(HandshakeType type);

// The largest handshake message body accepted from a peer.
inline constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;
inline constexpr std::size_t kRandomLen = 32;

// One complete handshake message: `raw` is header and body, as it enters the transcript.
struct HandshakeMessage {
  HandshakeType type;
  Bytes raw;
  ByteView body() const { return ByteView(raw).subspan(4); }
};

// MessageAssembler: collects the handshake bytes of one encryption level and yields whole
// messages. A header announcing a body longer than kMaxHandshakeMessage fails with
// illegal_parameter as soon as it is seen. Bytes of messages already handed out are dropped at
// the next append, so what it holds between appends is at most one unfinished message.
class MessageAssembler {
 public:
  void append(ByteView data);
  // The next complete message, or nullopt if more bytes are needed.
  Result<std::optional<HandshakeMessage>> next();
  // True when no partial message is buffered.
  bool empty() const { return buffer_.size() == consumed_; }
  // The bytes held, handed out or not.
  std::size_t held() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  std::size_t consumed_ = 0;
};

struct ClientHello {
  std::uint16_t legacy_version = kLegacyVersion;
  Bytes random;
  Bytes legacy_session_id;
  std::vector<std::uint16_t> cipher_suites;
  Bytes legacy_compression_methods{0};
  Extensions extensions;
};

struct ServerHello {
  std::uint16_t legacy_version = kLegacyVersion;
  Bytes random;
  Bytes legacy_session_id_echo;
  std::uint16_t cipher_suite = 0;
  std::uint8_t legacy_compression_method = 0;
  Extensions extensions;
};

// The ServerHello.random that marks a HelloRetryRequest (RFC 8446 section 4.1.3).
ByteView hello_retry_request_random();
// True if the last 8 bytes of a ServerHello.random are a downgrade sentinel (section 4.1.3).
bool has_downgrade_sentinel(ByteView server_random);

struct EncryptedExtensions {
  Extensions extensions;
};

struct CertificateRequest {
  Bytes context;
  Extensions extensions;
};

struct CertificateEntry {
  Bytes data;
  Extensions extensions;
};

struct Certificate {
  Bytes context;
  std::vector<CertificateEntry> entries;
};

struct CertificateVerify {
  std::uint16_t scheme = 0;
  Bytes signature;
};

struct Finished {
  Bytes verify_data;
};

// Encoders: the whole message including its 4-byte header. They fail with internal_error only
// when a field is longer than its length prefix allows.
Result<Bytes> encode_client_hello(const ClientHello& m);
Result<Bytes> encode_server_hello(const ServerHello& m);
Result<Bytes> encode_encrypted_extensions(const EncryptedExtensions& m);
Result<Bytes> encode_certificate_request(const CertificateRequest& m);
Result<Bytes> encode_certificate(const Certificate& m);
Result<Bytes> encode_certificate_verify(const CertificateVerify& m);
Result<Bytes> encode_finished(const Finished& m);

// Parsers: take the message body (without the header).
Result<ClientHello> parse_client_hello(ByteView body);
Result<ServerHello> parse_server_hello(ByteView body);
Result<EncryptedExtensions> parse_encrypted_extensions(ByteView body);
Result<CertificateRequest> parse_certificate_request(ByteView body);
Result<Certificate> parse_certificate(ByteView body);
Result<CertificateVerify> parse_certificate_verify(ByteView body);
// `hash_len` is the negotiated suite's hash length.
Result<Finished> parse_finished(ByteView body, std::size_t hash_len);

}  // namespace lumbrake::tls13
