// Alert, TlsError, Result<T, E>: how the TLS 1.3 engine reports failure. Every failure of the
// handshake carries the alert that RFC 8446 section 6 names for it (QUIC turns it into the
// CRYPTO_ERROR 0x100 + alert) and a readable message.
//
// Thread safety: plain values; one thread at a time per object, const access from any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.h"
#include "crypto/crypto_error.h"

namespace lumbrake::tls13 {

// AlertDescription values of RFC 8446 section 6 that this engine sends.
enum class Alert : std::uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};

// The RFC name of `alert` ("decode_error"), or "unknown" for a value not listed above.
std::string_view alert_name(Alert alert);

// TlsError: the alert to send and what went wrong, e.g. {DecodeError, "ServerHello: truncated"}.
struct TlsError {
  Alert alert = Alert::InternalError;
  std::string message;

  // "decode_error (50): ServerHello: truncated".
  std::string describe() const;
};

// Result<T>: a T or, by default, a TlsError (see common/result.h).
template <typename T, typename E = TlsError>
using Result = lumbrake::Result<T, E>;

// Makes a TlsError; the usual way to fail: `return fail(Alert::DecodeError, "...")`.
inline TlsError fail(Alert alert, std::string message) {
  return TlsError{alert, std::move(message)};
}

// A provider failure as a TlsError: an unusable key share -> illegal_parameter, a signature that
// does not verify -> decrypt_error, anything else -> internal_error. `what` prefixes the
// provider's message ("X25519: ...").
TlsError from_crypto(const crypto::Error& error, std::string_view what);

}  // namespace lumbrake::tls13
