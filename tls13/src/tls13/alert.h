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

// Result<T, E>: a T or an E. value() and error() must only be called on the matching state
// (checked: a mismatch aborts the process).
template <typename T, typename E = TlsError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(checked(true)); }
  const T& value() const& { return std::get<0>(checked(true)); }
  T&& value() && { return std::get<0>(std::move(checked(true))); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(checked(false)); }
  E&& error() && { return std::get<1>(std::move(checked(false))); }

 private:
  std::variant<T, E>& checked(bool want_value) {
    if (has_value() != want_value) std::abort();
    return state_;
  }
  const std::variant<T, E>& checked(bool want_value) const {
    if (has_value() != want_value) std::abort();
    return state_;
  }
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return error_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }
  const E& error() const& {
    if (has_value()) std::abort();
    return std::get<1>(error_);
  }
  E&& error() && {
    if (has_value()) std::abort();
    return std::get<1>(std::move(error_));
  }

 private:
  std::variant<std::monostate, E> error_;
};

// Makes a TlsError; the usual way to fail: `return fail(Alert::DecodeError, "...")`.
inline TlsError fail(Alert alert, std::string message) { return TlsError{alert, std::move(message)}; }

// A provider failure as a TlsError: an unusable key share -> illegal_parameter, a signature that
// does not verify -> decrypt_error, anything else -> internal_error. `what` prefixes the
// provider's message ("X25519: ...").
TlsError from_crypto(const crypto::Error& error, std::string_view what);

}  // namespace lumbrake::tls13

// TLS13_TRY(expr): evaluates a Result<void>-like expression and returns its error, if any, from
// the enclosing function. TLS13_ASSIGN(lhs, expr): the same for a Result<T>, moving the value
// into `lhs` (a declaration or an lvalue).
#define TLS13_CONCAT_INNER(a, b) a##b
#define TLS13_CONCAT(a, b) TLS13_CONCAT_INNER(a, b)
#define TLS13_TRY(expr)                                   \
  do {                                                    \
    auto tls13_try_result_ = (expr);                      \
    if (!tls13_try_result_) return std::move(tls13_try_result_).error(); \
  } while (false)
#define TLS13_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                      \
  if (!tmp) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TLS13_ASSIGN(lhs, expr) TLS13_ASSIGN_IMPL(TLS13_CONCAT(tls13_assign_, __LINE__), lhs, expr)
