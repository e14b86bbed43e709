// Extensions: the TLS 1.3 extension blocks (RFC 8446 section 4.2) and the bodies of the
// extensions this engine speaks: server_name (RFC 6066), supported_groups,
// signature_algorithms, application_layer_protocol_negotiation (RFC 7301), supported_versions,
// key_share and quic_transport_parameters (RFC 9001 section 8.2, opaque here).
//
// Parsers are bounds-checked and fail with decode_error on malformed input; an extension block
// that names one type twice fails with illegal_parameter.
//
// Thread safety: free functions and plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tls13/alert.h"
#include "tls13/wire.h"

namespace lumbrake::tls13 {

// Extension type code points.
namespace ext {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kPreSharedKey = 41;
inline constexpr std::uint16_t kEarlyData = 42;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kQuicTransportParameters = 0x39;
}  // namespace ext

inline constexpr std::uint16_t kTls13Version = 0x0304;
inline constexpr std::uint16_t kLegacyVersion = 0x0303;  // legacy_version of TLS 1.3 hellos
inline constexpr std::uint16_t kGroupX25519 = 0x001D;

struct Extension {
  std::uint16_t type;
  Bytes body;
};
using Extensions = std::vector<Extension>;

// The extension of `type` in `list`, or null.
const Extension* find_extension(const Extensions& list, std::uint16_t type);

// Reads an extension block (u16 length, then type/u16-length/body entries). `where` names the
// message for error texts.
Result<Extensions> read_extensions(Reader& reader, std::string_view where);
// Writes an extension block.
void write_extensions(Writer& writer, const Extensions& list);

// server_name: a ServerNameList with one host_name entry (ClientHello). The server's
// acknowledgement is an empty body.
Bytes server_name_body(std::string_view host_name);
Result<std::string> parse_server_name(ByteView body);

// supported_groups and signature_algorithms: a non-empty u16-prefixed list of u16 values.
Bytes u16_list_body(std::span<const std::uint16_t> values);
Result<std::vector<std::uint16_t>> parse_u16_list(ByteView body, std::string_view what);

// application_layer_protocol_negotiation: a non-empty list of non-empty protocol names.
Result<Bytes> alpn_body(std::span<const std::string> protocols);
Result<std::vector<std::string>> parse_alpn(ByteView body);

// supported_versions: a u8-prefixed list in the ClientHello, one version in the ServerHello.
Bytes supported_versions_body(std::span<const std::uint16_t> versions);
Result<std::vector<std::uint16_t>> parse_supported_versions(ByteView body);
Bytes selected_version_body(std::uint16_t version);
Result<std::uint16_t> parse_selected_version(ByteView body);

// key_share: a u16-prefixed list of entries in the ClientHello, one entry in the ServerHello,
// the selected group alone in a HelloRetryRequest.
struct KeyShareEntry {
  std::uint16_t group;
  Bytes key_exchange;
};
Bytes client_key_shares_body(std::span<const KeyShareEntry> entries);
Result<std::vector<KeyShareEntry>> parse_client_key_shares(ByteView body);
Bytes server_key_share_body(const KeyShareEntry& entry);
Result<KeyShareEntry> parse_server_key_share(ByteView body);
Result<std::uint16_t> parse_retry_key_share(ByteView body);

}  // namespace lumbrake::tls13
